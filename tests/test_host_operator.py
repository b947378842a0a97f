"""The example hosts as an operator meets them: unreadable folders and
documents, a full disk, Ctrl-C, the batch's output file, its time limit, and
scheduler addresses that are not a scheduler.  Each failure is one line on
stderr with its documented exit status, never a traceback.
"""

from __future__ import annotations

import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from support.host import REPO, SAMPLE, copy_installation, host_env

HOST = REPO / "examples" / "host.py"
BATCH = REPO / "examples" / "batch.py"
LINUX = sys.platform.startswith("linux")
EXIT_USAGE, EXIT_DOCUMENT, EXIT_INSTALLATION, EXIT_OUTPUT, EXIT_INTERRUPTED = 2, 3, 4, 7, 130
TIMEOUT = 300


def _permission_prefix() -> list[str] | None:
    """A command prefix under which file permissions hold: none needed for a
    user other than root; for root, setpriv without the capabilities that
    override them; None when neither is available."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        return None
    prefix = [setpriv, "--bounding-set", "-dac_override,-dac_read_search"]
    probe = subprocess.run(prefix + ["true"], capture_output=True)
    return prefix if probe.returncode == 0 else None


def run(program: Path, *args, prefix=(), stdout=subprocess.PIPE, **env: str) -> subprocess.CompletedProcess:
    proc = subprocess.run([*prefix, sys.executable, str(program), *map(str, args)],
                          env=host_env(**env), stdin=subprocess.DEVNULL, stdout=stdout,
                          stderr=subprocess.PIPE, timeout=TIMEOUT)
    proc.err = proc.stderr.decode("utf-8", "replace").replace("\r\n", "\n")
    return proc


def one_line(proc, status: int, *fragments: str) -> str:
    assert proc.returncode == status, (proc.returncode, proc.err)
    assert "Traceback" not in proc.err, proc.err
    lines = [line for line in proc.err.strip().splitlines()
             if not line.startswith(("note: ", "summary: "))]
    assert len(lines) == 1 and lines[0].startswith("error: "), proc.err
    for fragment in fragments:
        assert fragment in lines[0], (fragment, lines[0])
    return lines[0]


@pytest.fixture
def inst(tmp_path):
    return copy_installation(tmp_path / "inst")


# --------------------------------------------------------------------------
# Permissions, a full disk, Ctrl-C


@pytest.mark.skipif(os.name != "posix", reason="POSIX permission bits")
def test_what_may_not_be_read_is_one_line(tmp_path, inst):
    prefix = _permission_prefix()
    if prefix is None:
        pytest.skip("running as root without setpriv: permissions do not hold")
    closed, unsearchable = tmp_path / "closed", tmp_path / "unsearchable"
    unlisted = tmp_path / "unlisted"  # may be searched, not listed: all the module needs
    for folder in (closed, unsearchable, unlisted):
        shutil.copytree(inst, folder, symlinks=True)
    made = run(HOST, SAMPLE, unlisted)  # the table's link is made while it may be written
    assert made.returncode == 0, made.err
    (tmp_path / "docs").mkdir()
    unreadable = tmp_path / "docs" / "unreadable.json"
    shutil.copyfile(SAMPLE, unreadable)
    hidden_dir = tmp_path / "hidden"
    hidden_dir.mkdir()
    shutil.copyfile(SAMPLE, hidden_dir / "doc.json")
    os.chmod(closed, 0o000)
    os.chmod(unsearchable, 0o644)
    os.chmod(unreadable, 0o000)
    os.chmod(hidden_dir, 0o644)
    os.chmod(unlisted, 0o711)
    try:
        works = run(HOST, SAMPLE, unlisted, prefix=prefix)
        assert works.returncode == 0 and "Traceback" not in works.err, works.err
        for folder in (closed, unsearchable):
            one_line(run(HOST, SAMPLE, folder, prefix=prefix), EXIT_INSTALLATION,
                     f"installation {folder}: cannot be entered")
            one_line(run(BATCH, folder, SAMPLE, "--workers", "1", prefix=prefix),
                     EXIT_INSTALLATION, f"installation {folder}: cannot be entered")
        one_line(run(HOST, unreadable, inst, prefix=prefix), EXIT_DOCUMENT,
                 f"document {unreadable}: cannot be read (Permission denied)")
        one_line(run(HOST, hidden_dir / "doc.json", inst, prefix=prefix), EXIT_DOCUMENT,
                 "cannot be reached (Permission denied)")
        batch = run(BATCH, inst, unreadable, "--workers", "1", prefix=prefix)
        one_line(batch, 1, f"document {unreadable}: cannot be read")
        one_line(run(BATCH, inst, hidden_dir, "--workers", "1", prefix=prefix), EXIT_USAGE,
                 "cannot read", "Permission denied")
    finally:
        for path in (closed, unsearchable, unreadable, hidden_dir, unlisted):
            os.chmod(path, 0o755)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("program, args, status", [
    (HOST, ("{doc}", "{inst}"), EXIT_OUTPUT), (HOST, ("{doc}", "{inst}", "--json"), EXIT_OUTPUT),
    (HOST, ("--help",), EXIT_OUTPUT), (BATCH, ("{inst}", "{doc}", "--workers", "1"), EXIT_OUTPUT),
    (BATCH, ("--version",), EXIT_OUTPUT), ("-m", ("{new}",), 1), ("-m", ("--help",), 1),
], ids=["host-tables", "host-json", "host-help", "batch", "batch-version", "maker", "maker-help"])
def test_a_full_disk_on_stdout_is_one_line(inst, program, args, status):
    args = [a.format(doc=SAMPLE, inst=inst, new=inst.parent / "new") for a in args]
    if program == "-m":
        program, args = "-m", ["utils_quenlark_v3_3_installation", *args]
    with open("/dev/full", "wb") as full:
        proc = run(program, *args, stdout=full)
    one_line(proc, status, "cannot write the output: No space left on device")


def test_a_closed_pipe_is_one_line(inst):
    proc = subprocess.Popen([sys.executable, str(HOST), str(SAMPLE), str(inst)], env=host_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    proc.stdout.close()  # the reader has gone
    with proc.stderr:
        err = proc.stderr.read().decode("utf-8", "replace")
    proc.wait(TIMEOUT)
    assert proc.returncode == EXIT_OUTPUT and "Traceback" not in err, err
    assert [line for line in err.strip().splitlines() if not line.startswith("note: ")] == \
        ["error: cannot write the output: Broken pipe"]


# A document whose output is far beyond a pipe's 64 KB: a write into a pipe
# whose reader goes away midway writes part and returns its count.
LARGE_LINES = 3000
LARGE_OUTPUTS = [
    pytest.param(HOST, ("{doc}", "{inst}", "--json"), id="host-json"),
    pytest.param(HOST, ("{doc}", "{inst}"), id="host-tables"),
    pytest.param(BATCH, ("{inst}", "{doc}", "--workers", "1", "--json"), id="batch-json"),
]


def _large_args(tmp_path: Path, inst: Path, args) -> list[str]:
    doc = long_log(tmp_path / "large.json", LARGE_LINES)
    return [a.format(doc=doc, inst=inst) for a in args]


@pytest.mark.parametrize("program, args", LARGE_OUTPUTS)
def test_a_reader_that_leaves_midway_is_one_line(tmp_path, inst, program, args):
    """As `HOST DOC INST --json | head -c 100`: the reader takes a little of
    the output and closes the pipe while the host writes the rest."""
    proc = subprocess.Popen([sys.executable, str(program), *_large_args(tmp_path, inst, args)],
                            env=host_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    head = os.read(proc.stdout.fileno(), 100)
    proc.stdout.close()
    with proc.stderr:
        err = proc.stderr.read().decode("utf-8", "replace")
    proc.wait(TIMEOUT)
    assert head
    assert proc.returncode == EXIT_OUTPUT and "Traceback" not in err, (proc.returncode, err)
    assert [line for line in err.strip().splitlines()
            if not line.startswith(("note: ", "summary: "))] == \
        ["error: cannot write the output: Broken pipe"]


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("program, args", LARGE_OUTPUTS)
def test_a_large_output_on_a_full_disk_is_one_line(tmp_path, inst, program, args):
    with open("/dev/full", "wb") as full:
        proc = run(program, *_large_args(tmp_path, inst, args), stdout=full)
    one_line(proc, EXIT_OUTPUT, "cannot write the output: No space left on device")


def long_log(path: Path, lines: int) -> Path:
    path.write_text(json.dumps({"header_text": "", "lines": [
        {"line_num": i, "bbox": [80, 30 * i, 900, 30 * i + 28],
         "text": f"{i} 85.105.{i % 250}.{i // 250 + 1} {40000 + i}"}
        for i in range(1, lines + 1)]}), encoding="utf-8")
    return path


@pytest.mark.skipif(os.name != "posix", reason="SIGINT as a console sends it")
def test_ctrl_c_in_the_host_is_one_line_and_130(tmp_path, inst):
    doc = long_log(tmp_path / "long.json", 200_000)
    # SIGINT at its default in the host, as a console's Ctrl-C finds it, also where
    # the suite itself runs with it ignored (started in the background by a shell).
    proc = subprocess.Popen([sys.executable, str(HOST), str(doc), str(inst)], env=host_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    time.sleep(1.5)
    proc.send_signal(signal.SIGINT)
    err = proc.communicate(timeout=TIMEOUT)[1].decode("utf-8", "replace")
    proc.stderr.close()
    assert proc.returncode == EXIT_INTERRUPTED, err
    assert [line for line in err.splitlines() if not line.startswith(("note: ", "progress: "))] \
        == ["error: interrupted"]


# --------------------------------------------------------------------------
# The batch's output file


def docs_folder(tmp_path: Path, count: int) -> Path:
    folder = tmp_path / "docs"
    folder.mkdir()
    for k in range(count):
        shutil.copyfile(SAMPLE, folder / f"doc_{k:02d}.json")
    return folder


@pytest.mark.parametrize("as_json", [True, False], ids=["json", "text"])
def test_resume_runs_only_what_the_output_lacks(tmp_path, inst, as_json):
    docs = docs_folder(tmp_path, 6)
    out = tmp_path / "out.txt"
    flags = ["--json"] if as_json else []
    first = run(BATCH, inst, docs, "--workers", "2", "--output", out, *flags)
    assert first.returncode == 0 and first.stdout == b"", first.err
    lines = out.read_text(encoding="utf-8").splitlines()
    assert len(lines) == 6
    # A crash left the last line cut short and one document out; one failed.
    kept = lines[:3] + [lines[4][:40]]
    if as_json:
        kept.insert(0, json.dumps({"document": str(docs / "doc_05.json"), "error": "x"}))
    out.write_text("\n".join(kept), encoding="utf-8")
    again = run(BATCH, inst, docs, "--workers", "2", "--output", out, "--resume", *flags)
    assert again.returncode == 0, again.err
    assert "note: 3 documents have their result in" in again.err
    assert again.err.count("\nsummary: 3 documents (0 failed)") + \
        again.err.startswith("summary: 3 documents") == 1, again.err
    final = out.read_text(encoding="utf-8").splitlines()
    assert sorted(final) == sorted(lines)  # each document once, whole
    done = run(BATCH, inst, docs, "--workers", "2", "--output", out, "--resume", *flags)
    assert done.returncode == 0 and "nothing left to do" in done.err
    assert out.read_text(encoding="utf-8").splitlines() == final


@pytest.mark.parametrize("as_json", [True, False], ids=["json", "text"])
def test_resume_keeps_a_document_listed_twice_twice(tmp_path, inst, as_json):
    docs = docs_folder(tmp_path, 2)
    listing = tmp_path / "list.txt"
    listing.write_text("\n".join(str(docs / name) for name in
                                 ("doc_00.json", "doc_01.json", "doc_00.json")) + "\n",
                       encoding="utf-8")
    out = tmp_path / "out.txt"
    flags = ["--json"] if as_json else []
    first = run(BATCH, inst, "--list", listing, "--workers", "2", "--output", out, *flags)
    assert first.returncode == 0, first.err
    full = out.read_bytes()
    assert len(full.splitlines()) == 3
    done = run(BATCH, inst, "--list", listing, "--workers", "2", "--output", out, "--resume",
               *flags)
    assert done.returncode == 0 and "nothing left to do" in done.err, done.err
    assert out.read_bytes() == full
    # One of the two lines of the document lost: that listing runs again.
    lines = full.splitlines(keepends=True)
    out.write_bytes(b"".join(lines[:2]))
    again = run(BATCH, inst, "--list", listing, "--workers", "2", "--output", out, "--resume",
                *flags)
    assert again.returncode == 0, again.err
    assert "note: 2 documents have their result in" in again.err, again.err
    assert sorted(out.read_bytes().splitlines()) == sorted(full.splitlines())


@pytest.mark.skipif(os.name != "posix", reason="the lock is taken on POSIX")
def test_a_second_run_into_the_same_output_stops_at_once(tmp_path, inst):
    docs = docs_folder(tmp_path, 2)
    out = tmp_path / "out.jsonl"
    holder = subprocess.Popen([sys.executable, "-c", (
        "import fcntl, os, sys, time\n"
        f"fd = os.open({str(out)!r}, os.O_RDWR | os.O_CREAT)\n"
        "fcntl.flock(fd, fcntl.LOCK_EX)\nprint('locked', flush=True)\nsys.stdin.read()\n")],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"locked\n"
        # ResourceWarning shown (as a debug interpreter shows it by default): the
        # run that gives way leaves no file of its own open.
        proc = run(BATCH, inst, docs, "--workers", "1", "--output", out, "--json",
                   PYTHONWARNINGS="always::ResourceWarning")
        one_line(proc, EXIT_OUTPUT, f"the output {out} is being written by another run")
    finally:
        holder.stdin.close()
        holder.stdout.close()
        holder.wait(TIMEOUT)
    assert out.read_bytes() == b""


def test_a_document_over_the_time_limit_fails_and_the_run_goes_on(tmp_path, inst):
    docs = docs_folder(tmp_path, 2)
    long_log(docs / "doc_01_long.json", 150_000)
    proc = run(BATCH, inst, docs, "--workers", "2", "--json", "--time-limit", "0.5")
    assert proc.returncode == 1, proc.err
    results = [json.loads(line) for line in proc.stdout.decode("utf-8").splitlines()]
    assert [Path(r["document"]).name for r in results] == \
        ["doc_00.json", "doc_01.json", "doc_01_long.json"]
    assert results[2]["error"] == "took longer than the time limit of 0.5 s (--time-limit)"
    assert "error" not in results[0] and "error" not in results[1]


# --------------------------------------------------------------------------
# Scheduler addresses


@pytest.fixture
def http_port():
    server = http.server.HTTPServer(("127.0.0.1", 0), http.server.BaseHTTPRequestHandler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server.server_address[1]
    server.shutdown()
    server.server_close()


def _closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_an_address_that_is_no_scheduler_is_named_within_seconds(inst, http_port):
    pytest.importorskip("distributed")
    for address, fragment in [(f"tcp://127.0.0.1:{http_port}", "an HTTP server answers there"),
                              (f"tcp://127.0.0.1:{_closed_port()}", "nothing listens there")]:
        started = time.monotonic()
        proc = run(BATCH, inst, SAMPLE, "--scheduler", address)
        one_line(proc, 6, f"cannot use the Dask scheduler {address}: ", fragment)
        assert time.monotonic() - started < 30


# --------------------------------------------------------------------------
# --version and --help


@pytest.mark.parametrize("command", [
    [str(HOST)], [str(BATCH)], ["-m", "utils_quenlark_v3_3_installation"]],
    ids=["host", "batch", "maker"])
def test_version_and_help(command):
    from importlib import metadata
    version = subprocess.run([sys.executable, *command, "--version"], env=host_env(),
                             capture_output=True, text=True, timeout=TIMEOUT)
    assert version.returncode == 0, version.stderr
    assert version.stdout.strip().endswith(" " + metadata.version("utils_quenlark_v3_3"))
    helped = subprocess.run([sys.executable, *command, "--help"], env=host_env(),
                            capture_output=True, text=True, timeout=TIMEOUT)
    assert helped.returncode == 0 and "Exit status: 0" in helped.stdout, helped.stdout


@pytest.mark.parametrize("counts, written, error", [
    ([3, 1, 100], b"abcdefghij", None),   # short counts: the rest goes on
    ([10], b"abcdefghij", None),
    ([4, 0], b"abcd", "a write took none of the bytes left"),
    ([4, None], b"abcd", "a write took none of the bytes left"),  # a file that would block
], ids=["short-counts", "whole", "nothing-taken", "would-block"])
def test_a_write_is_checked_whole(counts, written, error):
    from utils_quenlark_v3_3_installation.cli import write_whole
    taken = bytearray()
    answers = iter(counts)

    def write(view):
        count = next(answers)
        if count:
            taken.extend(view[:count])
            return min(count, len(view))
        return count

    if error is None:
        write_whole(write, b"abcdefghij")
    else:
        with pytest.raises(OSError, match=error):
            write_whole(write, b"abcdefghij")
    assert bytes(taken) == written
