#!/usr/bin/env python3
"""Example batch host for utils_quenlark_v3_3: many OCR documents, many processes.

    python examples/batch.py INSTALLATION DOCUMENT_OR_FOLDER... [--list FILE]
                             [--scheduler ADDRESS | --local-cluster N | --workers N]
                             [--wait-workers SECONDS] [--no-dashboard]
                             [--chunk K] [--json] [--progress | --no-progress]
                             [--output FILE [--resume]] [--time-limit SECONDS]
                             [--max-scores N]
    utils-quenlark-v3-3-batch INSTALLATION ...              (installed from the wheel)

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

No more workers are started than there are documents, and a warning is given
for more than the CPUs this process may use.  A LocalCluster's dashboard
listens on 127.0.0.1 only (--no-dashboard: none).  On a scheduler that has
no worker yet the host says that it is waiting after a few seconds, and
--wait-workers SECONDS gives up after that long (exit status 6).

The installation is checked once, before any document: by the driver when
it can see the folder, and on the workers of a scheduler before the first
task.

Each document may take --time-limit SECONDS (checked between its lines and
between its addresses); one that takes longer is reported failed and the
run goes on.  --max-scores N caps the pairing of each document as in
examples/host.py.

Documents go to the workers in tasks of one document while a batch is short
and of up to 16 when it is long (--chunk K sets the number): a task costs a
round trip to the worker.  Results are written in input order: one line per document, or one JSON
object per line with --json (the object examples/host.py --json prints, or
{"document": ..., "error": ...} for a document that failed).  A failed
document is reported on stderr with its name and error and the others go on.
At the end a summary goes to stderr: documents, entities found, time,
documents per second, workers, and the workers lost during the run with the
documents that were run again because of them.

--output FILE writes the lines into FILE instead of stdout: each line whole
and flushed as soon as those before it are, the file locked against a second
run (on POSIX).  On Ctrl-C the results already finished are written too, to
stdout or FILE (those after an unfinished document out of input order),
before the run stops.  --resume reads FILE first and skips the documents it holds a result
for, dropping its failures (they run again) and a line cut short.  A progress bar (tqdm, if installed) is shown on a
console, or always with --progress.

Exit status: 0 when every document succeeded, 1 when some failed (each
reported), 2 for a usage error, 4 when the module cannot be imported from
INSTALLATION (the batch stops at the first such report), 6 when the Dask
cluster cannot be reached or started or no worker joined in time, 130 when
interrupted (Ctrl-C: the workers are stopped, one line is printed), 7 when
the output cannot be written (a full disk, a closed pipe, a FILE locked by
another run).  Every failure is one line on stderr, never a traceback.
"""

from __future__ import annotations

import argparse
import concurrent.futures as cf
import errno
import functools
import gc
import importlib.util
import json
import logging
import multiprocessing
import os
import signal
import stat
import sys
import threading
import time
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterable, Iterator

import host
from utils_quenlark_v3_3_installation.cli import ArgumentParser

EXIT_SOME_FAILED = 1
EXIT_USAGE = 2
EXIT_CLUSTER = 6
EXIT_INTERRUPTED = 130
# Tasks submitted ahead of the oldest unwritten one, per worker: enough to keep
# every worker busy, few enough that results wait in memory only briefly.
PENDING_PER_WORKER = 4
# Documents per task at most (see chunk_size).
MAX_CHUNK = 16
# Seconds without a worker on a scheduler before the host says it is waiting.
WAIT_NOTICE = 5.0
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


def worker_state() -> _WorkerState:
    return _state


def setup_worker(installation: str, local: bool = False) -> None:
    """Import the module from `installation` in this process, once.

    The module reads its settings file from the working directory at import,
    so this changes into the installation for the import and back afterwards
    (the module opens no file after its import).  A failure is kept and
    reported with every document instead of killing the worker.

    `local` is for the workers that the host starts itself (a process pool, a
    LocalCluster): they share the console, and so the Ctrl-C, of the driver,
    which stops them; they ignore it rather than each print a traceback.
    """
    if local:
        ignore_interrupt()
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
        # What the process holds by now (the module, pandas, the table, Dask's
        # worker) lives as long as the process: keep it out of the collector's
        # scans, which the many small records of every document set off.
        gc.freeze()
    except host.HostError as exc:
        _state.error = str(exc)
    except Exception as exc:  # the host's import reports everything it expects
        _state.error = f"installation {installation}: {type(exc).__name__}: {exc}"
    finally:
        os.chdir(cwd)


def run_document(path: str, time_limit: float | None = None,
                 max_scores: int | None = None,
                 reading: "host.Reading | None" = None) -> dict[str, Any]:
    """The host's result for one document, or {"document", "error", "status"}."""
    if _state.error is not None:
        return {"document": path, "error": _state.error, "status": host.EXIT_INSTALLATION}
    if _state.module is None:
        return {"document": path, "status": host.EXIT_INSTALLATION,
                "error": "the module was not imported in this worker (no worker set-up ran)"}
    deadline = None
    if time_limit is not None:
        ends = time.monotonic() + time_limit

        def deadline() -> None:
            if time.monotonic() > ends:
                raise host.HostError(f"took longer than the time limit of {time_limit:g} s "
                                     f"(--time-limit)", host.EXIT_PROCESSING)
    try:
        doc = host.read_document(Path(path), reading)
        return host.extract(_state.module, doc, deadline=deadline,
                            max_scores=max_scores or host.pairing.MAX_SCORES)
    except host.HostError as exc:
        # The host's message names the document; the result names it already.
        message = str(exc).removeprefix(f"document {path}: ")
        return {"document": path, "error": message, "status": exc.status}
    except Exception as exc:  # a fault of one document must not end the batch
        return {"document": path, "error": f"{type(exc).__name__}: {exc}",
                "status": host.EXIT_PROCESSING}


def worker_error(dask_worker=None) -> str | None:
    """None when this worker process holds the module, else why not (run on
    the workers of a scheduler before the first document)."""
    if _state.module is None and _state.error is None:
        return "the module was not imported in this worker (no worker set-up ran)"
    return _state.error


# --------------------------------------------------------------------------
# In the driver


def ignore_interrupt() -> None:
    """Ignore SIGINT in this process (only the main thread may set it)."""
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, signal.SIG_IGN)


@contextmanager
def children_ignore_interrupt():
    """Processes started in this block ignore SIGINT from their first
    instruction (the interpreter keeps an ignored SIGINT ignored), so a
    Ctrl-C while they start up does not print their tracebacks either."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


def _is_dir(path: Path) -> bool:
    """Whether `path` is a folder; a path that cannot be looked at counts as a
    document (its failure is then reported with it)."""
    try:
        return path.is_dir()
    except (OSError, ValueError):
        return False


def _json_files(folder: Path, suffixes: tuple[str, ...] = (".json",)) -> list[Path]:
    """The files below `folder` whose names end in `suffixes` (*.json), in name
    order; unreadable subfolders raise OSError."""
    found = []
    for root, dirs, files in os.walk(folder, onerror=_raise):
        dirs.sort()
        found.extend(Path(root) / name for name in files if _named(name, suffixes))
    return sorted(p for p in found if _is_file(p))


def _named(name: str, suffixes: tuple[str, ...]) -> bool:
    """Whether a folder's file `name` is one of its documents: the host's own
    documents are named *.json exactly, as they always were; the files an OCR
    engine or a scanner writes match in any case (IMG_0001.JPG, PAGE.TIF)."""
    if name.endswith(suffixes):
        return True
    lowered = name.lower()
    return lowered != name and any(lowered.endswith(s) for s in suffixes if s != ".json")


def _is_file(path: Path) -> bool:
    """Whether `path` is a regular file; a file that cannot be looked at (a
    folder that may be listed but not entered) raises OSError, as Path.is_file
    did up to 3.13 (from 3.14 on it answers False for any error)."""
    try:
        return stat.S_ISREG(path.stat().st_mode)
    except OSError as error:
        if error.errno in (errno.ENOENT, errno.ENOTDIR, errno.EBADF, errno.ELOOP):
            return False
        raise


def _raise(error: OSError) -> None:
    raise error


def _json_documents(folder: Path, suffixes: tuple[str, ...] = (".json",)) -> list[str]:
    """_json_files(folder, suffixes), each resolved as _resolved does, in the same order.

    On POSIX the folders are listed with os.scandir, whose entries say
    without a system call whether a name is a plain file that is no link:
    such a file needs no stat, and its resolved path is its folder's resolved
    path joined with its name (only links change a path's resolution).  Links
    and entries of unknown type take the general way.  A batch of thousands
    of documents in one folder is found in a few milliseconds, before any
    worker starts, where a stat and a resolution a file took tens."""
    if os.name != "posix":
        return [_resolved(p) for p in _json_files(folder, suffixes)]
    try:
        base = str(folder.resolve())
    except (OSError, RuntimeError):
        return [_resolved(p) for p in _json_files(folder, suffixes)]
    found: list[tuple[tuple[str, ...], str]] = []  # (parts below folder, resolved path)
    _scan_json(folder, base, (), found, suffixes)
    found.sort(key=lambda item: item[0])
    return [resolved for _, resolved in found]


def _scan_json(folder: Path, base: str, parts: tuple[str, ...],
               found: list[tuple[tuple[str, ...], str]],
               suffixes: tuple[str, ...] = (".json",)) -> None:
    """The files named *SUFFIX (*.json) below `folder` (resolved as `base`, `parts` below the
    folder of _json_documents) into `found`, as os.walk lists them: entries
    that are folders (links to folders included) are not files, and only the
    folders that are no links are entered."""
    folders = []
    # A folder that may be listed but not entered lists its names, whose stat
    # then fails: the first file is looked at as the general way looks at each
    # (and its error raised as there); once one could be, the folder can be
    # entered.
    entered = False
    with os.scandir(folder) as entries:
        for entry in entries:
            try:
                is_dir = entry.is_dir()
            except OSError:
                is_dir = False
            if is_dir:
                folders.append(entry.name)
                continue
            if not _named(entry.name, suffixes):
                continue
            try:
                plain = not entry.is_symlink() and entry.is_file(follow_symlinks=False)
            except OSError:
                plain = False
            if plain and entered:
                found.append(((*parts, entry.name), os.path.join(base, entry.name)))
                continue
            path = Path(folder) / entry.name
            if plain:
                if _is_file(path):
                    entered = True
                    found.append(((*parts, entry.name), os.path.join(base, entry.name)))
                continue
            if _is_file(path):
                found.append(((*parts, entry.name), _resolved(path)))
    for name in sorted(folders):
        path = Path(folder) / name
        if not os.path.islink(path):
            _scan_json(path, os.path.join(base, name), (*parts, name), found, suffixes)


def find_documents(items: Iterable[str], listing: str | None,
                   suffixes: tuple[str, ...] = (".json",)) -> list[str]:
    """Absolute paths of the documents: files as given, folders expanded to
    their files named *SUFFIX (*.json) in name order, then the lines of `listing`."""
    documents: list[str] = []
    for item in items:
        path = Path(item)
        if _is_dir(path):
            documents.extend(_json_documents(path, suffixes))
        else:
            documents.append(_resolved(path))  # a missing file is reported as a failed document
    if listing is not None:
        text = Path(listing).read_text(encoding="utf-8")
        documents.extend(_resolved(Path(line.strip())) for line in text.splitlines() if line.strip())
    return documents


def _resolved(path: Path) -> str:
    try:
        return str(path.resolve())
    except (OSError, RuntimeError):  # a loop of links: reported with the document
        return os.path.abspath(path)


@dataclass
class Summary:
    documents: int = 0
    failed: int = 0
    entities: int = 0
    seconds: float = 0.0
    workers: int = 0
    backend: str = ""
    workers_lost: int = 0
    rerun: int = 0
    errors: list[dict[str, Any]] = field(default_factory=list)

    def text(self) -> str:
        rate = self.documents / self.seconds if self.seconds > 0 else 0.0
        return (f"summary: {self.documents} documents ({self.failed} failed), "
                f"{self.entities} entities, {self.seconds:.2f} s, {rate:.1f} documents/s, "
                f"{self.workers} workers ({self.backend}), {self.workers_lost} lost, "
                f"{self.rerun} documents re-run")


@dataclass
class Recovery:
    """What a run lost and did again: worker processes that died, and the
    documents (by position in the batch) that were run again because of them."""
    workers_lost: int = 0
    rerun: set[int] = field(default_factory=set)


def run_documents(paths: list[str], time_limit: float | None = None,
                  max_scores: int | None = None,
                  reading: "host.Reading | None" = None) -> list[dict[str, Any]]:
    """run_document for each of a chunk of documents: one task, one round trip."""
    return [run_document(path, time_limit, max_scores, reading) for path in paths]


def encode_results(task: Callable[[list[str]], list[dict[str, Any]]], as_json: bool,
                   paths: list[str]) -> list[dict[str, Any]]:
    """`task(paths)`, each result with its output line made here, in the
    worker ("line": UTF-8 bytes with `as_json`, else text, None for a failure
    that text output leaves to stderr), and a success's records replaced by
    their number ("entity_count"): the driver writes the line as it is, and
    receives little more than it writes."""
    import batch_output

    out = []
    for result in task(paths):
        try:
            line = batch_output.result_line(result, as_json)
            if as_json:
                line = line.encode("utf-8")  # type: ignore[union-attr]
        except UnicodeEncodeError as exc:  # a file name that is not UTF-8, say
            result = {"document": result["document"], "status": host.EXIT_PROCESSING,
                      "error": f"the result cannot be written as UTF-8 ({exc.reason} at "
                               f"{exc.object[exc.start:exc.end]!a})"}
            line = batch_output.result_line(result, as_json)
            if as_json:
                line = line.encode("utf-8", "backslashreplace")  # type: ignore[union-attr]
        if "error" in result:
            slim = dict(result)
        else:
            slim = {"document": result["document"], "entity_count": len(result["entities"])}
        slim["line"] = line
        out.append(slim)
    return out


def entity_count(result: dict[str, Any]) -> int:
    """The entities of a result, whole or encoded by encode_results."""
    count = result.get("entity_count")
    return count if count is not None else len(result["entities"])


def chunk_size(documents: int, workers: int) -> int:
    """Documents per task: one while a batch is short, so that every worker
    gets some; up to MAX_CHUNK for long batches, where the cost of a task's
    round trip (a few milliseconds on Dask) would otherwise add up."""
    return max(1, min(MAX_CHUNK, documents // (workers * PENDING_PER_WORKER)))


def run_in_order(executor: cf.Executor, documents: list[str], pending_limit: int,
                 chunk: int = 1, on_done: Callable[[int], None] = lambda n: None,
                 replace: Callable[[], cf.Executor] | None = None,
                 task: Callable[[list[str]], list[dict[str, Any]]] | None = None,
                 recovery: Recovery | None = None,
                 held: "Held | None" = None) -> Iterator[dict[str, Any]]:
    """Results of `task` (run_documents) for every document, in input order.

    Documents go to the workers in chunks of `chunk`; at most `pending_limit`
    chunks are submitted beyond the oldest one not yet written, so memory
    stays bounded however long the batch is.  `on_done` is told how many
    documents each finished chunk held.

    A task that raises turns the documents of its chunk into error results.
    When a worker process dies, a process pool breaks and fails every task it
    held; with `replace` (which returns a new pool) those chunks are run again,
    one at a time and then document by document, so that only the documents
    that kill a worker on their own are reported and the batch goes on.
    `recovery` counts the pools replaced (each broke because a worker died)
    and the documents run again.  `held`, when given, holds the results
    finished but not yet given out (see Held.drain).
    """
    task = task or run_documents
    recovery = recovery if recovery is not None else Recovery()

    def fresh_pool() -> cf.Executor:
        assert replace is not None  # only a broken pool, with `replace`, gets here
        recovery.workers_lost += 1
        return replace()

    chunks = [documents[i:i + chunk] for i in range(0, len(documents), chunk)]
    held = held if held is not None else Held()
    futures = held.futures
    finished = held.finished
    broken: set[int] = set()

    def failed(index: int, exc: BaseException) -> None:
        if replace is not None and isinstance(exc, cf.BrokenExecutor):
            broken.add(index)
        else:
            finished[index] = [_worker_failure(p, exc) for p in chunks[index]]
            on_done(len(chunks[index]))

    def alone(first: int, paths: list[str]) -> list[dict[str, Any]]:
        """`paths`, the documents from position `first` on, run again alone."""
        nonlocal executor
        recovery.rerun.update(range(first, first + len(paths)))
        try:
            return executor.submit(task, paths).result()
        except cf.BrokenExecutor as exc:
            executor = fresh_pool()
            if len(paths) == 1:
                return [_worker_failure(paths[0], exc)]
            return [result for i, path in enumerate(paths) for result in alone(first + i, [path])]
        except Exception as exc:
            return [_worker_failure(p, exc) for p in paths]

    next_submit = next_out = 0
    while next_out < len(chunks):
        while (not broken and next_submit < len(chunks)
               and next_submit < next_out + pending_limit):
            try:
                futures[executor.submit(task, chunks[next_submit])] = next_submit
            except Exception as exc:  # a broken pool refuses new work
                failed(next_submit, exc)
            next_submit += 1
        if futures and (broken or next_out not in finished):
            # Once a pool is broken, all its tasks end at once: collect them all.
            until = cf.ALL_COMPLETED if broken else cf.FIRST_COMPLETED
            done, _ = cf.wait(futures, return_when=until)
            for future in done:
                index = futures.pop(future)
                try:
                    finished[index] = future.result()
                    on_done(len(chunks[index]))
                except Exception as exc:
                    failed(index, exc)
        if broken and not futures:
            executor = fresh_pool()
            for index in sorted(broken):
                finished[index] = alone(index * chunk, chunks[index])
                on_done(len(chunks[index]))
            broken.clear()
        while next_out in finished:
            # Given out one by one and dropped as they go, so that what an
            # interruption leaves in `held` is exactly what was not given out.
            results = finished[next_out]
            while results:
                yield results.pop(0)
            del finished[next_out]
            next_out += 1


@dataclass
class Held:
    """What run_in_order holds: its tasks under way (future -> chunk) and the
    chunks finished but waiting for an earlier one (chunk -> results)."""
    futures: dict[cf.Future, int] = field(default_factory=dict)
    finished: dict[int, list[dict[str, Any]]] = field(default_factory=dict)

    def drain(self) -> list[dict[str, Any]]:
        """The finished results not given out yet, in input order, those of
        the tasks that ended meanwhile included (after a Ctrl-C)."""
        for future, index in list(self.futures.items()):
            if future.done() and not future.cancelled() and future.exception() is None:
                self.finished.setdefault(index, future.result())
        results = [r for index in sorted(self.finished) for r in self.finished[index]]
        self.finished.clear()
        return results


def _worker_failure(path: str, exc: BaseException) -> dict[str, Any]:
    return {"document": path, "error": f"worker failed: {type(exc).__name__}: {exc}",
            "status": host.EXIT_PROCESSING}


# prctl's option that has the kernel send a signal to a process when its parent
# ends (Linux).
PR_SET_PDEATHSIG = 1
# Seconds between two looks of a worker at its parent where the kernel cannot
# tell it of the parent's end.
PARENT_WATCH = 1.0


def end_with_parent(parent: int) -> None:
    """End this process as soon as `parent`, the process that started it, is
    gone (a driver killed with SIGKILL cannot stop its pool's workers; they
    would run on, for ever when idle).

    On Linux the kernel kills it then (PR_SET_PDEATHSIG; the signal is sent
    when the thread that started this process ends, and the pool's processes
    are started by the driver's main thread); on other POSIX systems a thread
    looks at the parent's process id every second (the process is given to
    another parent when its own ends).  A parent gone before this ran ends it
    at once.
    """
    if os.name != "posix":
        return
    if not _kill_with_parent():
        watch = threading.Thread(target=_watch_parent, args=(parent,), daemon=True,
                                 name="batch-parent-watch")
        watch.start()
    if os.getppid() != parent:
        os._exit(1)


def _kill_with_parent() -> bool:
    if not sys.platform.startswith("linux"):
        return False
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(PR_SET_PDEATHSIG, int(signal.SIGKILL), 0, 0, 0) == 0
    except (OSError, AttributeError, ImportError):
        return False


def _watch_parent(parent: int) -> None:
    while os.getppid() == parent:
        time.sleep(PARENT_WATCH)
    os._exit(1)


def _start_pool_worker(parent: int, initializer: Callable[..., None] | None,
                       initargs: tuple) -> None:
    end_with_parent(parent)
    if initializer is not None:
        initializer(*initargs)


def process_pool(workers: int, initializer: Callable[..., None] | None = None,
                 initargs: tuple = ()) -> cf.ProcessPoolExecutor:
    """A pool of `workers` fresh interpreters (spawned, not forked, so that each
    imports the module itself), all started before it is returned.  Each
    runs `initializer(*initargs)` first, and ends when this process ends, however
    it ends (end_with_parent).

    The pool would otherwise start processes on demand, at a submit, and a
    process started while the pool is breaking (a worker died) is never
    terminated: the pool then waits for it for ever at exit.  Started up
    front, the pool never starts another.
    """
    context = multiprocessing.get_context("spawn")
    pool = cf.ProcessPoolExecutor(max_workers=workers, mp_context=context,
                                  initializer=_start_pool_worker,
                                  initargs=(os.getpid(), initializer, initargs))
    # Submitted back to back, before any worker is up: each finds no idle
    # worker, so each starts one.
    with children_ignore_interrupt():
        started = [pool.submit(os.getpid) for _ in range(workers)]
    cf.wait(started)
    return pool


# Seconds that the end of a stopped pool's manager thread is waited for.
STOP_WAIT = 10.0


def stop_pool(pool: cf.ProcessPoolExecutor) -> None:
    """End a pool now, its running tasks included (after a Ctrl-C).

    A worker stopped while it sent a result leaves the message cut short in
    the result pipe, and the pool's manager thread, reading it, would wait
    for the rest for ever (the interpreter joins that thread at exit): this
    process holds the pipe's other end too, for the workers to inherit.
    Closed here once the workers are gone, the pipe ends the read with an
    error, and the thread with it, whatever the size of the result.
    """
    processes = list((getattr(pool, "_processes", None) or {}).values())
    results = getattr(pool, "_result_queue", None)
    manager = getattr(pool, "_executor_manager_thread", None)
    pool.shutdown(wait=False, cancel_futures=True)
    for process in processes:
        process.terminate()
    for process in processes:
        process.join(STOP_WAIT)
        if process.is_alive():  # SIGTERM handled or blocked: no more waiting
            process.kill()
            process.join(STOP_WAIT)
    writer = getattr(results, "_writer", None)
    if writer is not None and not any(process.is_alive() for process in processes):
        writer.close()
    if manager is not None:
        manager.join(STOP_WAIT)


def usable_cpus() -> int:
    """CPUs this process may run on (its affinity mask, where the system has one)."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except AttributeError:  # not on every system
        return os.cpu_count() or 1


def have_dask() -> bool:
    """Whether Dask's distributed scheduler can be imported (without importing it)."""
    try:
        return importlib.util.find_spec("distributed") is not None
    except (ImportError, ValueError):
        return False


def _progress(total: int, wanted: bool | None):
    show = wanted if wanted is not None else sys.stderr.isatty()
    if not show:
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit="doc", file=sys.stderr)


def _say(message: str) -> None:
    """A line on stderr, above the progress bar if one is shown."""
    try:
        from tqdm import tqdm
    except ImportError:
        print(message, file=sys.stderr, flush=True)
    else:
        tqdm.write(message, file=sys.stderr)


def worker_count(asked: int | None, documents: int, say: Callable[[str], None]) -> int:
    """Workers to start: as asked (one per usable CPU by default), never more
    than there are documents; a warning above the number of CPUs."""
    cpus = usable_cpus()
    if asked is not None and asked > cpus:
        say(f"warning: {asked} workers asked for, and this process may use {cpus} CPUs; "
            f"the workers will share them")
    return min(asked or cpus, documents)


def run_batch(installation: str, documents: list[str], *, scheduler: str | None = None,
              local_cluster: int | None = None, workers: int | None = None,
              chunk: int | None = None, emit: Callable[[dict[str, Any]], None] = lambda r: None,
              progress: bool | None = False, wait_workers: float | None = None,
              dashboard: bool = True, say: Callable[[str], None] | None = None,
              time_limit: float | None = None, max_scores: int | None = None,
              held: Held | None = None, encode: bool | None = None,
              reading: "host.Reading | None" = None) -> Summary:
    """Process `documents` and pass each result to `emit`, in input order.
    With `encode` (True: JSON, False: text) the workers make the output
    lines (encode_results) and the results carry them.

    The installation is checked first (host.HostError with exit status 4,
    before any document).  Stops early, with the installation error in
    `Summary.errors`, when a worker still cannot import the module.  On an
    exception (a Ctrl-C) `held` keeps the results finished but not emitted.
    """
    say = say or _say
    use_dask = scheduler is not None or local_cluster is not None or (
        workers is None and have_dask())
    if use_dask and not have_dask():
        raise host.HostError("Dask is not installed (pip install \"utils_quenlark_v3_3[dask]\"), "
                             "or use --workers N for a local process pool", EXIT_USAGE)
    # Checked here, once: the workers would each find the same fault.  A
    # scheduler's workers may see a folder that this machine does not; they
    # check it themselves before the first document.  This also makes the
    # table's POSIX file name, once, rather than in every worker.
    if scheduler is None or Path(installation).exists():
        host.check_installation(Path(installation))

    summary = Summary()
    recovery = Recovery()
    started = time.perf_counter()
    if use_dask:
        import batch_dask
        where = f"the Dask scheduler {scheduler}" if scheduler else "a Dask LocalCluster"
        try:
            dask_run = batch_dask.DaskRun(
                installation, scheduler,
                worker_count(local_cluster, len(documents), say) if scheduler is None else None,
                dashboard=dashboard, wait_workers=wait_workers, say=say)
        except host.HostError:
            raise
        except Exception as exc:  # unreachable scheduler, refused upload, ...
            raise host.HostError(f"cannot use {where}: {type(exc).__name__}: {exc}",
                                 EXIT_CLUSTER) from None
        executor: cf.Executor = dask_run.executor
        count = dask_run.workers()
        summary.backend = "Dask, " + ("scheduler " + scheduler if scheduler else "LocalCluster")
        replace = None  # Dask itself moves the work of a lost worker elsewhere

        def close(cancel: bool) -> None:
            dask_run.close(cancel)

        def account() -> None:
            recovery.workers_lost, rerun = dask_run.losses(size, len(documents))
            recovery.rerun.update(rerun)
    else:
        count = worker_count(workers, len(documents), say)
        pool = [process_pool(count, setup_worker, (installation, True))]
        executor = pool[0]
        summary.backend = "process pool"

        def replace() -> cf.Executor:
            pool[0].shutdown(wait=False, cancel_futures=True)
            pool[0] = process_pool(count, setup_worker, (installation, True))
            return pool[0]

        def close(cancel: bool) -> None:
            if cancel:
                stop_pool(pool[0])
            else:
                pool[0].shutdown(wait=True, cancel_futures=True)

        def account() -> None:
            pass
    summary.workers = count
    size = chunk or chunk_size(len(documents), count)
    bar = _progress(len(documents), progress)
    task = run_documents
    if time_limit is not None or max_scores is not None or reading is not None:
        task = functools.partial(run_documents, time_limit=time_limit, max_scores=max_scores,
                                 reading=reading)
    if encode is not None:
        task = functools.partial(encode_results, task, encode)
    try:
        for result in run_in_order(executor, documents, PENDING_PER_WORKER * count,
                                   chunk=size,
                                   on_done=bar.update if bar else (lambda n: None),
                                   replace=replace, task=task, recovery=recovery,
                                   held=held):
            summary.documents += 1
            if "error" in result:
                summary.failed += 1
                summary.errors.append(result)
            else:
                summary.entities += entity_count(result)
            emit(result)
            if result.get("status") == host.EXIT_INSTALLATION:
                break
        account()
    except BaseException:
        if bar is not None:
            bar.close()
            bar = None
        close(cancel=True)
        raise
    else:
        close(cancel=False)
    finally:
        if bar is not None:
            bar.close()
    summary.workers_lost = recovery.workers_lost
    summary.rerun = len(recovery.rerun)
    summary.seconds = time.perf_counter() - started
    return summary


def parser_for(prog: str | None = None) -> argparse.ArgumentParser:
    parser = ArgumentParser(
        prog=prog,
        description="Run the example host of utils_quenlark_v3_3 over many OCR documents "
                    "on a Dask cluster or a local process pool.",
        epilog="Exit status: 0 every document succeeded, 1 some failed (each reported), "
               "2 usage error, 4 bad installation, 6 the Dask cluster cannot be used, "
               "7 the output cannot be written, 130 interrupted.  Every error is one "
               "line on stderr.")
    parser.add_argument("installation",
                        help="folder holding sarnovite_quenlark_v3.ini and the table "
                             "(the same path on every worker)")
    parser.add_argument("documents", nargs="*", metavar="DOCUMENT_OR_FOLDER",
                        help="document files, or folders of *.json documents (of the "
                             "files of --format, or images with --ocr)")
    parser.add_argument("--list", metavar="FILE", help="a file naming one document per line")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="address of a running Dask scheduler, e.g. tcp://10.0.0.5:8786")
    where.add_argument("--local-cluster", type=int, metavar="N",
                       help="start a Dask LocalCluster of N worker processes")
    where.add_argument("--workers", type=int, metavar="N",
                       help="use a local process pool of N processes (no Dask)")
    parser.add_argument("--wait-workers", type=float, metavar="SECONDS",
                        help="with --scheduler: give up when no worker has joined after "
                             "SECONDS (default: wait, saying so after a few seconds)")
    parser.add_argument("--no-dashboard", dest="dashboard", action="store_false",
                        help="start a LocalCluster without its dashboard (by default it "
                             "listens on 127.0.0.1 only)")
    parser.add_argument("--chunk", type=int, metavar="K",
                        help="documents per task (default: 1 for short batches, up to "
                             f"{MAX_CHUNK} for long ones)")
    parser.add_argument("--json", action="store_true",
                        help="write one JSON object per document per line")
    parser.add_argument("--output", metavar="FILE",
                        help="write the lines into FILE (locked for the run; finished "
                             "results are kept on Ctrl-C) instead of stdout")
    parser.add_argument("--resume", action="store_true",
                        help="with --output: skip the documents FILE holds a result for, "
                             "and run the rest (failures again)")
    parser.add_argument("--time-limit", type=float, metavar="SECONDS",
                        help="report a document that takes longer as failed and go on")
    parser.add_argument("--max-scores", type=host.positive_int, metavar="N",
                        help=f"cap on the scores of one document's pairing (default "
                             f"{host.pairing.MAX_SCORES})")
    bar = parser.add_mutually_exclusive_group()
    bar.add_argument("--progress", dest="progress", action="store_true", default=None,
                     help="always show the progress bar (needs tqdm)")
    bar.add_argument("--no-progress", dest="progress", action="store_false")
    parser.add_argument("--version", action="version", version=f"%(prog)s {host.version()}")
    host.add_reading_options(parser)
    parser.add_argument("--all-formats", action="store_true",
                        help="expand folders to every file an OCR engine writes (*.tsv, "
                             "*.hocr, *.html, *.xml, *.pdf) and *.json, each read as its "
                             "content shows")
    return parser


def folder_suffixes(args: argparse.Namespace) -> tuple[str, ...]:
    """The names a folder is expanded to: the *.json documents, or the files of
    the format --format names, every OCR format with --all-formats, images with --ocr."""
    if args.ocr:
        return host.ocr.IMAGE_SUFFIXES
    if args.all_formats:
        return tuple(s for suffixes in host.ocr.SUFFIXES.values() for s in suffixes)
    return host.ocr.SUFFIXES[args.format or "json"]


def main(argv: list[str] | None = None) -> int:
    """The batch host, with every failure reported on one line."""
    try:
        return _main(argv)
    except KeyboardInterrupt:
        logging.disable(logging.CRITICAL)
        host._say_error("interrupted")
        return EXIT_INTERRUPTED
    except host.OutputError as exc:
        host._silence_stdout()
        host._say_error(f"cannot write the output: {exc.reason}")
        return host.EXIT_OUTPUT
    except Exception as exc:  # a fault of the host itself: still one line
        host._say_error(f"unexpected {type(exc).__name__}: {host._one_line(exc)}")
        return host.EXIT_UNEXPECTED


def _main(argv: list[str] | None) -> int:
    import batch_output

    parser = parser_for()
    try:
        args = parser.parse_args(argv)
        for option in ("local_cluster", "workers", "chunk"):
            value = getattr(args, option)
            if value is not None and value < 1:
                parser.error(f"--{option.replace('_', '-')} must be at least 1")
        if args.wait_workers is not None and not args.wait_workers > 0:
            parser.error("--wait-workers must be a positive number of seconds")
        if args.time_limit is not None and not args.time_limit > 0:
            parser.error("--time-limit must be a positive number of seconds")
        if args.resume and args.output is None:
            parser.error("--resume needs --output FILE")

        reading = host.reading_from(args, parser)
        installation = str(Path(os.path.abspath(args.installation)))
        try:
            documents = find_documents(args.documents, args.list, folder_suffixes(args))
        except UnicodeDecodeError as exc:
            parser.error(f"cannot read the list {args.list}: not UTF-8 text ({exc.reason})")
        except OSError as exc:
            # Not a usage error, and not a document's: one line, no usage text.
            what = f"the list {args.list}" if exc.filename == args.list else exc.filename
            host._say_error(f"cannot read {what}: {exc.strerror or exc}")
            return EXIT_USAGE
        if not documents:
            parser.error("no documents given (files, folders with *.json files, or --list)")
    except SystemExit as exc:  # --help, --version or a usage error, already printed
        try:
            sys.stdout.flush()
        except OSError as error:
            raise host.OutputError(error) from None
        return exc.code if isinstance(exc.code, int) else EXIT_USAGE
    except OSError as exc:  # the help or the usage message on a full disk
        raise host.OutputError(exc) from None

    output = None
    if args.output is not None:
        try:
            output = batch_output.OutputFile(args.output, args.resume, args.json)
        except batch_output.OutputError as exc:
            host._say_error(str(exc))
            return host.EXIT_OUTPUT
        skipped = len(documents)
        documents = batch_output.skip_done(documents, output.done)
        skipped -= len(documents)
        if skipped:
            _say(f"note: {skipped} documents have their result in {args.output} already")
        if not documents:
            output.close()
            _say(f"note: nothing left to do: every document has its result in {args.output}")
            return 0

    def write(text: str | bytes) -> None:
        if output is not None:
            output.write(text)
        else:
            host.emit(text, utf8=args.json)

    def emit(result: dict[str, Any]) -> None:
        if "error" in result:
            _say(f"error: document {result['document']}: {result['error']}")
        if "line" in result:  # made by the worker
            line = result["line"]
        else:
            line = batch_output.result_line(result, args.json)
        if line is not None:
            write(line)

    held = Held()
    try:
        try:
            summary = run_batch(installation, documents, scheduler=args.scheduler,
                                local_cluster=args.local_cluster, workers=args.workers,
                                chunk=args.chunk, emit=emit, progress=args.progress,
                                wait_workers=args.wait_workers, dashboard=args.dashboard,
                                time_limit=args.time_limit, max_scores=args.max_scores,
                                held=held, encode=args.json,
                                reading=None if reading == host.Reading() else reading)
        except host.HostError as exc:
            host._say_error(str(exc))
            return exc.status
        except KeyboardInterrupt:
            # The workers are stopped by now; what Dask still logs while its
            # threads wind down is not news.
            logging.disable(logging.CRITICAL)
            kept = held.drain()
            for result in kept:
                emit(result)
            saved = ""
            if output is not None:
                saved = (f" ({len(kept)} more finished results written to {args.output}; "
                         f"--resume continues the run)")
            elif kept:
                saved = f" ({len(kept)} more finished results written)"
            host._say_error(f"interrupted{saved}")
            return EXIT_INTERRUPTED
        except batch_output.OutputError as exc:
            host._say_error(str(exc))
            return host.EXIT_OUTPUT
    finally:
        if output is not None:
            output.close()
    print(summary.text(), file=sys.stderr)
    if any(e.get("status") == host.EXIT_INSTALLATION for e in summary.errors):
        return host.EXIT_INSTALLATION
    return EXIT_SOME_FAILED if summary.failed else 0


def console() -> None:
    """Entry point of the console script utils-quenlark-v3-3-batch."""
    sys.exit(main())


if __name__ == "__main__":
    # Run as the module "batch", not "__main__", so that its functions and the
    # worker plugin pickle by name for the workers.
    sys.path.insert(0, str(HERE))
    import batch
    sys.exit(batch.main())
