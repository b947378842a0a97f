#!/usr/bin/env python3
"""Example batch host for utils_quenlark_v3_3: many OCR documents, many processes.

    python examples/batch.py INSTALLATION DOCUMENT_OR_FOLDER... [--list FILE]
                             [--scheduler ADDRESS | --local-cluster N | --workers N]
                             [--json] [--progress | --no-progress]

Every DOCUMENT is processed exactly as examples/host.py processes one (same
records, pairs and provinces); a FOLDER stands for the *.json files below it,
in name order, and --list FILE adds the paths listed in FILE, one per line.

The module belongs to one process and reads its settings from the working
directory when it is imported, so every worker process imports it once, from
INSTALLATION, before its first document:

  --scheduler ADDRESS  run on the Dask cluster of that scheduler (for example
                       tcp://10.0.0.5:8786); a worker plugin imports the module
                       on every worker, including workers that join later.
  --local-cluster N    start a Dask LocalCluster of N worker processes.
  --workers N          run on a process pool of the standard library with N
                       processes; no Dask needed.

Without any of these the host starts a Dask LocalCluster with one worker
process per CPU when Dask is installed, and a process pool otherwise.  On a
cluster, INSTALLATION and the documents are opened by the workers, so they
must be reachable there under the same paths (shared storage).

Results are written in input order: one line per document, or one JSON
object per line with --json (the object examples/host.py --json prints, or
{"document": ..., "error": ...} for a document that failed).  A failed
document is reported on stderr with its name and error and the others go on.
At the end a summary goes to stderr: documents, entities found, time and
documents per second.  A progress bar (tqdm, if installed) is shown on a
console, or always with --progress.

Exit status: 0 when every document succeeded, 1 when some failed (each
reported), 2 for a usage error, 4 when the module cannot be imported from
INSTALLATION (the batch stops at the first such report).
"""

from __future__ import annotations

import argparse
import concurrent.futures as cf
import json
import multiprocessing
import os
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterable, Iterator

import host

try:  # Dask is optional: without it the batch runs on a local process pool.
    from distributed import SchedulerPlugin as _SchedulerPluginBase
    from distributed import WorkerPlugin as _WorkerPluginBase
    HAVE_DASK = True
except ImportError:  # pragma: no cover - depends on the environment
    _SchedulerPluginBase = _WorkerPluginBase = object
    HAVE_DASK = False

EXIT_SOME_FAILED = 1
EXIT_USAGE = 2
# Documents submitted ahead of the oldest unfinished one, per worker: enough to
# keep every worker busy, few enough that results wait in memory only briefly.
PENDING_PER_WORKER = 8
HERE = Path(__file__).resolve().parent


# --------------------------------------------------------------------------
# In each worker process


@dataclass
class _WorkerState:
    module: Any = None
    installation: str | None = None
    error: str | None = None


# Kept across a reload of this file: Dask reloads it when a second client
# uploads it again, while the module it imported stays in the process.
_state = globals().get("_state") or _WorkerState()


def setup_worker(installation: str) -> None:
    """Import the module from `installation` in this process, once.

    The module reads its settings file from the working directory at import,
    so this changes into the installation for the import and back afterwards
    (the module opens no file after its import).  A failure is kept and
    reported with every document instead of killing the worker.
    """
    if _state.module is not None:
        # The module is never imported twice in a process: its settings stay.
        _state.error = None if installation == _state.installation else (
            f"this worker already holds the module imported from "
            f"{_state.installation}; restart the workers to use {installation}")
        return
    _state.installation, _state.error = installation, None
    cwd = os.getcwd()
    try:
        _state.module = host.import_module(Path(installation))
    except host.HostError as exc:
        _state.error = str(exc)
    except Exception as exc:  # the host's import reports everything it expects
        _state.error = f"installation {installation}: {type(exc).__name__}: {exc}"
    finally:
        os.chdir(cwd)


def run_document(path: str) -> dict[str, Any]:
    """The host's result for one document, or {"document", "error", "status"}."""
    if _state.error is not None:
        return {"document": path, "error": _state.error, "status": host.EXIT_INSTALLATION}
    if _state.module is None:
        return {"document": path, "status": host.EXIT_INSTALLATION,
                "error": "the module was not imported in this worker (no worker set-up ran)"}
    try:
        doc = host.load_document(Path(path))
        return host.extract(_state.module, doc)
    except host.HostError as exc:
        # The host's message names the document; the result names it already.
        message = str(exc).removeprefix(f"document {path}: ")
        return {"document": path, "error": message, "status": exc.status}
    except Exception as exc:  # a fault of one document must not end the batch
        return {"document": path, "error": f"{type(exc).__name__}: {exc}",
                "status": host.EXIT_PROCESSING}


class ModuleOnWorker(_WorkerPluginBase):
    """Dask worker plugin: imports the module from the installation on each
    worker when the plugin is registered and on every worker that joins later."""

    def __init__(self, installation: str):
        self.installation = installation

    def setup(self, worker=None) -> None:
        setup_worker(self.installation)


class ModuleOnScheduler(_SchedulerPluginBase):
    """Dask scheduler plugin: imports the module in the scheduler's process.

    The scheduler unpickles the tasks it is sent, and a task that names one
    of the module's functions imports the module there.  The batch host's
    own tasks do not need this; a failure is only kept, and told by
    `scheduler_status`.
    """

    def __init__(self, installation: str):
        self.installation = installation

    def start(self, scheduler=None) -> None:
        setup_worker(self.installation)


def scheduler_status(dask_scheduler=None) -> str | None:
    """None when this process holds the module, else why not."""
    if _state.module is None and _state.error is None:
        return "the module was not imported in this process"
    return _state.error


# --------------------------------------------------------------------------
# In the driver


def find_documents(items: Iterable[str], listing: str | None) -> list[str]:
    """Absolute paths of the documents: files as given, folders expanded to
    their *.json files in name order, then the lines of `listing`."""
    paths: list[Path] = []
    for item in items:
        path = Path(item)
        if path.is_dir():
            paths.extend(sorted(p for p in path.rglob("*.json") if p.is_file()))
        else:
            paths.append(path)  # a missing file is reported as a failed document
    if listing is not None:
        text = Path(listing).read_text(encoding="utf-8")
        paths.extend(Path(line.strip()) for line in text.splitlines() if line.strip())
    return [str(p.resolve()) for p in paths]


@dataclass
class Summary:
    documents: int = 0
    failed: int = 0
    entities: int = 0
    seconds: float = 0.0
    workers: int = 0
    backend: str = ""
    errors: list[dict[str, Any]] = field(default_factory=list)

    def text(self) -> str:
        rate = self.documents / self.seconds if self.seconds > 0 else 0.0
        return (f"summary: {self.documents} documents ({self.failed} failed), "
                f"{self.entities} entities, {self.seconds:.2f} s, {rate:.1f} documents/s, "
                f"{self.workers} workers ({self.backend})")


def run_in_order(executor: cf.Executor, documents: list[str], pending_limit: int,
                 on_done: Callable[[], None] = lambda: None) -> Iterator[dict[str, Any]]:
    """Results of run_document for every document, in input order.

    At most `pending_limit` documents are submitted beyond the oldest one not
    yet written, so memory stays bounded however long the batch is.  A worker
    that dies turns its document into an error result.
    """
    futures: dict[cf.Future, int] = {}
    finished: dict[int, dict[str, Any]] = {}
    next_submit = next_out = 0
    while next_out < len(documents):
        while next_submit < len(documents) and next_submit < next_out + pending_limit:
            path = documents[next_submit]
            try:
                futures[executor.submit(run_document, path)] = next_submit
            except Exception as exc:  # a broken pool refuses new work
                finished[next_submit] = _worker_failure(path, exc)
                on_done()
            next_submit += 1
        if futures and next_out not in finished:
            done, _ = cf.wait(futures, return_when=cf.FIRST_COMPLETED)
            for future in done:
                index = futures.pop(future)
                try:
                    finished[index] = future.result()
                except Exception as exc:
                    finished[index] = _worker_failure(documents[index], exc)
                on_done()
        while next_out in finished:
            yield finished.pop(next_out)
            next_out += 1


def _worker_failure(path: str, exc: BaseException) -> dict[str, Any]:
    return {"document": path, "error": f"worker failed: {type(exc).__name__}: {exc}",
            "status": host.EXIT_PROCESSING}


def _process_pool(installation: str, workers: int) -> cf.Executor:
    # Fresh interpreters (not forks), so each imports the module once, itself.
    context = multiprocessing.get_context("spawn")
    return cf.ProcessPoolExecutor(max_workers=workers, mp_context=context,
                                  initializer=setup_worker, initargs=(installation,))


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
    for name in ("host.py", "batch.py"):
        client.upload_file(str(HERE / name))
    client.register_plugin(ModuleOnScheduler(installation), name="utils_quenlark_v3_3-scheduler")
    client.register_plugin(ModuleOnWorker(installation), name="utils_quenlark_v3_3")
    return client.run_on_scheduler(scheduler_status)


class _DaskRun:
    """A Dask client (on a scheduler or a LocalCluster of its own) whose
    workers import the module and know the host's code."""

    def __init__(self, installation: str, scheduler: str | None, local_workers: int | None):
        from distributed import Client, LocalCluster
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


def _progress(total: int, wanted: bool | None):
    show = wanted if wanted is not None else sys.stderr.isatty()
    if not show:
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit="doc", file=sys.stderr)


def _line(result: dict[str, Any]) -> str:
    names = ", ".join(result["cities"]["names"]) or "none"
    return (f"{result['document']}: {len(result['entities'])} entities, "
            f"{len(result['pairs'])} addresses, provinces: {names}")


def run_batch(installation: str, documents: list[str], *, scheduler: str | None = None,
              local_cluster: int | None = None, workers: int | None = None,
              emit: Callable[[dict[str, Any]], None] = lambda r: None,
              progress: bool | None = False) -> Summary:
    """Process `documents` and pass each result to `emit`, in input order.

    Stops early, with the installation error in `Summary.errors`, when a
    worker cannot import the module.
    """
    use_dask = scheduler is not None or local_cluster is not None or (
        workers is None and HAVE_DASK)
    if use_dask and not HAVE_DASK:
        raise host.HostError("Dask is not installed (pip install \"utils_quenlark_v3_3[dask]\"), "
                             "or use --workers N for a local process pool", EXIT_USAGE)
    # Make the table's POSIX file name here, once, rather than in every worker.
    if Path(installation).is_dir():
        host.prepare_posix_table(Path(installation))

    summary = Summary()
    started = time.perf_counter()
    if use_dask:
        dask_run = _DaskRun(installation, scheduler, local_cluster or os.cpu_count() or 1)
        executor, count = dask_run.executor, dask_run.workers()
        summary.backend = "Dask, " + ("scheduler " + scheduler if scheduler else "LocalCluster")
        close = dask_run.close
    else:
        count = workers or os.cpu_count() or 1
        executor = _process_pool(installation, count)
        summary.backend = "process pool"
        close = lambda cancel: executor.shutdown(wait=True, cancel_futures=True)
    summary.workers = count
    bar = _progress(len(documents), progress)
    try:
        for result in run_in_order(executor, documents, PENDING_PER_WORKER * count,
                                   on_done=bar.update if bar else (lambda: None)):
            summary.documents += 1
            if "error" in result:
                summary.failed += 1
                summary.errors.append(result)
            else:
                summary.entities += len(result["entities"])
            emit(result)
            if result.get("status") == host.EXIT_INSTALLATION:
                break
    except BaseException:
        close(cancel=True)
        raise
    else:
        close(cancel=False)
    finally:
        if bar is not None:
            bar.close()
    summary.seconds = time.perf_counter() - started
    return summary


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description="Run the example host of utils_quenlark_v3_3 over many OCR documents "
                    "on a Dask cluster or a local process pool.")
    parser.add_argument("installation",
                        help="folder holding sarnovite_quenlark_v3.ini and the table "
                             "(the same path on every worker)")
    parser.add_argument("documents", nargs="*", metavar="DOCUMENT_OR_FOLDER",
                        help="document files, or folders of *.json documents")
    parser.add_argument("--list", metavar="FILE", help="a file naming one document per line")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="address of a running Dask scheduler, e.g. tcp://10.0.0.5:8786")
    where.add_argument("--local-cluster", type=int, metavar="N",
                       help="start a Dask LocalCluster of N worker processes")
    where.add_argument("--workers", type=int, metavar="N",
                       help="use a local process pool of N processes (no Dask)")
    parser.add_argument("--json", action="store_true",
                        help="write one JSON object per document per line")
    bar = parser.add_mutually_exclusive_group()
    bar.add_argument("--progress", dest="progress", action="store_true", default=None,
                     help="always show the progress bar (needs tqdm)")
    bar.add_argument("--no-progress", dest="progress", action="store_false")
    args = parser.parse_args(argv)
    for option in ("local_cluster", "workers"):
        value = getattr(args, option)
        if value is not None and value < 1:
            parser.error(f"--{option.replace('_', '-')} must be at least 1")

    installation = str(Path(args.installation).resolve())
    try:
        documents = find_documents(args.documents, args.list)
    except (OSError, UnicodeDecodeError) as exc:
        parser.error(f"cannot read the list {args.list}: {exc}")
    if not documents:
        parser.error("no documents given (files, folders with *.json files, or --list)")

    def emit(result: dict[str, Any]) -> None:
        if "error" in result:
            print(f"error: document {result['document']}: {result['error']}",
                  file=sys.stderr, flush=True)
        if args.json:
            shown = {k: v for k, v in result.items() if k != "status"}
            host.emit(json.dumps(shown, ensure_ascii=False) + "\n", utf8=True)
        elif "error" not in result:
            host.emit(_line(result) + "\n", utf8=False)

    try:
        summary = run_batch(installation, documents, scheduler=args.scheduler,
                            local_cluster=args.local_cluster, workers=args.workers,
                            emit=emit, progress=args.progress)
    except host.HostError as exc:
        print(f"error: {exc}", file=sys.stderr)
        return exc.status
    print(summary.text(), file=sys.stderr)
    if any(e.get("status") == host.EXIT_INSTALLATION for e in summary.errors):
        return host.EXIT_INSTALLATION
    return EXIT_SOME_FAILED if summary.failed else 0


if __name__ == "__main__":
    # Run as the module "batch", not "__main__", so that its functions and the
    # worker plugin pickle by name for the workers.
    sys.path.insert(0, str(HERE))
    import batch
    sys.exit(batch.main())
