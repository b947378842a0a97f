"""Fixtures shared by the suite; the harness behind them is ``tests/support``.

``installation`` (default settings, real table), ``native``, ``model``,
``impl`` (both, parametrised), ``impl_name`` ("native"/"model"),
``workers`` (``workers(impl, settings=None, table=None, env=None)``: a
cached worker on an installation with those contents;
``workers.worker(cwd, impl, env)``, ``workers.installation(settings, table)``),
``small_installation`` / ``small_impl`` (SMALL_TABLE).

In the test process itself (support/direct.py): ``native_mod`` (the module,
imported once per test process in the default installation), ``model_mod``
(the model, likewise) and ``mod`` (both, parametrised).  Each of them checks at the end of every test that
uses it that the test left the namespace as it found it: a global rebound or
a key added and not put back is put back, and the test fails naming it.
"""

from __future__ import annotations

from pathlib import Path

import pytest

from support import direct
from support.installation import SMALL_TABLE, make_installation
from support.selection import model_runs
from support.worker import Worker, WorkerPool


def pytest_configure(config):
    """The test processes that pytest-xdist starts after this inherit the
    workers' hash seed, so that the module and the model called in them order
    sets as in the workers (support/direct.py)."""
    import os
    if not os.environ.get("PYTEST_XDIST_WORKER"):
        os.environ.setdefault("PYTHONHASHSEED", "0")



@pytest.fixture(scope="session")
def installation(tmp_path_factory) -> Path:
    """The default installation: default settings and the real table."""
    return make_installation(tmp_path_factory.mktemp("default-install"))


@pytest.fixture(scope="session")
def workers(tmp_path_factory):
    """``workers(impl="native", settings=None, table=None, env=None) -> Worker``
    for an installation with those contents (cached), plus
    ``workers.worker(cwd, impl, env)`` and ``workers.installation(settings, table)``."""
    pool = WorkerPool(tmp_path_factory)
    yield pool
    pool.close()


@pytest.fixture(scope="session")
def native(workers, installation) -> Worker:
    return workers.worker(installation, "native")


@pytest.fixture(scope="session")
def model(workers, installation) -> Worker:
    return workers.worker(installation, "model")


@pytest.fixture(params=["native", "model"])
def impl(request) -> Worker:
    return request.getfixturevalue(request.param)


@pytest.fixture(params=["native", "model"])
def impl_name(request) -> str:
    """"native" or "model", for tests that build their own installation:
    ``workers(impl_name, table=...)``."""
    return request.param


@pytest.fixture(scope="session")
def small_installation(workers) -> Path:
    return workers.installation(table=SMALL_TABLE)


@pytest.fixture(params=["native", "model"])
def small_impl(request, workers, small_installation) -> Worker:
    """Workers (both implementations) on the installation with SMALL_TABLE."""
    return workers.worker(small_installation, request.param)


@pytest.fixture(scope="session")
def direct_modules(installation) -> dict:
    """``{"native": module, "model": model}`` in this process (support/direct.py)."""
    return direct.load(installation)


@pytest.fixture
def native_mod(direct_modules):
    yield from direct.checked(direct_modules["native"], native=True)


@pytest.fixture
def model_mod(direct_modules):
    yield from direct.checked(direct_modules["model"])


@pytest.fixture(params=["native", "model"])
def mod(request, direct_modules):
    """The module and the model in this process, one per run of the test."""
    yield from direct.checked(direct_modules[request.param], native=request.param == "native")


def pytest_collection_modifyitems(config, items):
    """With UQ_MODULE_ONLY=1 (the suites under the sanitizers and on the debug
    interpreter) the model's runs of paired tests are left out: those suites
    are there for the module's C++ code, and the model, plain Python, runs
    there as on every release interpreter (under the sanitizers its workers
    even run without the runtime). Tests that compare the two within one run
    stay.

    Under Wine (the Windows suite) the tests that start a Dask cluster are
    skipped: on 3.10 a LocalCluster did not start there (not within 120 s), and
    the batch host waited on it to the test's time-out."""
    import os
    import sys
    if os.environ.get("UQ_MODULE_ONLY") == "1":
        dropped = model_runs(items)
        if dropped:
            gone = set(map(id, dropped))
            config.hook.pytest_deselected(items=dropped)
            items[:] = [item for item in items if id(item) not in gone]
    if os.environ.get("UQ_UNDER_WINE") != "1":
        return
    import inspect
    skip = pytest.mark.skip(reason="starts a Dask cluster, which did not start under Wine")

    def programs_run(item) -> list[str]:
        """The module-level strings that the test's function names (the
        programs it hands a child interpreter)."""
        function, module = getattr(item, "function", None), getattr(item, "module", None)
        if function is None or module is None:
            return []
        return [value for name in function.__code__.co_names
                if isinstance(value := getattr(module, name, None), str)]

    for item in items:
        callspec = getattr(item, "callspec", None)
        params = repr(callspec.params) if callspec is not None else ""
        try:
            source = inspect.getsource(item.function) if hasattr(item, "function") else ""
        except (OSError, TypeError):
            source = ""
        source = source[source.find("def "):]  # the body: parameters show in the call's params
        if {"cluster", "empty_scheduler"} & set(getattr(item, "fixturenames", ())) or \
                "--local-cluster" in params or "--local-cluster" in source or "LocalCluster" in source:
            item.add_marker(skip)
        elif sys.version_info < (3, 11) and any(
                "DaskRun(" in program for program in programs_run(item)):
            # A program of the module's that the test runs in a child starts the
            # host's own LocalCluster: on 3.10 it never started (the test waited
            # to its 300 s time-out); on 3.13 it does, and the test runs.
            item.add_marker(skip)
