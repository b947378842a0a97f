// The process-wide state of scan/, the text engine (what holds for all the
// module's state, and how the lists are checked: core/state.hpp). All of it
// plain C++ values, no Python objects.
//
//   g_programs, g_compiled (matcher.cpp)
//       the five programs: import, compiled by entities/prepare.hpp
//   g_five, g_start_class, g_start_high (backtrack.cpp)
//       the programs as the backtracking scan of all five reads them, and
//       their start classes: import, as above
//   g_automaton, g_built, g_wide (dfa.cpp)
//       the five patterns' automaton and the class of every character below
//       U+10000: import, as above (nothing of it is left for a scan to fill,
//       so no fork can catch it half built)
//   g_hash_key, g_hash_keyed (hash_table.hpp)
//       the secret the placement's tables are keyed by: import, handed over by
//       entities/prepare.hpp (core/host_hash.hpp's)
//   g_word_low (program.hpp)
//       word characters below U+0100: constants
//   g_word_bmp (program.hpp)
//       a cache: the word-character answers above U+00FF, filled as characters
//       are met (atomic slots, each only ever set to the one answer)
//   stack (backtrack.cpp)
//       each thread's backtracking stack (thread_local, grown as needed)
//   scratch (place_split.cpp)
//       each thread's buffers and tables of the split pass, used by one
//       placement at a time (placement runs no Python code), those of more
//       than 1 MB given back at its end (found once a placement:
//       thread_scratch in placement.cpp)
//   occurrences (placement.cpp)
//       each thread's buffers of the placement proper, as above
#pragma once
