"""The Dask side of the batch host (examples/batch.py).

Kept apart so that the process pool, and a machine without Dask, never pay
for importing it.  The plugins make every process of a cluster import the
module once, from the installation, before it runs a task that needs it.
"""

from __future__ import annotations

from distributed import Client, LocalCluster, SchedulerPlugin, WorkerPlugin

import batch


class ModuleOnWorker(WorkerPlugin):
    """Dask worker plugin: imports the module from the installation on each
    worker when the plugin is registered and on every worker that joins later."""

    def __init__(self, installation: str):
        self.installation = installation

    def setup(self, worker=None) -> None:
        batch.setup_worker(self.installation)


class ModuleOnScheduler(SchedulerPlugin):
    """Dask scheduler plugin: imports the module in the scheduler's process.

    The scheduler unpickles the tasks it is sent, and a task that names one
    of the module's functions imports the module there.  The batch host's
    own tasks do not need this; a failure is only kept, and told by
    `scheduler_status`.
    """

    def __init__(self, installation: str):
        self.installation = installation

    async def start(self, scheduler) -> None:
        batch.setup_worker(self.installation)


def scheduler_status(dask_scheduler=None) -> str | None:
    """None when this process holds the module, else why not."""
    state = batch.worker_state()
    if state.module is None and state.error is None:
        return "the module was not imported in this process"
    return state.error


def prepare_client(client, installation: str) -> str | None:
    """Make the processes of a Dask `client`'s cluster ready for the module:
    send them the host's code (workers on other machines do not have it) and
    register the plugins that import the module from `installation` on each
    worker and on the scheduler.

    After this, the module's functions may also be submitted directly, for
    example ``client.submit(m.RegExp_Predict, text, labels)``: they travel
    by name and run on the worker's own module.  Returns None, or why the
    scheduler could not import the module (then only the batch host's own
    tasks, which name no function of the module, can run).
    """
    # Named first: where the scheduler runs in this process, an upload reloads
    # the module from the scheduler's copy, which moves batch.HERE.
    files = [batch.HERE / name for name in ("host.py", "batch.py", "batch_dask.py")]
    for path in files:
        client.upload_file(str(path))
    client.register_plugin(ModuleOnScheduler(installation), name="utils_quenlark_v3_3-scheduler")
    client.register_plugin(ModuleOnWorker(installation), name="utils_quenlark_v3_3")
    return client.run_on_scheduler(scheduler_status)


class DaskRun:
    """A Dask client (on a scheduler or a LocalCluster of its own) whose
    workers import the module and know the host's code."""

    def __init__(self, installation: str, scheduler: str | None, local_workers: int | None):
        self.cluster = None
        if scheduler is None:
            self.cluster = LocalCluster(n_workers=local_workers, threads_per_worker=1,
                                        processes=True, dashboard_address=":0")
            self.client = Client(self.cluster)
        else:
            self.client = Client(scheduler)
        prepare_client(self.client, installation)
        self.executor = self.client.get_executor(pure=False)

    def workers(self) -> int:
        info = self.client.scheduler_info()["workers"]
        return max(1, sum(w.get("nthreads", 1) for w in info.values()))

    def close(self, cancel: bool) -> None:
        # Waiting is cheap (at most the pending documents) and quiet; cancelling
        # makes Dask log each cancelled future.
        self.executor.shutdown(wait=not cancel)
        self.client.close()
        if self.cluster is not None:
            self.cluster.close()
