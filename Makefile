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
# other's tests. Each suite's wall time and failed tests are noted in $(TIMES) and
# printed at the end. tools/suites does the running; it reads these settings.
LANES ?= 2
TIMES ?= build/test-times.txt
export TIMES LANES
export LANE_JOBS := $(LANE_JOBS)
export ASAN_LANE_JOBS := $(call at_most,$(LANE_JOBS),$(MEMORY_GIB) / 10)
# OpenBLAS starts a thread per CPU in every process that imports numpy; the suite's
# processes use none of them.
export OPENBLAS_NUM_THREADS ?= 1

# Everything CI runs: the suite on 3.10 with pandas 2, the suite under the sanitizers,
# the suite on 3.11 to 3.15 with pandas 3, the suite on the debug interpreter
# python3.14-dbg, the suite on Windows CPython 3.10 and 3.13 under Wine, and a short
# fuzz run of the matcher. The suites are listed longest first; each sets up its
# environment in its own recipe, so that the longest one, the sanitizer suite, holds
# its slot from the start.
SUITES = test-asan test-3.14-dbg test-windows-3.10 test-windows-3.13 test-3.15 test-3.14 \
  test-3.13 test-3.12 test-3.11 test-3.10 fuzz-short
test:
	@tools/suites all $(SUITES)

# The suite on one interpreter (3.10 unless PYVER says otherwise), after the matcher
# probe that tests/scan/test_matcher.py loads is built.
test-quick: install
	@tools/suites pytest "suite $(PYVER) ($(PANDAS))" $(VENV)/bin/python -n $(JOBS) $(PYTEST_ARGS)

# The same as test-quick, as one of the suites of `make test`.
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
# Sturdiness runs.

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
export ASAN_BUILD ASAN_LIB SANITIZER_ENV

# The suite (but ASAN_SKIP) against a build with AddressSanitizer, UndefinedBehaviorSanitizer
# and the debug assertions (a null result has an exception set, a result has none),
# in $(ASAN_BUILD). It sets up its environment in its own recipe, so that in `make
# test` it holds its slot from the start.
# These suites check the module's C++ code: the model's runs of paired tests, plain
# Python that runs there as on every release interpreter, are left out
# (tests/conftest.py); MODULE_ONLY=0 keeps them.
MODULE_ONLY ?= 1
test-asan:
	@$(MAKE) --no-print-directory install && UQ_MODULE_ONLY=$(MODULE_ONLY) tools/suites asan "suite $(PYVER) sanitizers" $(abspath $(VENV))/bin/python -n $(ASAN_JOBS) $(ASAN_SKIP) $(PYTEST_ARGS)

# The suite on 3.11 to 3.15, each in $(VERSIONS_VENV)3.X with the newest pandas 3 (one
# after the other; `make -j5 test-versions` runs them side by side). An interpreter
# that tools/find-python finds on the machine is used; 3.14 and 3.15 are otherwise run
# inside the Debian unstable root folder that tools/sid-root makes once, outside the
# checkout, and reuses.
VERSIONS_VENV ?= .venv-
VERSIONS = 3.11 3.12 3.13 3.14 3.15
test-versions: $(addprefix test-,$(VERSIONS))

.PHONY: $(addprefix test-,$(VERSIONS))
$(addprefix test-,$(VERSIONS)): test-%:
	@tools/suites on $* $(MAKE) --no-print-directory test-quick PYVER=$* VENV=$(VERSIONS_VENV)$* PANDAS="pandas>=3"

# The suite on Debian's debug interpreter python3.14-dbg (Py_DEBUG: CPython's C-API
# assertions and its count of references), with the module built as a debug build for
# it (CMakeLists.txt), in $(VERSIONS_VENV)3.14-dbg with pandas 3: on the machine when
# tools/find-python finds it, else inside the root folder of tools/sid-root. What the
# interpreter's own assertions change is stated in tests/support/interpreter.py.
.PHONY: test-3.14-dbg
test-3.14-dbg:
	@UQ_MODULE_ONLY=$(MODULE_ONLY) tools/suites on 3.14-dbg $(MAKE) --no-print-directory test-quick PYVER=3.14-dbg VENV=$(VERSIONS_VENV)3.14-dbg PANDAS="pandas>=3"

# The suite on Windows CPython 3.10 (pandas 2) and 3.13 (pandas 3) under Wine: the
# module cross-built with mingw-w64 for python.org's embeddable distribution and
# installed as a win_amd64 wheel, the wheel test's commands, then the suite
# (tools/windows-suite and tools/windows.py say how it is set up, inside the root
# folder of tools/sid-root). A set-up that fails is one line and a failed suite.
# Under Wine each child interpreter is slow to start (the suite takes about 10 minutes
# on 2 cores on one interpreter), so that make test stays within its time each of
# the two runs half of the suite's files, alternately in name order (3.10 the first,
# third, ..., 3.13 the others), and both the files on native paths and the import
# (tools/windows.py, share_of): every test runs on Windows once per make test.
# WINDOWS_SHARE=all runs the whole suite on each.
WINDOWS_VERSIONS = 3.10 3.13
WINDOWS_SHARE ?= half
windows_share = $(if $(filter all,$(WINDOWS_SHARE)),all,$(if $(filter 3.10,$(1)),1/2,2/2))
.PHONY: $(addprefix test-windows-,$(WINDOWS_VERSIONS))
$(addprefix test-windows-,$(WINDOWS_VERSIONS)): test-windows-%:
	@UQ_WINDOWS_SHARE=$(call windows_share,$*) tools/suites timed "suite windows $* (wine, share $(call windows_share,$*))" \
	  tools/windows-suite $* -n $(JOBS) --dist worksteal $(PYTEST_ARGS)

# The benchmarks on Linux and on Windows CPython under Wine, on the same commit,
# for each interpreter of the Windows suites: bench/bench_all.py $(BENCH_ARGS) in
# the virtual environment of that version's Linux suite, then under Wine on the
# Windows suite's build (tools/windows-suite bench, which cross-builds the
# benchmarks' floor too), then the two side by side as ratios each taken in its
# own interpreter (bench/platforms.py). The outputs are kept in $(BENCH_WINDOWS).
# Pin it as the other benchmarks: taskset -c 6,7 make bench-windows.
BENCH_ARGS ?= --quick
BENCH_WINDOWS ?= build/bench-windows
bench_venv = $(if $(filter 3.10,$(1)),$(VENV),$(VERSIONS_VENV)$(1))
bench_pandas = $(if $(filter 3.10,$(1)),pandas<3,pandas>=3)
.PHONY: bench-windows $(addprefix bench-windows-,$(WINDOWS_VERSIONS))
bench-windows: $(addprefix bench-windows-,$(WINDOWS_VERSIONS))
$(addprefix bench-windows-,$(WINDOWS_VERSIONS)): bench-windows-%:
	@$(MAKE) --no-print-directory install PYVER=$* VENV=$(call bench_venv,$*) PANDAS="$(call bench_pandas,$*)"
	@mkdir -p $(BENCH_WINDOWS) && out=$(BENCH_WINDOWS) && \
	  { $(call bench_venv,$*)/bin/python bench/bench_all.py $(BENCH_ARGS); echo $$? >$$out/linux-$*.status; } \
	    | tee $$out/linux-$*.txt && [ "$$(cat $$out/linux-$*.status)" = 0 ] && \
	  { tools/windows-suite bench $* $(BENCH_ARGS); echo $$? >$$out/wine-$*.status; } \
	    | tee $$out/wine-$*.txt && [ "$$(cat $$out/wine-$*.status)" = 0 ] && \
	  $(call bench_venv,$*)/bin/python bench/platforms.py "Linux $*=$$out/linux-$*.txt" \
	    "Wine $*=$$out/wine-$*.txt" | tee $$out/side-by-side-$*.md

# A short seeded libFuzzer run of the native matcher against re (the inputs it keeps,
# slow or failing ones among them, go to build/fuzz/, not into the checkout), built
# with this machine's clang where it can link a libFuzzer target (clang without its
# fuzzer runtime cannot), else inside the root folder of tools/sid-root, which
# carries one. Nothing is installed on the machine.
FUZZ_SECONDS ?= 60
FUZZ_PYTHON ?= $(PYTHON)
export FUZZ_SECONDS
fuzz-short:
	@tools/suites fuzz $(FUZZ_PYTHON)
