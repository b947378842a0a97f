"""Work done once per test session, however many test processes ask for it.

Under pytest-xdist a module-scoped fixture runs in every test process that
runs one of the module's tests.  ``made_once(tmp_path_factory, name, make)``
runs ``make(folder)`` once for the whole session instead: the first test
process to ask does it under a lock, in a folder of the session's temporary
folder (never in the checkout), and keeps its result there (pickled); the
others wait for the lock and read that result.  Without pytest-xdist, or
where there is no ``fcntl``, it simply runs ``make`` in a folder of its own.
"""

from __future__ import annotations

import os
import pickle
from pathlib import Path
from typing import Callable, TypeVar

try:
    import fcntl
except ImportError:  # Windows: each test process does the work itself
    fcntl = None

T = TypeVar("T")


def made_once(tmp_path_factory, name: str, make: Callable[[Path], T]) -> T:
    if fcntl is None or not os.environ.get("PYTEST_XDIST_WORKER"):
        return make(tmp_path_factory.mktemp(name))
    root = tmp_path_factory.getbasetemp().parent / name
    root.mkdir(exist_ok=True)
    with open(root / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        done = root / "done.pickle"
        if done.exists():
            with open(done, "rb") as f:
                return pickle.load(f)
        made = make(root)
        with open(done.with_suffix(".part"), "wb") as f:
            pickle.dump(made, f)
        os.replace(done.with_suffix(".part"), done)
        return made
