# Set-up from nothing: a virtual environment per interpreter, the module built and
# installed into it with its test dependencies, then the run.
PYVER ?= 3.10
PYTHON ?= $(shell tools/find-python $(PYVER))
VENV ?= .venv
PANDAS ?= pandas<3
PIP = $(VENV)/bin/python -m pip

.PHONY: demo test install venv bench clean

venv: $(VENV)/bin/python

$(VENV)/bin/python:
	$(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade pip

install: venv
	$(PIP) install -q "$(PANDAS)"
	$(PIP) install -q ".[test]"

test: install
	$(VENV)/bin/python -m pytest -q -p no:cacheprovider

demo: install
	$(VENV)/bin/python examples/host.py examples/sample_document.json examples/installation

bench: install
	$(VENV)/bin/python bench/bench_all.py

clean:
	rm -rf build $(VENV)
