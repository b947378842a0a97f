"""Worker processes and one-shot children that run the module or the model.

The module can be imported only once per process, so every test talks to the
module (or to the plain-Python model in ``tests/plain_model/model.py``) through
a child process, a *worker*, started in an installation directory.

Worker
    ``Worker(cwd, impl="native"|"model", env=None, hashseed="0")``; requests
    are evaluated in one persistent namespace holding ``m`` (the module),
    ``re``, ``sys``, ``pickle`` and ``pd``.

    ``w.eval(expr)``   -> value, or raises ``RemoteError`` (``.type``, ``.message``)
    ``w.exec(code)``   -> None,  or raises ``RemoteError``
    ``w.call(expr)``   -> ``("ok", value)`` or ``("err", type_name, message)``
    ``w.run(code)``    -> like ``call`` for statements
    ``w.request(kind, source)`` -> full answer dict (see ``Worker.request``)
    ``w.call_patched(expr, NAME="source" | None, ...)`` -> like ``call``, with
                         module globals rebound (None: deleted) and restored after
    ``with w.rebound(*saved, NAME="source" | None, ...):`` the same for a block
    ``w.restart()``, ``w.close()``

    Objects that live only in the worker (the module's functions, model
    objects) come back as ``RemoteRef(module, qualname)`` instead of being
    imported into the test process.  A worker that dies raises ``WorkerDied``
    with its exit code and the tail of its stderr, and is restarted by the
    next request; a request that takes longer than its timeout kills the
    worker and raises ``WorkerTimeout``.

``WorkerPool``
    one worker per (installation, impl, env), each installation made once per
    distinct content; behind the ``workers`` fixture.

One-shot children
    ``run_child(cwd, code, impl=None, env=None)`` runs ``code`` in a fresh
    process (with ``m`` not imported unless the code does it) and returns a
    ``ChildResult``; ``try_import(cwd, impl="native", ...)`` tries only the
    import and returns the same record (``.ok``, ``.type``, ``.message``,
    ``.traceback``, ``.names``, ``.value``).
"""

from __future__ import annotations

import contextlib
import io
import os
import pickle
import select
import signal
import struct
import subprocess
import sys
import tempfile
import textwrap
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Mapping

import pytest

from support import forkserver
from support.installation import MODULE_NAME, MODEL_DIR, make_installation

REQUEST_TIMEOUT = 120.0
START_TIMEOUT = 120.0
# Windows waits with select on sockets only: there a thread reads a worker's
# answers off its pipe.
PIPES_SELECTABLE = os.name != "nt"


class _PipeReader:
    """Reads a pipe in a thread of its own; ``read(n, timeout)`` gives up to n
    bytes, b"" at the end of the stream, or None when nothing came in time."""

    def __init__(self, stream):
        import queue
        import threading
        self._chunks: queue.Queue = queue.Queue()
        self._pending = b""
        self._ended = False
        self._thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self._thread.start()

    def _pump(self, stream) -> None:
        try:
            while True:
                chunk = stream.read1(65536) if hasattr(stream, "read1") else stream.read(65536)
                self._chunks.put(chunk)
                if not chunk:
                    return
        except (OSError, ValueError):
            self._chunks.put(b"")

    def read(self, n: int, timeout: float) -> bytes | None:
        import queue
        if not self._pending and not self._ended:
            try:
                chunk = self._chunks.get(timeout=timeout)
            except queue.Empty:
                return None
            if not chunk:
                self._ended = True
            self._pending = chunk
        out, self._pending = self._pending[:n], self._pending[n:]
        return out


# --------------------------------------------------------------------------
# Child process code

# The programs the children run (support/children/programs.py), each loaded by
# its path and called with the folder of the model.
PROGRAMS = Path(__file__).resolve().parent / "children" / "programs.py"


def _child_source(program: str) -> str:
    return ("import importlib.util as _u\n"
            f"_s = _u.spec_from_file_location('uq_child_programs', {str(PROGRAMS)!r})\n"
            "_c = _u.module_from_spec(_s)\n"
            "_s.loader.exec_module(_c)\n"
            f"_c.{program}({str(MODEL_DIR)!r})\n")


def child_env(env: Mapping[str, str | None] | None, hashseed: str | None,
              impl: str = "native") -> dict:
    """The environment of a child: this process's, with the hash seed and
    ``env`` on top.  A model child then goes without the variables that
    $UQ_NATIVE_ONLY_ENV names (the sanitizer suite names its runtime there:
    the model is plain Python, and under the preloaded runtime, every object
    allocated through its malloc, it only runs slower)."""
    full = dict(os.environ)
    full.pop("PYTHONSTARTUP", None)
    if hashseed is not None:
        full["PYTHONHASHSEED"] = str(hashseed)
    for key, value in (env or {}).items():
        if value is None:
            full.pop(key, None)
        else:
            full[key] = value
    if impl == "model":
        for key in full.get("UQ_NATIVE_ONLY_ENV", "").split():
            full.pop(key, None)
    return full


# --------------------------------------------------------------------------
# Results coming back from children


@dataclass(frozen=True)
class RemoteRef:
    """Stands for an object pickled by reference to a module that exists only
    in the worker (the module under test or the model)."""

    module: str
    name: str

    def __call__(self, *args, **kwargs):  # an object rebuilt by a call
        return RemoteRef(self.module, self.name + "()")


_WORKER_ONLY_MODULES = (MODULE_NAME, "model", "pkg")


class _Unpickler(pickle.Unpickler):
    def find_class(self, module, name):
        if module.split(".")[0] in _WORKER_ONLY_MODULES:
            return RemoteRef(module, name)
        return super().find_class(module, name)


def _loads(data: bytes):
    return _Unpickler(io.BytesIO(data)).load()


class RemoteError(Exception):
    """An exception raised in the worker by a request."""

    def __init__(self, answer: dict):
        self.answer = answer
        self.type = answer["type"]
        self.message = answer["message"]
        self.traceback = answer.get("traceback", "")
        super().__init__(f"{self.type}: {self.message}\n{self.traceback}")

    @property
    def names(self) -> list[str]:
        return [name for _, name, _ in self.answer.get("entries", [])]


class WorkerDied(Exception):
    pass


class WorkerTimeout(Exception):
    pass


class WorkerImportError(Exception):
    def __init__(self, answer: dict, what: str):
        self.answer = answer
        self.type = answer.get("type")
        self.message = answer.get("message")
        super().__init__(f"{what}: import failed: {self.type}: {self.message}\n"
                         f"{answer.get('traceback', '')}")


def _signal_name(code: int) -> str:
    if code is not None and code < 0:
        try:
            return f" ({signal.Signals(-code).name})"
        except ValueError:
            pass
    return ""


# --------------------------------------------------------------------------
# Worker


class Worker:
    def __init__(self, cwd, impl: str = "native", env=None, hashseed: str | None = "0",
                 timeout: float = REQUEST_TIMEOUT):
        if impl not in ("native", "model"):
            raise ValueError(f"impl must be 'native' or 'model', not {impl!r}")
        self.cwd = Path(cwd)
        self.impl = impl
        self.env = dict(env or {})
        self.hashseed = hashseed
        self.timeout = timeout
        self._proc: subprocess.Popen | None = None
        self._reader: _PipeReader | None = None
        self._stderr = None
        self._rebound_depth = 0
        self._start()

    def __repr__(self) -> str:
        return f"Worker({self.impl}, cwd={str(self.cwd)!r})"

    # -- process handling --------------------------------------------------
    def _start(self) -> None:
        if self._stderr is not None:  # left by a worker killed after a timeout
            self._stderr.close()
        self._stderr = tempfile.TemporaryFile()
        # A worker imports pandas before anything else, so forking it from the
        # server that has done so changes nothing it could see.
        self._proc = forkserver.spawn(
            _child_source("worker"), [self.impl], cwd=self.cwd,
            env=child_env(self.env, self.hashseed, self.impl), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=self._stderr)
        self._reader = None if PIPES_SELECTABLE else _PipeReader(self._proc.stdout)
        answer = self._receive(START_TIMEOUT, "start-up")
        if answer["status"] != "ok":
            self._kill()
            raise WorkerImportError(answer, repr(self))

    def _stderr_tail(self, limit: int = 4000) -> str:
        if self._stderr is None:
            return ""
        try:
            self._stderr.flush()
            self._stderr.seek(0)
            text = self._stderr.read().decode("utf-8", "replace")
            self._stderr.seek(0, 2)
        except (OSError, ValueError):
            return ""
        return text[-limit:]

    def _kill(self) -> None:
        proc = self._proc
        if proc is not None and proc.poll() is None:
            proc.kill()
            # Waited for, so that its status (a forked child's: a socket) is
            # taken here and not closed by the collector during a later test;
            # on a loaded machine a killed interpreter may take seconds to go.
            try:
                proc.wait(60)
            except subprocess.TimeoutExpired:
                pass
        if proc is not None:
            for stream in (proc.stdin, proc.stdout):
                try:
                    stream.close()
                except Exception:
                    pass

    def _died(self, what: str) -> WorkerDied:
        proc = self._proc
        try:
            code = proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            code = proc.wait(10)
        tail = self._stderr_tail()
        self._kill()
        self._proc = None
        return WorkerDied(f"{self!r} died with exit code {code}{_signal_name(code)} "
                          f"during {what}\n--- stderr tail ---\n{tail}")

    def _read_exact(self, n: int, deadline: float, what: str, timeout: float) -> bytes:
        import time
        fd = self._proc.stdout.fileno()
        buf = bytearray()
        while len(buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                self._kill()
                self._proc = None
                raise WorkerTimeout(f"{self!r} did not answer {what} within "
                                    f"{timeout:g} s; killed\n{self._stderr_tail()}")
            if self._reader is not None:
                chunk = self._reader.read(n - len(buf), min(left, 1.0))
                if chunk is None:
                    continue
            else:
                ready, _, _ = select.select([fd], [], [], min(left, 1.0))
                if not ready:
                    continue
                chunk = os.read(fd, n - len(buf))
            if not chunk:
                raise self._died(what)
            buf += chunk
        return bytes(buf)

    def _receive(self, timeout: float, what: str) -> dict:
        import time
        deadline = time.monotonic() + timeout
        (n,) = struct.unpack("<Q", self._read_exact(8, deadline, what, timeout))
        return _loads(self._read_exact(n, deadline, what, timeout))

    def restart(self) -> None:
        self.close()
        self._start()

    def close(self) -> None:
        if self._proc is not None:
            try:
                self._proc.stdin.close()
            except Exception:
                pass
            try:
                self._proc.wait(5)
            except subprocess.TimeoutExpired:
                pass
            self._kill()
            self._proc = None
        if self._stderr is not None:
            self._stderr.close()
            self._stderr = None

    @property
    def alive(self) -> bool:
        return self._proc is not None and self._proc.poll() is None

    @property
    def pid(self) -> int | None:
        return self._proc.pid if self._proc is not None else None

    # -- requests ----------------------------------------------------------
    def request(self, kind: str, source: str, timeout: float | None = None) -> dict:
        """Send one request (``kind`` "eval" or "exec") and return the answer
        dict: ``status`` "ok" with ``value``, or "err" with ``type``,
        ``qualtype``, ``message``, ``args``, ``entries`` (filename, function
        name, line of each traceback entry) and ``traceback`` (text), or
        "unpicklable" with the value's ``repr``."""
        if not self.alive:
            if self._proc is not None:
                raise self._died("an earlier request")
            self._start()
        what = f"{kind} {source[:200]!r}"
        data = pickle.dumps((kind, textwrap.dedent(source)), protocol=4)
        try:
            self._proc.stdin.write(struct.pack("<Q", len(data)) + data)
            self._proc.stdin.flush()
        except (BrokenPipeError, OSError):
            raise self._died(what) from None
        return self._receive(timeout or self.timeout, what)

    def _value(self, answer: dict):
        if answer["status"] == "ok":
            return answer["value"]
        if answer["status"] == "unpicklable":
            raise TypeError(f"worker value cannot be pickled: {answer['repr']} ({answer['error']})")
        raise RemoteError(answer)

    def eval(self, expr: str, timeout: float | None = None):
        return self._value(self.request("eval", expr, timeout))

    def exec(self, code: str, timeout: float | None = None) -> None:
        self._value(self.request("exec", code, timeout))

    @staticmethod
    def _short(answer: dict):
        if answer["status"] == "ok":
            return ("ok", answer["value"])
        if answer["status"] == "unpicklable":
            raise TypeError(f"worker value cannot be pickled: {answer['repr']}")
        return ("err", answer["type"], answer["message"])

    def call(self, expr: str, timeout: float | None = None):
        return self._short(self.request("eval", expr, timeout))

    def run(self, code: str, timeout: float | None = None):
        return self._short(self.request("exec", code, timeout))

    @contextlib.contextmanager
    def rebound(self, *saved: str, **patches: str | None):
        """Module globals rebound for the body of a ``with`` statement and put
        back afterwards, whatever happens (a global that did not exist is
        deleted again).  Each keyword names a global and gives the source of
        its new value, evaluated in the worker namespace, or None to delete
        it; the names in ``saved`` are only put back, for a body that rebinds
        them itself."""
        names = list(dict.fromkeys([*saved, *patches]))
        self._rebound_depth += 1
        slot = f"_uq_rebound_{self._rebound_depth}"
        self.exec("_uq_absent = globals().setdefault('_uq_absent', object())\n"
                  f"{slot} = {{k: vars(m).get(k, _uq_absent) for k in {names!r}}}")
        try:
            lines = [f"vars(m).pop({name!r}, None)" if source is None
                     else f"vars(m)[{name!r}] = ({source})" for name, source in patches.items()]
            if lines:
                self.exec("\n".join(lines))
            yield self
        finally:
            self._rebound_depth -= 1
            if self.alive:
                self.exec(f"for _uq_k, _uq_v in globals().pop({slot!r}, {{}}).items():\n"
                          "    if _uq_v is _uq_absent:\n"
                          "        vars(m).pop(_uq_k, None)\n"
                          "    else:\n"
                          "        vars(m)[_uq_k] = _uq_v")

    def request_patched(self, expr: str, patches: Mapping[str, str | None]) -> dict:
        """Evaluate ``expr`` with module globals rebound as ``rebound`` does
        and return the answer dict of ``request`` (that of the failing
        rebinding if a new value cannot be made)."""
        try:
            with self.rebound(**patches):
                return self.request("eval", expr)
        except RemoteError as exc:
            return exc.answer

    def call_patched(self, expr: str, **patches: str | None):
        """``call`` with globals temporarily rebound (see ``request_patched``)."""
        return self._short(self.request_patched(expr, patches))


# --------------------------------------------------------------------------
# One-shot children


@dataclass
class ChildResult:
    status: str
    value: Any = None
    type: str | None = None
    qualtype: str | None = None
    message: str | None = None
    args: tuple = ()
    entries: list = field(default_factory=list)
    traceback: str = ""
    returncode: int | None = None
    stderr: str = ""

    @property
    def ok(self) -> bool:
        return self.status == "ok"

    @property
    def names(self) -> list[str]:
        return [name for _, name, _ in self.entries]


def run_child(cwd, code: str, impl: str = "native", env=None, hashseed: str | None = "0",
              timeout: float = REQUEST_TIMEOUT, fork: bool = True) -> ChildResult:
    """Run ``code`` in a new interpreter in ``cwd``.  The code may call
    ``import_module()`` to import the module the worker way (native: with
    $UQ_MODULE_DIR first on sys.path; model: tests/plain_model/model.py) and
    may bind ``result`` to a picklable value that is returned.  An exception
    that leaves the code is returned as a failed ``ChildResult``.  A crashing
    or hanging child fails the test with its exit code and stderr.  The
    interpreter is forked from one that has imported pandas (see
    support.forkserver) unless ``fork`` is false: code that must run before
    pandas is imported asks for a fresh one."""
    fd, out_path = tempfile.mkstemp(prefix="uq-child-", suffix=".pickle")
    os.close(fd)
    try:
        try:
            proc = forkserver.run(
                _child_source("once"), [out_path, impl, textwrap.dedent(code)],
                cwd=cwd, env=child_env(env, hashseed, impl), timeout=timeout, fork=fork)
        except subprocess.TimeoutExpired as exc:
            pytest.fail(f"child in {cwd} did not finish within {timeout:.0f} s\n"
                        f"{(exc.stderr or b'').decode('utf-8', 'replace')[-4000:]}")
        stderr = proc.stderr.decode("utf-8", "replace")
        data = Path(out_path).read_bytes()
        if proc.returncode != 0 or not data:
            pytest.fail(f"child in {cwd} died with exit code {proc.returncode}"
                        f"{_signal_name(proc.returncode)}\n--- stderr ---\n{stderr[-4000:]}")
        answer = _loads(data)
    finally:
        os.unlink(out_path)
    answer.pop("repr", None)
    answer.pop("error", None)
    return ChildResult(returncode=proc.returncode, stderr=stderr, **answer)


def try_import(cwd, impl: str = "native", env=None, before: str = "", after: str = "",
               hashseed: str | None = "0", fork: bool = True) -> ChildResult:
    """Import the module in a fresh interpreter in ``cwd``; ``before`` runs
    first, ``after`` runs with ``m`` bound on success and may set ``result``."""
    code = (textwrap.dedent(before) + "\nm = import_module()\nresult = None\n"
            + textwrap.dedent(after))
    return run_child(cwd, code, impl=impl, env=env, hashseed=hashseed, fork=fork)


# --------------------------------------------------------------------------
# Fixtures


class WorkerPool:
    """One worker per (installation, impl, env); all closed at session end."""

    def __init__(self, tmp_factory):
        self._tmp = tmp_factory
        self._workers: dict = {}
        self._installs: dict = {}

    def worker(self, cwd, impl: str = "native", env=None) -> Worker:
        key = (str(Path(cwd).resolve()), impl, tuple(sorted((env or {}).items())))
        w = self._workers.get(key)
        if w is None:
            w = Worker(cwd, impl, env=env)
            self._workers[key] = w
        return w

    def installation(self, settings=None, table=None) -> Path:
        """An installation with these contents, made once per distinct content."""
        key = (repr(sorted(settings.items())) if isinstance(settings, dict) else repr(settings),
               repr(table))
        path = self._installs.get(key)
        if path is None:
            path = make_installation(self._tmp.mktemp("inst"), settings, table)
            self._installs[key] = path
        return path

    def own_pair(self, installation, role: str, setup: str = "") -> tuple[Worker, Worker]:
        """A native and a model worker of their own on ``installation`` (told
        apart from the shared ones by ``role``), each having run ``setup``: no
        other test's rebinding of a global or key of another type in the
        namespace is in force there."""
        pair = tuple(self.worker(installation, impl, env={"UQ_TEST_OWN_WORKER": role})
                     for impl in ("native", "model"))
        if setup:
            for w in pair:
                w.exec(setup)
        return pair

    def __call__(self, impl: str = "native", settings=None, table=None, env=None) -> Worker:
        return self.worker(self.installation(settings, table), impl, env)

    def close(self) -> None:
        for w in self._workers.values():
            w.close()
        self._workers.clear()


def native_module_path() -> str:
    """File of the native module that native workers import (found without
    importing it into the test process)."""
    import importlib.machinery
    mod_dir = os.environ.get("UQ_MODULE_DIR")
    search = [mod_dir] + sys.path if mod_dir else sys.path
    spec = importlib.machinery.PathFinder.find_spec(MODULE_NAME, search)
    if spec is None or spec.origin is None:
        pytest.fail(f"native module {MODULE_NAME} not found (UQ_MODULE_DIR={mod_dir!r})")
    return spec.origin


