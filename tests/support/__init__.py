"""The harness behind the test suite; the fixtures in ``tests/conftest.py``
are built on it, and test modules import from it (never from each other).

``installation``  the settings file and the table in a folder, the small tables
``worker``        worker processes and one-shot children running the module or the model
``probes``        a call in a worker brought back as a typed snapshot; snapshot builders
``objects``       sources of the odd mappings and str subclasses built in a worker
``inputs``        inputs shared by several test files
``host``          running the example hosts as a user runs them
``maker``         running the installation maker and the README's "Using it" commands
"""
