// The process-wide state of scan/, the text engine (what holds for all the
// module's state, and how the lists are checked: core/state.hpp). All of it
// plain C++ values, no Python objects. An engine itself is a value its owner
// keeps (entities/state.hpp: g_engine), read only once built; word_low()'s
// table (program.hpp) is a constant, made by the first compile.
//
//   g_hash_key, g_hash_keyed (hash_table.hpp)
//       the secret the placement's tables are keyed by: import, handed over by
//       entities/prepare.hpp (core/host_hash.hpp's)
//   scratch (place_split.cpp)
//       each thread's buffers and tables of the split pass, used by one
//       placement at a time (placement runs no Python code), those of more
//       than 1 MB given back at its end (found once a placement:
//       thread_scratch in placement.cpp)
//   occurrences (placement.cpp)
//       each thread's buffers of the placement proper, as above
#pragma once
