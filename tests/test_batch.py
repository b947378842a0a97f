"""The batch host (examples/batch.py) on Dask and on a local process pool.

A batch of varied copies of the bundled document, with broken documents
among them, runs on a Dask LocalCluster of two worker processes (started
apart, reached by its address), on a LocalCluster of the host's own, and on
the standard library's process pool.  Every run must give, in input order,
exactly what the single-process host (examples/host.py --json) gives for
each document, and report each broken document with its name and error.
"""

from __future__ import annotations

import copy
import json
import os
import re
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from support.host import REPO, SAMPLE, copy_installation, host_env, run_host, without_city_order
from support.installation import SETTINGS_FILE

pytest.importorskip("distributed")

BATCH = REPO / "examples" / "batch.py"
CLUSTER = Path(__file__).resolve().parent / "batch_cluster.py"
RUN_TIMEOUT = 300
PROVINCES = ["İZMİR", "BURSA", "KONYA", "ANTALYA"]
# name -> what the error must say (the batch lists folders in name order)
BROKEN = {
    "doc_2b.json": "not valid JSON",
    "doc_3b.json": "no key 'header_text'",
}


def varied_copy(k: int) -> dict:
    """The sample with its own province in the header and one more table row,
    so that a result given for the wrong document shows."""
    doc = json.loads(SAMPLE.read_text(encoding="utf-8"))
    doc = copy.deepcopy(doc)
    doc["header_text"] = doc["header_text"].replace("ANKARA", PROVINCES[k - 1])
    doc["pages"][-1]["lines"].append({
        "line_num": 100 + k, "bbox": [80, 400, 900, 430],
        "text": f"{k} 10.20.{k}.7 {5000 + k} 0{k}.04.2024 0{k}:15:00 UTC+3"})
    return doc


@pytest.fixture(scope="module")
def batch_set(tmp_path_factory):
    """(installation, folder, expected) where expected maps each document's
    path, in the batch's order, to the single-process host's JSON, or to the
    error fragment of a broken document."""
    root = tmp_path_factory.mktemp("batch")
    inst = copy_installation(root / "installation")
    folder = root / "documents"
    folder.mkdir()
    expected: dict[str, object] = {}
    for k in range(1, len(PROVINCES) + 1):
        path = folder / f"doc_{k}.json"
        path.write_text(json.dumps(varied_copy(k), ensure_ascii=False), encoding="utf-8")
        proc = run_host(path, inst, "--json")
        assert proc.returncode == 0, proc.stderr_text
        single = json.loads(proc.stdout.decode("utf-8"))
        del single["installation"]
        expected[str(path)] = without_city_order(single)
    (folder / "doc_2b.json").write_text("{broken", encoding="utf-8")
    (folder / "doc_3b.json").write_text('{"pages": []}', encoding="utf-8")
    for name, fragment in BROKEN.items():
        expected[str(folder / name)] = fragment
    order = sorted(expected, key=lambda p: Path(p).name)
    return inst, folder, {p: expected[p] for p in order}


def _serve_cluster(cwd: Path, workers: int, what: str):
    """Runs tests/batch_cluster.py with `workers` worker processes (0: a
    scheduler alone) from `cwd` and yields its address; ends it after."""
    proc = subprocess.Popen([sys.executable, str(CLUSTER), str(workers)], cwd=cwd, env=host_env(),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    line: list[str] = []
    reader = threading.Thread(target=lambda: line.append(proc.stdout.readline()), daemon=True)
    reader.start()
    reader.join(120)
    if not line or not line[0].strip():
        proc.kill()
        pytest.fail(f"the {what} did not start")
    yield line[0].strip()
    proc.stdin.close()
    try:
        proc.wait(60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    proc.stdout.close()


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """Address of a LocalCluster of two worker processes, run as a separate
    program from a folder of its own (not the installation)."""
    yield from _serve_cluster(tmp_path_factory.mktemp("cluster"), 2, "LocalCluster")


def run_batch(*args, env=None, python_code: str | None = None) -> subprocess.CompletedProcess:
    """Run the batch host as a user does (or `python_code` with argv set)."""
    argv = [str(BATCH), *map(str, args)]
    command = [sys.executable, str(BATCH), *map(str, args)] if python_code is None else \
        [sys.executable, "-c", python_code, *argv]
    proc = subprocess.run(command, env=env or host_env(), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=RUN_TIMEOUT)
    proc.stdout_text = proc.stdout.decode("utf-8", "replace")
    proc.stderr_text = proc.stderr.decode("utf-8", "replace")
    return proc


def assert_batch_facts(proc, expected: dict[str, object], backend: str) -> None:
    err = proc.stderr_text
    assert "Traceback" not in err, err
    assert proc.returncode == 1, (proc.returncode, err)  # some documents failed
    results = [json.loads(line) for line in proc.stdout_text.splitlines()]
    assert [r["document"] for r in results] == list(expected)
    for result, want in zip(results, expected.values()):
        if isinstance(want, str):
            assert set(result) == {"document", "error"}, result
            assert want in result["error"], result
            assert f"error: document {result['document']}: {result['error']}" in err
        else:
            assert without_city_order(result) == want
    good = [w for w in expected.values() if not isinstance(w, str)]
    entities = sum(len(w["entities"]) for w in good)
    summary = err.strip().splitlines()[-1]
    assert summary.startswith(f"summary: {len(expected)} documents ({len(BROKEN)} failed), "
                              f"{entities} entities, "), summary
    assert "documents/s" in summary and backend in summary, summary


def test_dask_cluster_by_address_gives_the_single_process_facts(batch_set, cluster):
    inst, folder, expected = batch_set
    # In chunks of two, each broken document shares its task with a good one.
    proc = run_batch(inst, folder, "--scheduler", cluster, "--chunk", "2", "--json",
                     "--no-progress")
    assert_batch_facts(proc, expected, "Dask, scheduler " + cluster)


@pytest.mark.parametrize("where, backend", [
    (["--local-cluster", "2"], "2 workers (Dask, LocalCluster)"),
    (["--workers", "2"], "2 workers (process pool)"),
])
def test_local_runs_give_the_single_process_facts(batch_set, where, backend):
    inst, folder, expected = batch_set
    proc = run_batch(inst, folder, *where, "--json", "--no-progress")
    assert_batch_facts(proc, expected, backend)


# The end of a python_code that changes something first: the batch host run
# as when the script is run itself.
AS_THE_SCRIPT = """
import os, runpy, sys
sys.argv = sys.argv[1:]
sys.path[0] = os.path.dirname(sys.argv[0])
runpy.run_path(sys.argv[0], run_name="__main__")
"""

# Dask made unimportable: the batch host must notice and use the process pool.
WITHOUT_DASK = """
import sys
sys.modules["distributed"] = None
sys.modules["dask"] = None
""" + AS_THE_SCRIPT


# The LocalCluster's close times out once, after it has stopped the cluster, as
# a nanny's wait for its worker can on a starved machine.
CLOSE_TIMES_OUT = """
from distributed import LocalCluster
_close = LocalCluster.close
def close(self, *args, _once=[], **kwargs):
    _close(self, *args, **kwargs)
    if not _once:
        _once.append(True)
        raise TimeoutError
LocalCluster.close = close
""" + AS_THE_SCRIPT


def test_a_cluster_slow_to_close_leaves_the_run_as_it_was(batch_set):
    inst, folder, expected = batch_set
    proc = run_batch(inst, folder, "--local-cluster", "2", "--json", "--no-progress",
                     python_code=CLOSE_TIMES_OUT)
    assert_batch_facts(proc, expected, "2 workers (Dask, LocalCluster)")


def test_without_dask_the_default_is_the_process_pool(batch_set):
    inst, folder, expected = batch_set
    proc = run_batch(inst, folder, "--json", "--no-progress", python_code=WITHOUT_DASK)
    assert_batch_facts(proc, expected, "(process pool)")


def test_without_dask_a_cluster_is_a_usage_error(batch_set):
    inst, folder, _ = batch_set
    proc = run_batch(inst, folder, "--local-cluster", "2", python_code=WITHOUT_DASK)
    assert proc.returncode == 2, proc.stderr_text
    assert "Dask is not installed" in proc.stderr_text and "--workers N" in proc.stderr_text
    assert proc.stdout == b""


def test_documents_from_files_and_a_list_keep_their_order(batch_set, tmp_path):
    inst, folder, expected = batch_set
    doc = {name: str(folder / name) for name in ("doc_1.json", "doc_2b.json", "doc_3.json",
                                                 "doc_4.json")}
    listing = tmp_path / "list.txt"
    listing.write_text(f"{doc['doc_4.json']}\n\n{doc['doc_1.json']}\n", encoding="utf-8")
    proc = run_batch(inst, doc["doc_3.json"], doc["doc_2b.json"], "--list", listing,
                     "--workers", "2", "--no-progress")
    assert proc.returncode == 1, proc.stderr_text  # doc_2b is broken
    lines = proc.stdout_text.splitlines()
    good = [doc["doc_3.json"], doc["doc_4.json"], doc["doc_1.json"]]
    assert [line.split(": ", 1)[0] for line in lines] == good
    for line, path in zip(lines, good):
        want = expected[path]
        assert f"{len(want['entities'])} entities, {len(want['pairs'])} addresses" in line
    assert f"error: document {doc['doc_2b.json']}: not valid JSON" in proc.stderr_text


def _without_settings(inst: Path) -> Path:
    (inst / SETTINGS_FILE).unlink()
    return inst


def _without_table(inst: Path) -> Path:
    for table in inst.rglob("*iller_ilceler.csv"):
        table.unlink()
    return inst


@pytest.mark.parametrize("damage, fragment", [
    (_without_settings, "no settings file"),
    (_without_table, "does not exist"),
])
@pytest.mark.parametrize("where", [["--workers", "2"], ["--local-cluster", "2"]])
def test_a_bad_installation_stops_the_batch(batch_set, tmp_path, damage, fragment, where):
    _, folder, _ = batch_set
    inst = damage(copy_installation(tmp_path / "installation"))
    proc = run_batch(inst, folder, *where, "--no-progress")
    err = proc.stderr_text
    assert proc.returncode == 4, err
    assert "Traceback" not in err, err
    errors = [line for line in err.splitlines() if line.startswith("error: ")]
    # Checked once, before any document.
    assert len(errors) == 1 and f"installation {inst}" in errors[0], err
    assert fragment in errors[0] and "document" not in errors[0], err
    assert proc.stdout == b""


def test_an_unreachable_scheduler_is_reported(batch_set):
    import socket
    inst, folder, _ = batch_set
    # A port that nothing listens on: held bound (and not listening) for the
    # whole run, so that no server of another test (a scheduler, a worker or a
    # dashboard on a port of the kernel's choice) can be given it meanwhile.
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        address = f"tcp://127.0.0.1:{sock.getsockname()[1]}"
        env = host_env(DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="2s")
        proc = run_batch(inst, folder, "--scheduler", address, env=env)
    assert proc.returncode == 6, proc.stderr_text
    assert "Traceback" not in proc.stderr_text
    assert f"error: cannot use the Dask scheduler {address}: " in proc.stderr_text
    assert proc.stdout == b""


def test_a_worker_keeps_the_installation_it_imported(batch_set, cluster, tmp_path):
    # The module is never imported twice in a process: a second installation
    # on the same workers is refused rather than silently ignored.
    inst, folder, _ = batch_set
    first = run_batch(inst, folder, "--scheduler", cluster, "--no-progress")
    assert first.returncode == 1, first.stderr_text
    other = copy_installation(tmp_path / "other")
    proc = run_batch(other, folder, "--scheduler", cluster, "--no-progress")
    assert proc.returncode == 4, proc.stderr_text
    assert f"already holds the module imported from {inst}" in proc.stderr_text
    assert "restart the workers" in proc.stderr_text
    # Found on the workers before the first document, and told once.
    errors = [line for line in proc.stderr_text.splitlines() if line.startswith("error: ")]
    assert len(errors) == 1 and "document" not in errors[0], proc.stderr_text
    assert proc.stdout == b""


# A driver of one's own: the module imported here, its functions and records
# sent to the cluster's workers, which run them on their own module.
OWN_DRIVER = """
import json, os, pickle, sys
sys.path.insert(0, EXAMPLES)
os.chdir(INSTALLATION)
import utils_quenlark_v3_3 as m
import batch_dask
from distributed import Client

text = "1 85.105.12.34 51432 14.03.2024 14:35:12 UTC+3"
labels = ["ip address", "ip port", "date", "time", "time_zone"]
with Client(ADDRESS) as client:
    assert batch_dask.prepare_client(client, INSTALLATION) is None
    remote = client.submit(m.RegExp_Predict, text, labels).result()
    for r in remote:
        r["line"] = 15
    checked = client.gather(client.map(m.check_entity, remote))
    where = client.submit(
        lambda f: (os.getpid(), f.__module__, f is sys.modules[f.__module__].RegExp_Predict),
        m.RegExp_Predict).result()
local = m.RegExp_Predict(text, labels)
for r in local:
    r["line"] = 15
print(json.dumps({
    "remote": remote, "local": local,
    "checked": checked, "checked_local": [m.check_entity(r) for r in local],
    "pickled": pickle.dumps(m.RegExp_Predict).hex(), "here": os.getpid(), "where": where,
}))
"""


def test_module_functions_travel_to_workers_by_name(batch_set, cluster):
    inst, _, _ = batch_set
    code = (f"EXAMPLES = {str(BATCH.parent)!r}\nINSTALLATION = {str(inst)!r}\n"
            f"ADDRESS = {cluster!r}\n" + OWN_DRIVER)
    proc = subprocess.run([sys.executable, "-c", code], env=host_env(), capture_output=True,
                          timeout=RUN_TIMEOUT)
    assert proc.returncode == 0, proc.stderr.decode("utf-8", "replace")
    out = json.loads(proc.stdout.decode("utf-8").strip().splitlines()[-1])
    assert out["remote"] == out["local"] and len(out["local"]) == 5
    assert out["checked"] == out["checked_local"]
    pickled = bytes.fromhex(out["pickled"])
    assert b"utils_quenlark_v3_3" in pickled and b"RegExp_Predict" in pickled
    assert len(pickled) < 100  # a reference, not the function's code
    pid, module, same = out["where"]
    assert pid != out["here"]
    assert module == "utils_quenlark_v3_3"
    assert same  # the worker's own function, not a copy


def test_progress_bar_counts_every_document(batch_set):
    pytest.importorskip("tqdm")
    inst, folder, expected = batch_set
    proc = run_batch(inst, folder, "--workers", "1", "--progress")
    assert proc.returncode == 1, proc.stderr_text
    assert f"{len(expected)}/{len(expected)}" in proc.stderr_text


# --------------------------------------------------------------------------
# The driver's ordering, on threads, with tasks that finish out of order


@pytest.fixture
def batch_module(monkeypatch):
    monkeypatch.syspath_prepend(str(BATCH.parent))
    import batch
    return batch


@pytest.mark.parametrize("chunk", [1, 3])
def test_results_come_in_input_order_with_bounded_pending_work(batch_module, monkeypatch,
                                                               chunk):
    import random
    import time
    from concurrent.futures import ThreadPoolExecutor

    documents = [f"doc_{i:03d}" for i in range(60)]
    dies = {"doc_007", "doc_031"}  # their worker "dies": the task raises
    rng = random.Random(7)
    delays = {d: rng.uniform(0, 0.004) for d in documents}
    submitted: list[str] = []

    def fake_run_documents(paths):
        submitted.extend(paths)
        time.sleep(sum(delays[p] for p in paths))
        if dies & set(paths):
            raise OSError("worker lost")
        return [{"document": p, "entities": []} for p in paths]

    monkeypatch.setattr(batch_module, "run_documents", fake_run_documents)
    limit = 4
    seen_ahead = []
    with ThreadPoolExecutor(4) as pool:
        results = []
        for result in batch_module.run_in_order(pool, documents, limit, chunk=chunk):
            results.append(result)
            seen_ahead.append(len(submitted) - len(results))
    assert [r["document"] for r in results] == documents
    lost = {r["document"] for r in results if "error" in r}
    want = {d for i, d in enumerate(documents) if dies & set(documents[i - i % chunk:][:chunk])}
    assert lost == want
    for r in results:
        if "error" in r:
            assert r["error"] == "worker failed: OSError: worker lost"
    # Never more than `limit` chunks beyond the oldest one not yet written.
    assert max(seen_ahead) <= limit * chunk


@pytest.mark.parametrize("chunk", [1, 4])
def test_a_dead_pool_worker_costs_only_the_documents_that_kill_it(batch_module, chunk):
    import batch_faults

    pools = []

    def new_pool():
        pools.append(batch_module.process_pool(2))
        return pools[-1]

    def replace():
        pools[-1].shutdown(wait=False, cancel_futures=True)
        return new_pool()

    documents = [f"doc_{i:02d}" for i in range(24)]
    documents[5], documents[17] = "doc_05_poison", "doc_17_poison"
    done = []
    try:
        results = list(batch_module.run_in_order(
            new_pool(), documents, 3, chunk=chunk, on_done=done.append, replace=replace,
            task=batch_faults.crash_on_poison))
    finally:
        for pool in pools:
            pool.shutdown(wait=True, cancel_futures=True)
    assert [r["document"] for r in results] == documents
    lost = [r["document"] for r in results if "error" in r]
    assert lost == ["doc_05_poison", "doc_17_poison"]
    assert all("worker failed: BrokenProcessPool" in r["error"] for r in results if "error" in r)
    assert sum(done) == len(documents)
    assert len(pools) >= 3  # the pool was replaced after each crash


# --------------------------------------------------------------------------
# Operating the batch: listening addresses, workers, losses, interrupts


def long_document(lines: int) -> dict:
    """A log-like document with an address and a port on every line: it
    takes a while (about a second at 30000 lines)."""
    return {"header_text": "", "lines": [
        {"line_num": i, "bbox": [80, 30 * i, 900, 30 * i + 28],
         "text": f"{i} 85.105.{i % 250}.{i // 250 + 1} {40000 + i}"} for i in range(1, lines + 1)]}


LONG_DOCUMENTS = 8
LONG_LINES = 30000


@pytest.fixture(scope="module")
def long_batch(tmp_path_factory):
    """(installation, folder): the sample first, then eight long documents
    (over a second of CPU each: the run goes on for several seconds after
    both workers work on documents)."""
    root = tmp_path_factory.mktemp("long")
    inst = copy_installation(root / "installation")
    folder = root / "documents"
    folder.mkdir()
    (folder / "doc_0.json").write_bytes(SAMPLE.read_bytes())
    text = json.dumps(long_document(LONG_LINES))
    for k in range(1, LONG_DOCUMENTS + 1):
        (folder / f"doc_{k}.json").write_text(text, encoding="utf-8")
    return inst, folder


def without_notes(stderr: str) -> list[str]:
    """The lines of stderr but the note that the table's POSIX name was made."""
    return [line for line in stderr.strip().splitlines() if not line.startswith("note: ")]


def _console_sigint() -> None:
    # A suite started in the background of a shell inherits SIGINT ignored, and
    # an interpreter that starts with it ignored never raises KeyboardInterrupt;
    # a console's foreground process has the default disposition.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def end_batch(proc: subprocess.Popen) -> None:
    """The batch host's group killed if it still runs, and its pipes closed
    (left to the collector, they would warn in whichever test runs then)."""
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    proc.stdout.close()
    proc.stderr.close()


def start_batch(*args) -> subprocess.Popen:
    """The batch host in a session of its own, as a console runs it: a Ctrl-C
    there goes to every process of the group."""
    return subprocess.Popen([sys.executable, str(BATCH), *map(str, args)], env=host_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True,
                            preexec_fn=_console_sigint)


def _children(parent: int) -> list[int]:
    """The child processes of `parent`: from the lists the kernel keeps per
    thread, else by a walk of /proc. (The walk reads every process's files,
    and a read waits while that process maps memory: on a busy machine one
    walk took over five seconds.)"""
    listed, found = False, set()
    try:
        threads = os.listdir(f"/proc/{parent}/task")
    except OSError:
        return []
    for tid in threads:
        try:
            found.update(int(p) for p in Path(f"/proc/{parent}/task/{tid}/children").read_text().split())
            listed = True
        except OSError:
            continue
    if listed:
        return sorted(found)
    pids = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        fields = _stat(str(entry / "stat"))
        if fields is not None and int(fields[1]) == parent:
            pids.append(int(entry.name))
    return pids


def _spawned(pid: int) -> bool:
    """Whether process `pid` is a spawned interpreter (a worker). (Reading its
    command line waits while the process maps memory: a worker's is read
    until it says so, not after.)"""
    try:
        return b"spawn_main" in Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return False


def _stat(path: str) -> list[str] | None:
    """The fields of a /proc stat file after the command name (the first is
    the state), or None when the process or thread is gone."""
    try:
        return Path(path).read_text().rsplit(")", 1)[1].split()
    except OSError:
        return None


def _thread_ticks(pid: int, off_main: bool) -> int:
    """CPU ticks of process `pid` (utime + stime), of its threads other than
    the main one only with `off_main`."""
    total = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0
    for tid in tasks:
        if off_main and tid == str(pid):
            continue
        fields = _stat(f"/proc/{pid}/task/{tid}/stat")
        if fields is not None:
            total += int(fields[11]) + int(fields[12])
    return total


# CPU time a worker uses in the threads that run documents before it counts
# as working on one: a long document takes over a second.
WORKING_SECONDS = 0.3


def working_workers(parent: int, off_main: bool, count: int = 2,
                    timeout: float = 120.0) -> list[int]:
    """The worker processes started by `parent` (spawned interpreters), once
    `count` of them are seen and at least one has used WORKING_SECONDS of CPU
    in the threads that run documents. A Dask worker (`off_main`) runs them in
    a thread of its own, while its main thread starts it, sets it up (the
    module's import among it) and runs its event loop: the one found works on
    a document, whatever the load of the machine (the lines on stdout are no
    sign of it: a batch host that gets little CPU may write them all at the
    end). A pool's worker runs its set-up and its documents in its main
    thread, and a pool that loses a worker at any point runs its pending
    documents again. First the workers seen using CPU in those threads
    between the last two looks (computing a document now), then the others,
    busiest first. (Whether a worker has loaded the module is no sign to wait
    for: reading its memory map waits while it allocates, for seconds on a
    busy machine.)"""
    import time
    tick = os.sysconf("SC_CLK_TCK")
    deadline = time.monotonic() + timeout
    workers: set[int] = set()
    used: dict[int, int] = {}
    working: list[int] = []
    while time.monotonic() < deadline:
        children = _children(parent)
        # a child seen between its fork and its exec shows the parent's command line
        workers.update(pid for pid in children if pid not in workers and _spawned(pid))
        before = used
        used = {pid: _thread_ticks(pid, off_main) for pid in children if pid in workers}
        working = [pid for pid, ticks in used.items() if ticks >= WORKING_SECONDS * tick]
        growing = [pid for pid in working if used[pid] > before.get(pid, used[pid])]
        if len(used) >= count and working:
            break
        time.sleep(0.05)
    return sorted(used, key=lambda pid: (pid not in growing, -used[pid]))


def started_at(pid: int) -> int | None:
    """When process `pid` started (in clock ticks since boot), or None if there
    is no such process: with its pid, the process's identity (a pid is given
    again once the kernel's count wraps, at 32768 by default, which a suite of
    thousands of child processes reaches within minutes)."""
    fields = _stat(f"/proc/{pid}/stat")
    return None if fields is None else int(fields[19])


def alive(pid: int, started: int | None) -> bool:
    """Whether the process `pid` that started at `started` still runs (a
    zombie does not, nor a process that got its pid later)."""
    fields = _stat(f"/proc/{pid}/stat")
    return fields is not None and fields[0] != "Z" and int(fields[19]) == started


LINUX = sys.platform.startswith("linux")
BACKENDS = [pytest.param(["--workers", "2"], "process pool", id="pool"),
            pytest.param(["--local-cluster", "2"], "Dask, LocalCluster", id="local-cluster")]


def runs_acted_on(long_batch, where, backend, act, attempts=8, timeout=RUN_TIMEOUT):
    """Runs of the batch host on the long documents in which `act(proc,
    workers)` was called once both workers were up and one worked on a
    document: yields (proc, out, err, what act returned) for each, at most
    `attempts` runs. A run that ended before the test could act (on a starved
    machine the test's looks at /proc can take seconds each) is started again.
    A run still going `timeout` seconds after the act fails the test."""
    inst, folder = long_batch
    for _ in range(attempts):
        proc = start_batch(inst, folder, *where, "--chunk", "1", "--no-progress")
        try:
            workers = working_workers(proc.pid, off_main=backend != "process pool")
            if len(workers) < 2 and proc.poll() is not None:
                continue
            assert len(workers) == 2, (workers, proc.poll())
            acted = act(proc, workers)
            try:
                out, err = proc.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                pytest.fail(f"the run still goes on {timeout} s after the test acted on it")
        finally:
            end_batch(proc)
        yield proc, out, err, acted


@pytest.mark.skipif(not LINUX, reason="worker processes are found in /proc")
@pytest.mark.parametrize("where, backend", BACKENDS)
def test_ctrl_c_stops_the_run_with_one_line(long_batch, where, backend):
    import time

    def interrupt(proc, workers):
        started = {pid: started_at(pid) for pid in workers}
        os.killpg(proc.pid, signal.SIGINT)
        return started

    run = next(runs_acted_on(long_batch, where, backend, interrupt,
                             timeout=INTERRUPTED_WITHIN), None)
    assert run is not None, "every run ended before the test could interrupt it"
    proc, out, err, started = run
    text = err.decode("utf-8", "replace")
    assert proc.returncode == 130, text
    # Results finished behind an unfinished document are written before the end.
    lines = without_notes(text)
    assert len(lines) == 1, text
    assert re.fullmatch(r"error: interrupted( \(\d+ more finished results written\))?",
                        lines[0]), text
    deadline = time.monotonic() + 30
    while any(alive(pid, at) for pid, at in started.items()) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert not any(alive(pid, at) for pid, at in started.items())


# Seconds that an interrupted run may take to end (it ends within a few).
INTERRUPTED_WITHIN = 20

STALLING_DRIVER = r"""
import sys
sys.path[:0] = [{examples!r}, {tests!r}]
import batch, batch_faults
batch.run_documents = batch_faults.stall_mid_result
sys.exit(batch.main(sys.argv[1:]))
"""


@pytest.mark.skipif(os.name != "posix", reason="SIGINT as a console sends it")
def test_ctrl_c_while_a_worker_sends_a_result_ends_the_run(batch_set, tmp_path):
    """The pool's manager thread reads a result whose sender is stopped
    midway: the run still ends, at once, with its one line and 130."""
    import time
    inst, folder, _ = batch_set
    mark = tmp_path / "stalled"
    code = STALLING_DRIVER.format(examples=str(BATCH.parent), tests=str(CLUSTER.parent))
    proc = subprocess.Popen([sys.executable, "-c", code, str(inst), str(folder / "doc_1.json"),
                             "--workers", "1", "--no-progress"],
                            env=host_env(BATCH_STALL_MARK=str(mark)), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True, preexec_fn=_console_sigint)
    try:
        deadline = time.monotonic() + RUN_TIMEOUT
        while not mark.exists() and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert mark.exists(), proc.poll()
        time.sleep(0.5)  # the manager thread is reading the result by now
        os.killpg(proc.pid, signal.SIGINT)
        try:
            out, err = proc.communicate(timeout=INTERRUPTED_WITHIN)
        except subprocess.TimeoutExpired:
            pytest.fail(f"still running {INTERRUPTED_WITHIN} s after the Ctrl-C")
    finally:
        end_batch(proc)
    text = err.decode("utf-8", "replace")
    assert proc.returncode == 130, text
    assert without_notes(text) == ["error: interrupted"], text


@pytest.mark.skipif(not LINUX, reason="worker processes are found in /proc")
def test_a_killed_driver_leaves_no_process_of_its_pool(long_batch):
    """kill -9 of the driver: its pool's workers, working or idle, and the
    resource tracker that the pool's queues started end with it."""
    import time

    inst, folder = long_batch
    for _ in range(8):
        proc = start_batch(inst, folder, "--workers", "2", "--chunk", "1", "--no-progress")
        try:
            workers = working_workers(proc.pid, off_main=False)
            children = {pid: started_at(pid) for pid in _children(proc.pid)}
            if len(workers) < 2 and proc.poll() is not None:
                continue  # over before the test could act: again
            assert len(workers) == 2, (workers, proc.poll())
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait(RUN_TIMEOUT)
            # the two workers and the resource tracker
            assert len(children) >= 3, children
            deadline = time.monotonic() + 20
            while (any(alive(pid, at) for pid, at in children.items())
                   and time.monotonic() < deadline):
                time.sleep(0.1)
            left = [pid for pid, at in children.items() if alive(pid, at)]
            assert not left, f"{len(left)} of {len(children)} processes live on"
            return
        finally:
            # The group (what lives on) killed, so as not to outlive the test.
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()
    pytest.fail("every run ended before the test could kill it")


@pytest.mark.skipif(not LINUX, reason="worker processes are found in /proc")
@pytest.mark.parametrize("where, backend", BACKENDS)
def test_a_killed_worker_is_counted_and_its_documents_run_again(long_batch, where, backend):
    _, folder = long_batch
    # The worker is killed while it is seen using CPU in its document threads;
    # that may still be the end of its last document (a Dask worker's result is
    # serialized in a thread of its own), with nothing else held (none queued,
    # no result left to fetch: on a starved machine the other worker may hold
    # the rest of the run). Nothing is then run again, rightly, and the run
    # may even be over before the scheduler has heard of the loss; or a
    # starved worker's threads pass the CPU mark while it is still being set
    # up, and its nanny's new worker joins before the run begins. (2-core runs
    # showed "0 lost, 0 documents re-run" after a kill, in runs of 12 and of
    # 89 s.) Such a run is checked like any other and the kill is tried again,
    # in up to eight runs (on 2 busy cores, 2 of 6 kills of a LocalCluster's
    # worker found nothing to run again, none of 6 of a pool's); a run in
    # which anything was run again must count exactly the one worker lost.
    rerun, summary = 0, "no run in which the test could kill a worker"
    kill = lambda proc, workers: os.kill(workers[0], signal.SIGKILL)  # noqa: E731
    for proc, out, err, _ in runs_acted_on(long_batch, where, backend, kill):
        text = err.decode("utf-8", "replace")
        assert proc.returncode == 0, text
        lines = out.decode("utf-8").splitlines()
        assert [line.split(": ", 1)[0] for line in lines] == \
               [str(folder / f"doc_{k}.json") for k in range(LONG_DOCUMENTS + 1)]
        assert all(line.endswith(f"{LONG_LINES} addresses, provinces: none")
                   for line in lines[1:]), lines
        summary = text.strip().splitlines()[-1]
        assert summary.startswith(f"summary: {LONG_DOCUMENTS + 1} documents (0 failed), "), summary
        counts = re.search(rf", 2 workers \({re.escape(backend)}\), (\d+) lost, (\d+) documents re-run$",
                           summary)
        assert counts, summary
        lost, rerun = int(counts[1]), int(counts[2])
        assert lost == 1 or (lost, rerun) == (0, 0), summary
        # the killed worker's, never the sample, done first
        assert rerun <= LONG_DOCUMENTS, summary
        if rerun >= 1:
            break
    assert rerun >= 1, f"no kill of a worker that held a document: {summary}"


def test_a_run_without_losses_says_so(batch_set):
    inst, folder, expected = batch_set
    proc = run_batch(inst, folder, "--workers", "2", "--no-progress")
    summary = proc.stderr_text.strip().splitlines()[-1]
    assert summary.endswith(", 2 workers (process pool), 0 lost, 0 documents re-run"), summary


def test_workers_are_capped_at_the_documents_and_warned_above_the_cpus(batch_set, tmp_path):
    import os
    inst, folder, expected = batch_set
    # (os.cpu_count() is None under Wine on 3.10: the host counts one)
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    proc = run_batch(inst, folder / "doc_1.json", folder / "doc_2.json", "--workers", "100000",
                     "--no-progress")
    assert proc.returncode == 0, proc.stderr_text
    lines = without_notes(proc.stderr_text)
    assert lines[0] == (f"warning: 100000 workers asked for, and this process may use {cpus} "
                        f"CPUs; the workers will share them"), lines
    assert lines[-1].endswith(", 2 workers (process pool), 0 lost, 0 documents re-run")
    assert len(proc.stdout_text.splitlines()) == 2
    within = run_batch(inst, folder / "doc_1.json", "--workers", "1", "--no-progress")
    assert within.returncode == 0 and "warning" not in within.stderr_text


@pytest.fixture
def empty_scheduler(tmp_path):
    """Address of a Dask scheduler that has no worker."""
    yield from _serve_cluster(tmp_path, 0, "scheduler")


def test_a_scheduler_without_workers_is_waited_for_and_given_up(batch_set, empty_scheduler):
    import time
    inst, folder, _ = batch_set
    started = time.monotonic()
    proc = run_batch(inst, folder, "--scheduler", empty_scheduler, "--wait-workers", "7")
    took = time.monotonic() - started
    assert proc.returncode == 6, proc.stderr_text
    assert "Traceback" not in proc.stderr_text
    assert without_notes(proc.stderr_text) == [
        f"waiting for workers: the Dask scheduler {empty_scheduler} has none yet "
        f"(giving up after 7 s)",
        f"error: no worker joined the Dask scheduler {empty_scheduler} within 7 s"]
    assert proc.stdout == b""
    assert 7 <= took < 60


# A driver that prepares a cluster first and starts a worker after, in a
# folder without the host's code, as on another machine: a worker that joins
# later (a restarted one among them) sets up every plugin at once.
JOINING_WORKER = """
import json, subprocess, sys
sys.path.insert(0, EXAMPLES)
import batch, batch_dask
from distributed import Client

with Client(ADDRESS) as client:
    scheduler_error = batch_dask.prepare_client(client, INSTALLATION)
    worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", ADDRESS,
                               "--nthreads", "1", "--no-dashboard", "--death-timeout", "60"],
                              cwd=WORKER_DIR,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
    try:
        client.wait_for_workers(1, timeout=120)
        errors = list(client.run(batch.worker_error).values())
        remote = client.submit(batch.run_documents, [DOCUMENT], pure=False).result(timeout=120)
    finally:
        worker.terminate()
        try:
            _, log = worker.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            worker.kill()
            _, log = worker.communicate()
        print(log, file=sys.stderr)
batch.setup_worker(INSTALLATION)
print(json.dumps({"scheduler_error": scheduler_error, "errors": errors, "remote": remote,
                  "local": batch.run_documents([DOCUMENT]), "log": log}))
"""


def test_a_worker_that_joins_later_gets_the_code_and_the_module(batch_set, empty_scheduler,
                                                                 tmp_path):
    inst, folder, _ = batch_set
    code = (f"EXAMPLES = {str(BATCH.parent)!r}\nINSTALLATION = {str(inst)!r}\n"
            f"ADDRESS = {empty_scheduler!r}\nWORKER_DIR = {str(tmp_path)!r}\n"
            f"DOCUMENT = {str(folder / 'doc_1.json')!r}\n" + JOINING_WORKER)
    proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=host_env(),
                          capture_output=True, timeout=RUN_TIMEOUT)
    assert proc.returncode == 0, proc.stderr.decode("utf-8", "replace")
    found = json.loads(proc.stdout.decode("utf-8").strip().splitlines()[-1])
    assert "failed to setup" not in found["log"] and "Traceback" not in found["log"], found["log"]
    assert found["scheduler_error"] is None and found["errors"] == [None], found
    assert found["remote"] == found["local"] and "entities" in found["remote"][0], found


def test_placed_code_replaces_a_partial_file_and_reloads_what_is_loaded(monkeypatch, tmp_path):
    monkeypatch.syspath_prepend(str(BATCH.parent))
    monkeypatch.setattr(sys, "path", list(sys.path))
    monkeypatch.setattr(sys, "dont_write_bytecode", False)
    import batch_plugins
    names = ("uq_placed_first", "uq_placed_second")
    (tmp_path / "uq_placed_first.py").write_bytes(b"X = ")  # an upload cut short
    try:
        for x in (1, 5):  # the same size, likely the same second: no stale compiled copy
            batch_plugins.place_code(str(tmp_path), {
                "uq_placed_first.py": f"X = {x}\n".encode(),
                "uq_placed_second.py": b"import uq_placed_first\nY = uq_placed_first.X + 1\n"})
            assert (sys.modules[names[0]].X, sys.modules[names[1]].Y) == (x, x + 1)
            assert sys.path[0] == str(tmp_path)
        assert sorted(p.name for p in tmp_path.iterdir() if p.name != "__pycache__") == \
               ["uq_placed_first.py", "uq_placed_second.py"]
    finally:
        for name in names:
            sys.modules.pop(name, None)


def test_wait_workers_must_be_positive(batch_set):
    inst, folder, _ = batch_set
    proc = run_batch(inst, folder, "--wait-workers", "0")
    assert proc.returncode == 2 and "--wait-workers must be a positive" in proc.stderr_text


# Where a LocalCluster of the host listens: its scheduler, the scheduler's
# HTTP server (the dashboard) and the workers' HTTP servers, and whether the
# dashboard page is served.
LISTENING = """
import json, sys, urllib.error, urllib.request
sys.path.insert(0, sys.argv[1])
import batch_dask

def http_sockets(server):
    return [s.getsockname()[:2] for s in server._sockets.values()]

if __name__ == "__main__":
    run = batch_dask.DaskRun(sys.argv[2], None, 1, dashboard=sys.argv[3] == "on")
    try:
        scheduler = run.client.run_on_scheduler(
            lambda dask_scheduler: [dask_scheduler.address, http_sockets(dask_scheduler.http_server)])
        workers = run.client.run(lambda dask_worker: http_sockets(dask_worker.http_server))
        status = []
        for host, port in scheduler[1]:
            try:
                status.append(urllib.request.urlopen(f"http://{host}:{port}/status",
                                                     timeout=30).status)
            except urllib.error.HTTPError as exc:
                status.append(exc.code)
    finally:
        run.close(False)
    print(json.dumps({"scheduler": scheduler, "workers": workers, "status": status}))
"""


@pytest.mark.parametrize("dashboard, status", [("on", 200), ("off", 404)])
def test_a_local_cluster_listens_on_127_0_0_1_only(batch_set, tmp_path, dashboard, status):
    inst, _, _ = batch_set
    proc = subprocess.run([sys.executable, "-c", LISTENING, str(BATCH.parent), str(inst),
                           dashboard], cwd=tmp_path, env=host_env(), capture_output=True,
                          timeout=RUN_TIMEOUT)
    assert proc.returncode == 0, proc.stderr.decode("utf-8", "replace")
    found = json.loads(proc.stdout.decode("utf-8").strip().splitlines()[-1])
    address, http = found["scheduler"]
    assert address.startswith("tcp://127.0.0.1:")
    hosts = {host for host, _ in http} | {host for sockets in found["workers"].values()
                                          for host, _ in sockets}
    assert hosts == {"127.0.0.1"}, found
    assert found["status"] == [status]
