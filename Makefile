# Set-up from nothing: a virtual environment per interpreter, the module built and
# installed into it with its test dependencies, then the run.
PYVER ?= 3.10
PYTHON ?= $(shell tools/find-python $(PYVER))
VENV ?= .venv
PANDAS ?= pandas<3
PIP = $(VENV)/bin/python -m pip

.PHONY: demo demo-batch test test-quick install venv bench clean

venv: $(VENV)/bin/python

$(VENV)/bin/python:
	$(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade pip

install: venv
	$(PIP) install -q "$(PANDAS)"
	$(PIP) install -q ".[test,dask]"

# Everything CI runs: the suite on 3.10 with pandas 2, the suite under the sanitizers,
# the suite on 3.11 to 3.13 with pandas 3, and a short fuzz run of the matcher.
test: test-quick
	$(MAKE) test-asan
	$(MAKE) test-versions
	$(MAKE) fuzz-short

# The suite on one interpreter (3.10 unless PYVER says otherwise).
test-quick: install
	$(VENV)/bin/python -m pytest -q -p no:cacheprovider

# An installation folder made by the installed package (settings file with the
# default weights, the table and its licence), then the example host on the
# bundled sample with it.
DEMO_INSTALLATION ?= build/demo-installation

demo: install
	$(VENV)/bin/python -m utils_quenlark_v3_3_installation --force $(DEMO_INSTALLATION)
	$(VENV)/bin/python examples/host.py examples/sample_document.json $(DEMO_INSTALLATION)

# The batch host on the bundled sample, twice, on a pool of two processes.
demo-batch: install
	$(VENV)/bin/python -m utils_quenlark_v3_3_installation --force $(DEMO_INSTALLATION)
	$(VENV)/bin/python examples/batch.py $(DEMO_INSTALLATION) examples/sample_document.json \
	  examples/sample_document.json --workers 2

bench: install
	$(VENV)/bin/python bench/bench_all.py

clean:
	rm -rf build $(VENV)

# ---------------------------------------------------------------------------
# Sturdiness runs (appended targets).

ASAN_BUILD ?= build/asan
ASAN_LIB = $(shell g++ -print-file-name=libasan.so)

.PHONY: test-asan test-versions fuzz-short

# The whole suite against a build with AddressSanitizer, UndefinedBehaviorSanitizer
# and the debug assertions (a null result has an exception set, a result has none).
# CPython's own allocations go through malloc so that ASan sees them; leak
# checking is off because the interpreter keeps memory until exit by design.
test-asan: install
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DPython_EXECUTABLE=$(abspath $(VENV))/bin/python \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUQ_SANITIZE=ON
	cmake --build $(ASAN_BUILD)
	UQ_MODULE_DIR=$(abspath $(ASAN_BUILD)) LD_PRELOAD=$(ASAN_LIB) \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  PYTHONMALLOC=malloc $(VENV)/bin/python -m pytest -q -p no:cacheprovider

# The suite on 3.11, 3.12 and 3.13, each in $(VERSIONS_VENV)3.X with the newest pandas 3.
VERSIONS_VENV ?= .venv-
test-versions:
	for v in 3.11 3.12 3.13; do \
	  $(MAKE) test-quick PYVER=$$v VENV=$(VERSIONS_VENV)$$v PANDAS="pandas>=3" || exit 1; \
	done

# A short seeded libFuzzer run of the native matcher against re.
FUZZ_SECONDS ?= 60
FUZZ_PYTHON ?= $(PYTHON)
fuzz-short:
	command -v clang++ >/dev/null || (apt-get update -qq && apt-get install -y -qq clang libclang-rt-dev)
	tests/fuzz/build_native_fuzz.sh $(FUZZ_PYTHON) build/fuzz
	mkdir -p build/fuzz/corpus
	cp tests/fuzz/corpus_native_matcher/* build/fuzz/corpus/
	ASAN_OPTIONS=detect_leaks=0 build/fuzz/fuzz_native_matcher -max_total_time=$(FUZZ_SECONDS) \
	  -max_len=512 -print_final_stats=1 build/fuzz/corpus
