"""Child interpreters forked from one that has already imported pandas.

Every worker and one-shot child of the suite is a new ``python -c`` that
imports pandas (through the module or the model) before it does anything the
test is about, and that import costs about a second of CPU: several hundred
times per suite, most of a small machine's run.  A fork server is one such
interpreter, started once per test process with exactly the environment that
the children would get, that has imported pandas and read a CSV with it; a
child forked from it then starts where a fresh interpreter would be once its
first ``import pandas`` returned.

A child is forked only from a server started with the child's environment,
variable for variable (so the hash seed, PYTHONMALLOC, preloaded sanitizers
and the like are the same; only pytest's name of the running test differs,
and the child gets its own), and only by callers that ask for it: code that depends on
pandas not being imported yet (a fake pandas on sys.path, an import hook, a
failing allocation inside its import) starts a fresh interpreter instead.
Where fork or descriptor passing is missing, every child is a fresh one.
One thing a forked child does not share with a fresh one: the objects it got
from the server are frozen (``gc.freeze()``), left out of its collections;
walking them costs a forked child about 0.2 s of CPU at its exit alone.

``spawn(argv_after_c, cwd, env, stdin=, stdout=, stderr=)`` returns a
subprocess.Popen or a ``ForkedChild`` with the part of its interface that the
harness uses (``pid``, ``stdin``, ``stdout``, ``poll``, ``wait``, ``kill``,
``returncode``).  ``UQ_FORK_SERVER=0`` turns forking off.
"""

from __future__ import annotations

import atexit
import os
import pickle
import socket
import struct
import subprocess
import sys
import threading
from typing import IO, Any

_SERVER_MAIN = r'''
import os, sys, socket, signal, select, struct, pickle, io, gc
import faulthandler, traceback, types, builtins
import re, typing, configparser
import pandas
pandas.read_csv(io.StringIO("a;b\nc;d\n"), encoding="utf-8", delimiter=";")

control = socket.socket(fileno=int(sys.argv[1]))
wake_r, wake_w = os.pipe()
os.set_blocking(wake_w, False)
signal.set_wakeup_fd(wake_w)
signal.signal(signal.SIGCHLD, lambda *_: None)
status = {}


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def reap():
    while True:
        try:
            pid, code = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return
        sock = status.pop(pid, None)
        if sock is not None:
            try:
                sock.sendall(struct.pack("<q", os.waitstatus_to_exitcode(code)))
            except OSError:
                pass
            sock.close()


def become_child(request, fds, sock):
    # Undo what only the server needed, then take the child's descriptors,
    # directory and command line and run its code as __main__ would run.
    signal.set_wakeup_fd(-1)
    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    for other in status.values():
        other.close()
    control.close()
    sock.close()
    os.close(wake_r)
    os.close(wake_w)
    for target, fd in enumerate(fds):
        os.dup2(fd, target)
    for fd in set(fds):
        if fd > 2:
            os.close(fd)
    os.chdir(request["cwd"])
    os.environ.clear()
    os.environ.update(request["env"])
    sys.argv = ["-c", *request["args"]]
    main = types.ModuleType("__main__")
    main.__builtins__ = builtins
    sys.modules["__main__"] = main
    code = compile(request["source"], "<string>", "exec")
    # What the child got from the server (pandas, numpy and the rest) outlives
    # it: its collections, the full ones and the one at exit, leave those
    # objects out instead of walking (and so copying) all of them.
    gc.freeze()
    raise _Run(code, main.__dict__)


class _Run(BaseException):
    pass


def serve():
    while True:
        ready, _, _ = select.select([control, wake_r], [], [])
        if wake_r in ready:
            try:
                os.read(wake_r, 4096)
            except BlockingIOError:
                pass
            reap()
        if control not in ready:
            continue
        try:
            _, fds, _, _ = socket.recv_fds(control, 1, 4)
        except OSError:
            return
        if not fds:
            return  # the test process closed its end
        sock = socket.socket(fileno=fds[0])
        try:
            (size,) = struct.unpack("<Q", read_exact(sock, 8))
            request = pickle.loads(read_exact(sock, size))
        except (EOFError, OSError):
            sock.close()
            for fd in fds[1:]:
                os.close(fd)
            continue
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            become_child(request, fds[1:], sock)
        for fd in fds[1:]:
            os.close(fd)
        status[pid] = sock
        sock.sendall(struct.pack("<q", pid))
        reap()


try:
    serve()
except _Run as run:
    child = run.args
else:
    child = None
if child is not None:
    # The child: the server's frames are gone and no exception is being
    # handled any more (one raised by the code has no context from here); the
    # code runs at the top level and the interpreter ends as any ``python -c``.
    del serve, become_child, reap, read_exact, status
    exec(child[0], child[1])
'''


class ForkedChild:
    """A child of the fork server, as far as the harness uses Popen."""

    def __init__(self, pid: int, status: socket.socket, stdin: IO[bytes] | None,
                 stdout: IO[bytes] | None):
        self.pid = pid
        self.stdin = stdin
        self.stdout = stdout
        self.returncode: int | None = None
        self._status = status
        self._lock = threading.Lock()

    def _collect(self, timeout: float | None) -> int | None:
        with self._lock:
            if self.returncode is not None:
                return self.returncode
            self._status.settimeout(timeout)
            try:
                data = b""
                while len(data) < 8:
                    chunk = self._status.recv(8 - len(data))
                    if not chunk:
                        # The server went away before the child ended: no
                        # status can come, so the child counts as killed.
                        data = struct.pack("<q", -9)
                        break
                    data += chunk
            except (socket.timeout, BlockingIOError):
                return None
            (self.returncode,) = struct.unpack("<q", data)
            self._status.close()
            return self.returncode

    def poll(self) -> int | None:
        return self._collect(0.0)

    def wait(self, timeout: float | None = None) -> int:
        code = self._collect(timeout)
        if code is None:
            raise subprocess.TimeoutExpired(["<forked child>"], timeout)
        return code

    def send_signal(self, sig: int) -> None:
        # The server reaps a child as soon as it ends, and the kernel may then
        # give its pid to another process: a child whose status has come is
        # never signalled (the status is sent right after the reaping).
        if self.poll() is None:
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass

    def kill(self) -> None:
        import signal
        self.send_signal(signal.SIGKILL)

    def terminate(self) -> None:
        import signal
        self.send_signal(signal.SIGTERM)


class _Server:
    def __init__(self, env: dict[str, str]):
        self.env = env
        self._control, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        self._lock = threading.Lock()
        self._proc = subprocess.Popen(
            [sys.executable, "-c", _SERVER_MAIN, str(theirs.fileno())],
            env=env, stdin=subprocess.DEVNULL, pass_fds=[theirs.fileno()], cwd="/")
        theirs.close()

    def alive(self) -> bool:
        return self._proc.poll() is None

    def spawn(self, source: str, args: list[str], cwd: str, env: dict[str, str],
              stdio: list[int]) -> ForkedChild:
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            data = pickle.dumps({"source": source, "args": args, "cwd": cwd, "env": env},
                                protocol=4)
            with self._lock:
                socket.send_fds(self._control, [b"x"], [theirs.fileno(), *stdio])
            ours.sendall(struct.pack("<Q", len(data)) + data)
            (pid,) = struct.unpack("<q", _read_exact(ours, 8))
        except BaseException:
            ours.close()
            raise
        finally:
            theirs.close()
        return ForkedChild(pid, ours, None, None)

    def close(self) -> None:
        self._control.close()
        try:
            self._proc.wait(10)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()


def _read_exact(sock: socket.socket, n: int) -> bytes:
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("the fork server ended")
        data += chunk
    return data


_servers: dict[tuple, _Server] = {}
_servers_lock = threading.Lock()


def _enabled() -> bool:
    return (os.environ.get("UQ_FORK_SERVER", "1") != "0" and hasattr(os, "fork")
            and hasattr(socket, "send_fds"))


# Read by nothing before the child's code runs, and different at every test
# (pytest names the running test there): the child gets its own value, and a
# server serves every value.
_SET_IN_THE_CHILD = frozenset({"PYTEST_CURRENT_TEST"})


def _server_for(env: dict[str, str]) -> _Server:
    key = tuple(sorted((k, v) for k, v in env.items() if k not in _SET_IN_THE_CHILD))
    with _servers_lock:
        server = _servers.get(key)
        if server is not None and not server.alive():
            server = None
        if server is None:
            server = _servers[key] = _Server(env)
        return server


@atexit.register
def _close_servers() -> None:
    with _servers_lock:
        for server in _servers.values():
            server.close()
        _servers.clear()


def _fd(spec: Any, mode: str, opened: list) -> int:
    if spec is subprocess.DEVNULL:
        fd = os.open(os.devnull, os.O_RDONLY if mode == "r" else os.O_WRONLY)
        opened.append(fd)
        return fd
    return spec.fileno() if hasattr(spec, "fileno") else int(spec)


def spawn(source: str, args: list[str], *, cwd, env: dict[str, str], stdin=subprocess.DEVNULL,
          stdout, stderr, fork: bool = True):
    """``python -c source *args`` in ``cwd`` with ``env``: forked from the
    server for this environment when ``fork`` allows it, else a fresh
    interpreter (subprocess.Popen).  stdin/stdout may be subprocess.PIPE."""
    if not (fork and _enabled()):
        return subprocess.Popen([sys.executable, "-c", source, *args], cwd=str(cwd), env=env,
                                stdin=stdin, stdout=stdout, stderr=stderr)
    opened: list[int] = []
    ours: dict[str, IO[bytes]] = {}
    try:
        fds = []
        for name, spec, mode in (("stdin", stdin, "r"), ("stdout", stdout, "w"),
                                 ("stderr", stderr, "w")):
            if spec is subprocess.PIPE:
                r, w = os.pipe()
                child_end, our_end = (r, w) if mode == "r" else (w, r)
                opened.append(child_end)
                ours[name] = os.fdopen(our_end, "wb" if mode == "r" else "rb", buffering=0)
                fds.append(child_end)
            else:
                fds.append(_fd(spec, mode, opened))
        child = _server_for(env).spawn(source, list(args), str(cwd), env, fds)
    except BaseException:
        for f in ours.values():
            f.close()
        raise
    finally:
        for fd in opened:
            os.close(fd)
    child.stdin = ours.get("stdin")
    child.stdout = ours.get("stdout")
    return child


def run(source: str, args: list[str], *, cwd, env: dict[str, str], timeout: float,
        fork: bool = True) -> subprocess.CompletedProcess:
    """Like subprocess.run(capture_output=True, stdin=DEVNULL, timeout=...) of
    ``python -c source *args``; output goes through files, so neither stream
    can fill up a pipe.  On a timeout the child is killed and
    subprocess.TimeoutExpired carries what it wrote to stderr."""
    import tempfile
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = spawn(source, args, cwd=cwd, env=env, stdout=out, stderr=err, fork=fork)
        try:
            code = proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            err.seek(0)
            raise subprocess.TimeoutExpired(["python", "-c", "..."], timeout, stderr=err.read())
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(["python", "-c", "..."], code, out.read(), err.read())
