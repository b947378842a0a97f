"""The harness behind the test suite; the fixtures in ``tests/conftest.py``
are built on it, and test modules import from it (never from each other).

``installation``  the settings file and the table in a folder, the small tables
``direct``        the module and the model imported in the test process itself, and the
                  check that a test leaves their namespaces (and the native paths) as found
``worker``        worker processes and one-shot children running the module or the model
``probes``        a call in a worker brought back as a typed snapshot; snapshot builders
``objects``       sources of the odd mappings and str subclasses built in a worker
``inputs``        inputs shared by several test files
``host``          running the example hosts as a user runs them
``maker``         running the installation maker and the README's "Using it" commands
``forkserver``    children forked from an interpreter that has imported pandas
``session``       work done once per test session, shared by its test processes
``path_counts``   the module's counts of the native paths taken, in a worker or here
"""

import os as _os

# Children start in installation folders of their own: a build folder given
# relative to where the suite was started would be looked for there, and the
# module installed in the environment would be imported in its place.
if _os.environ.get("UQ_MODULE_DIR"):
    _os.environ["UQ_MODULE_DIR"] = _os.path.abspath(_os.environ["UQ_MODULE_DIR"])
