"""Dask plugins that bring the batch host's code to a cluster's processes and
import the module there (examples/batch_dask.py registers them).

The plugins carry the host's files themselves and travel by value (cloudpickle),
so that a process of the cluster can unpickle them before it has any of the
host's code.  Each one writes the files into its process's folder and loads
them in a single step of the process's event loop, before it imports the
module.  (Dask's own file upload writes a large file in a thread; a worker that
joins later, a restarted one among them, sets up all its plugins at once, and
could import a file of the host still half written.)

Only the standard library and Dask are named here at import, for the same
reason: nothing of the host is needed to unpickle the plugins.
"""

from __future__ import annotations

import importlib
import importlib.util
import os
import sys
import tempfile

from distributed import SchedulerPlugin, WorkerPlugin

# The host's files, in the order they are loaded (each imports those before it).
HOST_FILES = ("pairing.py", "host.py", "batch_output.py", "batch.py", "batch_dask.py")


def place_code(folder: str, files: dict[str, bytes]) -> None:
    """Write `files` (name -> content) into `folder` and load them as modules.

    Each file is written under a temporary name and then renamed, so that its
    name never shows a part of it.  A module already loaded is loaded again
    from the new file, as Dask's upload does: a second client may bring
    newer code, while what the process holds (the module's own import among
    it) stays."""
    for name, data in files.items():
        path = os.path.join(folder, name)
        fd, part = tempfile.mkstemp(dir=folder, prefix=f".{name}.", suffix=".part")
        try:
            with os.fdopen(fd, "wb") as out:
                out.write(data)
            os.replace(part, path)
        except BaseException:
            os.unlink(part)
            raise
        # A file rewritten within the same second and with the same size
        # would otherwise be taken for its compiled copy.
        try:
            os.remove(importlib.util.cache_from_source(path))
        except OSError:
            pass
    if folder not in sys.path:
        sys.path.insert(0, folder)
    importlib.invalidate_caches()
    for name in files:
        module = name.removesuffix(".py")
        if module in sys.modules:
            importlib.reload(sys.modules[module])
        else:
            importlib.import_module(module)


class ModuleOnWorker(WorkerPlugin):
    """Dask worker plugin: the host's code placed in the worker's folder, then
    the module imported from the installation, on each worker when the plugin
    is registered and on every worker that joins later."""

    def __init__(self, files: dict[str, bytes], installation: str, local: bool = False):
        self.files = files
        self.installation = installation
        self.local = local  # a worker of the host's own LocalCluster

    def setup(self, worker=None) -> None:
        # Not a coroutine: a joining worker sets up its plugins side by side,
        # and this one runs whole, in one step of its event loop; the worker
        # takes no task before all of them are set up.
        place_code(worker.local_directory, self.files)
        sys.modules["batch"].setup_worker(self.installation, self.local)


class ModuleOnScheduler(SchedulerPlugin):
    """Dask scheduler plugin: the host's code placed in the scheduler's folder
    (the scheduler finds `batch_dask.scheduler_status` and the host's other
    calls there by name), then the module imported in the scheduler's process.

    The scheduler unpickles the tasks it is sent, and a task that names one
    of the module's functions imports the module there.  The batch host's
    own tasks do not need this; a failure is only kept, and told by
    `scheduler_status`.
    """

    def __init__(self, files: dict[str, bytes], installation: str):
        self.files = files
        self.installation = installation

    async def start(self, scheduler) -> None:
        place_code(scheduler.local_directory, self.files)
        sys.modules["batch"].setup_worker(self.installation)
