"""The Dask side of the batch host (examples/batch.py).

Kept apart so that the process pool, and a machine without Dask, never pay
for importing it.  The plugins that it registers (batch_plugins.py) bring
the host's code to every process of a cluster and make it import the module
once, from the installation, before it runs a task that needs it.
"""

from __future__ import annotations

import asyncio
import concurrent.futures as cf
import logging
import socket
import time
from typing import Any, Callable

from distributed import Client, LocalCluster

import batch
import host

# What Dask raises when a wait runs out (one class from Python 3.11 on).
TIMEOUTS = (TimeoutError, asyncio.TimeoutError)
# Seconds to reach a scheduler, and to wait for its greeting.
CONNECT_TIMEOUT = 5.0
GREETING_TIMEOUT = 3.0


def probe_scheduler(address: str, timeout: float = CONNECT_TIMEOUT) -> str | None:
    """Why `address` is not a Dask scheduler that can be reached, or None.

    A Dask scheduler speaks first: on a new TCP connection it sends its
    handshake before reading anything.  So a port that accepts and stays
    silent, or answers as a web server does, is not one; Dask's own client
    would wait for its connect timeout there, or read an HTTP reply as the
    length of a message.  Only plain TCP addresses are probed.
    """
    scheme, _, rest = address.rpartition("://")
    if scheme not in ("", "tcp"):
        return None
    host_name, _, port_text = rest.rpartition(":")
    host_name = host_name.strip("[]")
    if not host_name or not port_text.isdigit():
        return None  # Dask names what is wrong with the address
    try:
        connection = socket.create_connection((host_name, int(port_text)), timeout=timeout)
    except socket.gaierror as exc:
        return f"the host name {host_name!r} cannot be resolved ({exc.strerror or exc})"
    except ConnectionRefusedError:
        return "nothing listens there (connection refused)"
    except (socket.timeout, TimeoutError):
        return f"no answer within {timeout:g} s"
    except OSError as exc:
        return f"it cannot be reached ({exc.strerror or exc})"
    with connection:
        connection.settimeout(GREETING_TIMEOUT)
        try:
            greeting = connection.recv(16)
        except (socket.timeout, TimeoutError):
            greeting = None
        except OSError as exc:
            return f"the connection failed ({exc.strerror or exc})"
        if greeting is None:
            # Silent: a web server waits for a request.
            try:
                connection.sendall(b"GET / HTTP/1.0\r\nHost: " + host_name.encode("ascii", "replace")
                                   + b"\r\n\r\n")
                connection.settimeout(2.0)
                answer = connection.recv(16)
            except OSError:
                answer = b""
            if answer.startswith(b"HTTP/"):
                return "not a scheduler: an HTTP server answers there (a dashboard port?)"
            return f"not a scheduler: it sent no greeting within {GREETING_TIMEOUT:g} s"
        if greeting.startswith(b"HTTP/"):
            return "not a scheduler: an HTTP server answers there (a dashboard port?)"
        if len(greeting) >= 8 and not 0 < int.from_bytes(greeting[:8], "little") < 1 << 20:
            return "not a scheduler: what answers there speaks another protocol"
    return None


def scheduler_status(dask_scheduler=None) -> str | None:
    """None when this process holds the module, else why not."""
    state = batch.worker_state()
    if state.module is None and state.error is None:
        return "the module was not imported in this process"
    return state.error


def prepare_client(client, installation: str, local: bool = False) -> str | None:
    """Make the processes of a Dask `client`'s cluster ready for the module:
    register the plugins that bring the host's code to each worker and to the
    scheduler (workers on other machines do not have it) and import the module
    there from `installation`.

    After this, the module's functions may also be submitted directly, for
    example ``client.submit(m.RegExp_Predict, text, labels)``: they travel
    by name and run on the worker's own module.  Returns None, or why the
    scheduler could not import the module (then only the batch host's own
    tasks, which name no function of the module, can run).
    """
    # Imported here, not with this file: the processes of the cluster load
    # this file too, and need neither.
    import cloudpickle
    import batch_plugins

    # Read first: where the scheduler runs in this process, its plugin loads
    # the files again from the scheduler's copy, which moves batch.HERE.
    files = {name: (batch.HERE / name).read_bytes() for name in batch_plugins.HOST_FILES}
    # By value: a process of the cluster unpickles the plugins before it has
    # any of the host's code.
    cloudpickle.register_pickle_by_value(batch_plugins)
    client.register_plugin(batch_plugins.ModuleOnScheduler(files, installation),
                           name="utils_quenlark_v3_3-scheduler")
    client.register_plugin(batch_plugins.ModuleOnWorker(files, installation, local),
                           name="utils_quenlark_v3_3")
    return client.run_on_scheduler(scheduler_status)


def _quiet_logging() -> None:
    """In a worker of the host's LocalCluster that is being stopped: Dask's
    notes about the tasks it cancels or the scheduler it lost are not news
    to the user."""
    logging.getLogger("distributed").setLevel(logging.CRITICAL + 1)


def _scheduler_time() -> float:
    return time.time()


class TaskExecutor(cf.Executor):
    """A concurrent.futures executor over a Dask client that keeps the key of
    every task, in submission order (Dask's events name tasks by key)."""

    def __init__(self, client):
        self.client = client
        self.keys: list[str] = []
        self.running: set[Any] = set()  # Dask futures not done yet

    def submit(self, fn, /, *args, **kwargs) -> cf.Future:
        future = self.client.submit(fn, *args, pure=False, **kwargs)
        self.keys.append(future.key)
        self.running.add(future)
        done: cf.Future = cf.Future()

        def copy(finished) -> None:  # run by Dask in a thread of its own
            try:
                done.set_result(finished.result())
            except BaseException as exc:  # a cancelled task too
                done.set_exception(exc)
            # Dropped once copied, so that the cluster forgets the result.
            self.running.discard(finished)

        future.add_done_callback(copy)
        return done

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        running = list(self.running)
        if wait:
            for future in running:
                try:
                    future.result()
                except BaseException:
                    pass
        elif running:
            self.client.cancel(running)
        self.running.clear()


class DaskRun:
    """A Dask client (on a scheduler or a LocalCluster of its own) whose
    workers import the module and know the host's code."""

    def __init__(self, installation: str, scheduler: str | None, local_workers: int | None,
                 dashboard: bool = True, wait_workers: float | None = None,
                 say: Callable[[str], None] = print):
        self.cluster: LocalCluster | None = None
        self.client: Client | None = None
        try:
            if scheduler is None:
                # The scheduler and the workers listen on 127.0.0.1; so does the
                # dashboard, which Dask would otherwise open on every interface.
                with batch.children_ignore_interrupt():
                    self.cluster = LocalCluster(
                        n_workers=local_workers, threads_per_worker=1, processes=True,
                        host="127.0.0.1",
                        dashboard_address="127.0.0.1:0" if dashboard else None)
                self.client = Client(self.cluster)
            else:
                problem = probe_scheduler(scheduler)
                if problem is not None:
                    raise host.HostError(f"cannot use the Dask scheduler {scheduler}: {problem}",
                                         batch.EXIT_CLUSTER)
                self.client = Client(scheduler, timeout=f"{CONNECT_TIMEOUT * 2:g}s")
                self.wait_for_workers(scheduler, wait_workers, say)
            # After the upload: the scheduler finds this function by name.
            prepare_client(self.client, installation, local=scheduler is None)
            self.since = self.client.run_on_scheduler(_scheduler_time)
            self.check_workers()
        except BaseException:
            self.close(cancel=True)
            raise
        self.executor = TaskExecutor(self.client)

    @property
    def connected(self) -> Client:
        assert self.client is not None  # set in __init__ before any use
        return self.client

    def wait_for_workers(self, scheduler: str, limit: float | None,
                         say: Callable[[str], None]) -> None:
        """Return once the scheduler has a worker; say so when that takes more
        than a few seconds, and give up after `limit` seconds."""
        first = batch.WAIT_NOTICE if limit is None else min(batch.WAIT_NOTICE, limit)
        try:
            self.connected.wait_for_workers(1, timeout=first)
            return
        except TIMEOUTS:
            pass
        if limit is None or limit > first:
            until = ("--wait-workers SECONDS sets a limit" if limit is None
                     else f"giving up after {limit:g} s")
            say(f"waiting for workers: the Dask scheduler {scheduler} has none yet ({until})")
            try:
                self.connected.wait_for_workers(1, timeout=None if limit is None else limit - first)
                return
            except TIMEOUTS:
                pass
        raise host.HostError(f"no worker joined the Dask scheduler {scheduler} within "
                             f"{limit:g} s", batch.EXIT_CLUSTER)

    def check_workers(self) -> None:
        """Stop before the first document when a worker cannot import the module."""
        errors = {address: error for address, error in
                  self.connected.run(batch.worker_error).items() if error is not None}
        if errors:
            address, error = sorted(errors.items())[0]
            others = f" (and {len(errors) - 1} more workers)" if len(errors) > 1 else ""
            raise host.HostError(f"{error} [on the worker {address}{others}]",
                                 host.EXIT_INSTALLATION)

    def losses(self, chunk: int, documents: int) -> tuple[int, set[int]]:
        """Workers that left the cluster unexpectedly since the run began, and
        the positions of the documents whose tasks Dask ran again because of
        that (running on the worker, or done but not yet fetched from it)."""
        task_of = {key: index for index, key in enumerate(self.executor.keys)}
        lost, rerun = 0, set[int]()
        for stamp, event in self.connected.get_events("all"):
            if (not isinstance(event, dict) or event.get("action") != "remove-worker"
                    or stamp < self.since or event.get("expected")):
                continue
            lost += 1
            for key in (set(event.get("processing-tasks", ()))
                        | set(event.get("lost-computed-tasks", ()))):
                if key in task_of:
                    first = task_of[key] * chunk
                    rerun.update(range(first, min(first + chunk, documents)))
        return lost, rerun

    def workers(self) -> int:
        info = self.connected.scheduler_info()["workers"]
        return max(1, sum(w.get("nthreads", 1) for w in info.values()))

    def close(self, cancel: bool) -> None:
        # Waiting is cheap (at most the pending documents) and quiet; cancelling
        # makes Dask log each cancelled future, and stopping workers that are
        # busy makes it log their ends: not news after a Ctrl-C or an error.
        # The workers of the host's own cluster are quieted on a normal close
        # too: on a loaded machine one may still send a heartbeat after the
        # scheduler has gone, and log the failure with a traceback, after the
        # run's results are all in.
        if cancel:
            logging.getLogger("distributed").setLevel(logging.CRITICAL + 1)
        if self.cluster is not None and self.client is not None:
            try:
                self.client.run(_quiet_logging)
            except Exception:
                pass
        executor = getattr(self, "executor", None)
        if executor is not None:
            executor.shutdown(wait=not cancel)
        if self.client is not None:
            self.client.close()
        if self.cluster is not None:
            try:
                self.cluster.close()
            except TIMEOUTS:
                # On a starved machine a nanny may wait for its worker to end
                # longer than Dask allows. The run's outcome stands; the worker
                # processes are daemons of this one, which multiprocessing stops
                # when this process exits.
                pass
