#!/bin/sh
# Builds the libFuzzer targets tests/fuzz/fuzz_native_*.cpp with clang, the
# module's matcher compiled in, CPython embedded (the python given as $1,
# default python3.10), into $2 (default build/fuzz).
set -eu
cd "$(dirname "$0")/../.."
PY=${1:-python3.10}
OUT=${2:-build/fuzz}
CXX=${CLANGXX:-clang++}
mkdir -p "$OUT"
INC=$("$PY" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
LIBDIR=$("$PY" -c 'import sysconfig; print(sysconfig.get_config_var("LIBDIR"))')
VER=$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
for src in tests/fuzz/fuzz_native_*.cpp; do
  name=$(basename "$src" .cpp)
  "$CXX" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$INC" -Isrc "$src" src/entities/matcher.cpp src/entities/dfa.cpp \
    -L"$LIBDIR" -Wl,-rpath,"$LIBDIR" -lpython"$VER" -o "$OUT/$name"
done
