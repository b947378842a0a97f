# Set-up from nothing: a virtual environment per interpreter, the module built and
# installed into it with its test dependencies, then the run.
PYVER ?= 3.10
PYTHON ?= $(shell tools/find-python $(PYVER))
VENV ?= .venv
PANDAS ?= pandas<3
PIP = $(VENV)/bin/python -m pip

.PHONY: demo demo-batch test test-quick test-3.10 install installed venv bench clean

venv: $(VENV)/bin/python

$(VENV)/bin/python:
	$(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade pip

# The installs run again only when what the module is built and packaged from has
# changed since the last one (a stamp file per virtual environment).  One make at a
# time sets up a given environment (a lock per environment): a second one waits,
# then finds it up to date.
MODULE_INPUTS := pyproject.toml CMakeLists.txt utils_quenlark_v3_3.pyi LICENSE \
  $(shell find src python data examples -type f 2>/dev/null)
INSTALLED = $(VENV)/.uq-installed

install:
	@mkdir -p build && flock build/.install-$(notdir $(VENV)).lock \
	  $(MAKE) --no-print-directory installed

installed: $(INSTALLED)
	@:

$(INSTALLED): $(VENV)/bin/python $(MODULE_INPUTS)
	$(PIP) install -q "$(PANDAS)"
	$(PIP) install -q ".[test,dask]"
	echo "$(PANDAS)" > $@

# Test processes (pytest-xdist) for one suite: one per CPU that this process may run
# on, so that `taskset -c 0,1 make test` runs two, and one per 1.5 GiB of memory at
# most (a test process and the workers of the module and the model that it keeps
# take up to about 1.5 GiB; under the sanitizers up to about 4.5 GiB, and an
# out-of-memory kill there ends a test process, so there one per 10 GiB).
CPUS := $(shell $(PYTHON) -c 'import os; print(len(os.sched_getaffinity(0)))' 2>/dev/null || nproc)
MEMORY_GIB := $(shell awk '/^MemTotal:/ { print int($$2 / 1048576) }' /proc/meminfo 2>/dev/null || echo 8)
# $(call at_most,N,LIMIT): the smaller of N and LIMIT, and at least 1.
at_most = $(shell n=$$(( $(1) )); m=$$(( $(2) )); [ $$n -gt $$m ] && n=$$m; [ $$n -lt 1 ] && n=1; echo $$n)
JOBS ?= $(call at_most,$(CPUS),$(MEMORY_GIB) * 2 / 3)
ASAN_JOBS ?= $(call at_most,$(JOBS),$(MEMORY_GIB) / 10)
# Two suites at a time share the memory: each gets half.
LANE_JOBS = $(call at_most,$(JOBS),$(MEMORY_GIB) / 3)
PYTEST_ARGS ?=
# Suites of `make test` run side by side: at most two at a time, each with $(LANE_JOBS)
# test processes (fewer under the sanitizers); the set-up of one (installs, builds)
# and the end of its run, when fewer tests are left than processes, overlap the
# other's tests.
LANES ?= 2
# Each suite's wall time, added to as the suites end and printed at the end of `make test`.
TIMES ?= build/test-times.txt
# $(call timed,NAME,COMMAND): runs COMMAND, notes its time under NAME and the lines of
# pytest's summary that name a failed test or an error, keeps its status. (The suites'
# outputs come one after the other, so a failure in the first one finished would
# otherwise be far above the end of the output.)
timed = start=$$(date +%s); mkdir -p $(dir $(TIMES)); log=$$(mktemp); \
  { $(2); echo $$? > $$log.status; } 2>&1 | tee $$log; status=$$(cat $$log.status); \
  { echo "$(1): $$(( $$(date +%s) - start )) s, exit status $$status"; \
    grep -E '^(FAILED|ERROR) ' $$log | sed 's/^/    /'; } >> $(TIMES); \
  rm -f $$log $$log.status; exit $$status
# OpenBLAS starts a thread per CPU in every process that imports numpy; the suite's
# processes use none of them.
export OPENBLAS_NUM_THREADS ?= 1
PYTEST = $(VENV)/bin/python -m pytest -q -p no:cacheprovider --dist worksteal $(PYTEST_ARGS)

# Everything CI runs: the suite on 3.10 with pandas 2, the suite under the sanitizers,
# the suite on 3.11 to 3.13 with pandas 3, and a short fuzz run of the matcher.  The
# suites are listed longest first and the installs of two environments run side by side
# too; each suite sets up its environment in its own recipe, so that the longest one,
# the sanitizer suite, holds its slot from the start.
test:
	@rm -f $(TIMES)
	@start=$$(date +%s); \
	$(MAKE) --no-print-directory --output-sync=recurse --keep-going -j$(LANES) \
	  JOBS=$(LANE_JOBS) test-asan test-3.13 test-3.12 test-3.11 test-3.10 fuzz-short; \
	status=$$?; echo "== times (test processes per suite: $(LANE_JOBS), under the" \
	  "sanitizers $(call at_most,$(LANE_JOBS),$(MEMORY_GIB) / 10); suites at a time: $(LANES))"; \
	cat $(TIMES); echo "make test: $$(( $$(date +%s) - start )) s, exit status $$status"; \
	exit $$status

# The matcher probe that test_matcher.py loads, built before the test processes start
# (and so without the sanitizer runtime that test-asan preloads into them).
PROBE = $(VENV)/bin/python -c 'import sys; sys.path.insert(0, "tests"); \
  from support import probe_build; probe_build.build_probe()'

# The suite on one interpreter (3.10 unless PYVER says otherwise).
test-quick: install
	@$(PROBE)
	@$(call timed,suite $(PYVER) ($(PANDAS)),$(PYTEST) -n $(JOBS))

# The same as test-quick, as one of the suites of `make test` (test-quick sets up
# the environment).
test-3.10:
	@$(MAKE) --no-print-directory test-quick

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

# The packaging test builds, installs and runs a wheel of its own, without the
# sanitizer runtime and with the interpreter of test-3.10: there it already runs as
# it would here.
ASAN_SKIP ?= --ignore=tests/test_packaging.py
# The sanitizer runtime's variables: the plain-Python model's workers and children
# run without them (tests/support/worker.py, child_env).
SANITIZER_ENV = LD_PRELOAD PYTHONMALLOC ASAN_OPTIONS UBSAN_OPTIONS

# The suite (but ASAN_SKIP) against a build with AddressSanitizer, UndefinedBehaviorSanitizer
# and the debug assertions (a null result has an exception set, a result has none).
# CPython's own allocations go through malloc so that ASan sees them; leak
# checking is off because the interpreter keeps memory until exit by design.
test-asan:
	@$(MAKE) --no-print-directory install
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DPython_EXECUTABLE=$(abspath $(VENV))/bin/python \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUQ_SANITIZE=ON >/dev/null
	cmake --build $(ASAN_BUILD)
	@$(PROBE)
	@$(call timed,suite $(PYVER) sanitizers,UQ_MODULE_DIR=$(abspath $(ASAN_BUILD)) \
	  UQ_NATIVE_ONLY_ENV="$(SANITIZER_ENV)" LD_PRELOAD=$(ASAN_LIB) ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1 PYTHONMALLOC=malloc $(PYTEST) -n $(ASAN_JOBS) \
	  $(ASAN_SKIP))

# The suite on 3.11, 3.12 and 3.13, each in $(VERSIONS_VENV)3.X with the newest pandas 3
# (one after the other; `make -j3 test-versions` runs them side by side).
VERSIONS_VENV ?= .venv-
VERSIONS = 3.11 3.12 3.13
test-versions: $(addprefix test-,$(VERSIONS))

.PHONY: $(addprefix test-,$(VERSIONS))
$(addprefix test-,$(VERSIONS)): test-%:
	@$(MAKE) --no-print-directory test-quick PYVER=$* VENV=$(VERSIONS_VENV)$* PANDAS="pandas>=3"

# A short seeded libFuzzer run of the native matcher against re (the inputs it keeps,
# slow or failing ones among them, go to build/fuzz/, not into the checkout).
FUZZ_SECONDS ?= 60
FUZZ_PYTHON ?= $(PYTHON)
fuzz-short:
	command -v clang++ >/dev/null || (apt-get update -qq && apt-get install -y -qq clang libclang-rt-dev)
	cmake -S tests/scan -B build/fuzz -G Ninja -DUQ_LIBFUZZER=ON -DCMAKE_CXX_COMPILER=clang++ \
	  -DPython_EXECUTABLE=$(FUZZ_PYTHON) >/dev/null && cmake --build build/fuzz
	mkdir -p build/fuzz/corpus
	cp tests/scan/corpus_native_matcher/* build/fuzz/corpus/
	@$(call timed,fuzz run,ASAN_OPTIONS=detect_leaks=0 build/fuzz/fuzz_native_matcher \
	  -artifact_prefix=build/fuzz/ -max_total_time=$(FUZZ_SECONDS) -max_len=512 -print_final_stats=1 build/fuzz/corpus)
