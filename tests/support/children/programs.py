"""The programs that the harness's children run (support/worker.py starts
them): ``worker``, a long-lived interpreter that answers requests, and
``once``, a one-shot child that runs one piece of code.  Each child loads this
file by its path, without touching ``sys.path``, and calls one of the two with
the folder of the plain-Python model; the arguments of the child's command
line say the rest.  This file imports nothing of the harness: a child sees no
more of the suite than it did when the programs were source strings."""

import faulthandler
import os
import pickle
import struct
import sys
import traceback

faulthandler.enable()

# Frames of the harness itself: this file, and the line that loads it.
_HARNESS = {__file__, "<string>"}


def _describe(exc):
    tb = [f for f in traceback.extract_tb(exc.__traceback__) if f.filename not in _HARNESS]
    return {
        "status": "err",
        "type": type(exc).__name__,
        "qualtype": type(exc).__module__ + "." + type(exc).__qualname__,
        "message": str(exc),
        "args": _safe_args(exc),
        "entries": [(f.filename, f.name, f.lineno) for f in tb],
        "traceback": _format(exc),
    }


def _format(exc):
    # From 3.15 on, printing a traceback may define dataclasses, which read
    # sys.modules["typing"]: a stand-in that the code under test left there is
    # set aside meanwhile.
    typing = sys.modules.get("typing")
    stand_in = typing is not None and not hasattr(typing, "ClassVar")
    if stand_in:
        del sys.modules["typing"]
    try:
        return "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
    finally:
        if stand_in:
            sys.modules["typing"] = typing


def _safe_args(exc):
    try:
        pickle.dumps(exc.args)
        return exc.args
    except Exception:
        return tuple(repr(a) for a in exc.args)


def _import_module(impl, model_dir):
    if impl == "native":
        mod_dir = os.environ.get("UQ_MODULE_DIR")
        if mod_dir:
            sys.path.insert(0, mod_dir)
        import utils_quenlark_v3_3 as mod
        return mod
    sys.path.insert(0, model_dir)
    import model as mod
    return mod


def worker(model_dir):
    """Imports the module (argv[1]: "native" or "model"), then answers
    requests ("eval" or "exec" of a source) read from stdin with pickled
    answers on stdout, each framed by its length; stdout is stderr meanwhile."""
    impl = sys.argv[1]
    proto_in = os.fdopen(os.dup(0), "rb", buffering=0)
    proto_out = os.fdopen(os.dup(1), "wb", buffering=0)
    devnull = os.open(os.devnull, os.O_RDONLY)
    os.dup2(devnull, 0)
    os.dup2(2, 1)

    def send(obj):
        try:
            data = pickle.dumps(obj, protocol=4)
        except Exception as exc:
            obj = dict(obj)
            value = obj.pop("value", None)
            obj["status"] = "unpicklable"
            obj["repr"] = repr(value)
            obj["error"] = repr(exc)
            data = pickle.dumps(obj, protocol=4)
        proto_out.write(struct.pack("<Q", len(data)) + data)

    def recv():
        head = b""
        while len(head) < 8:
            chunk = proto_in.read(8 - len(head))
            if not chunk:
                return None
            head += chunk
        (n,) = struct.unpack("<Q", head)
        buf = bytearray()
        while len(buf) < n:
            chunk = proto_in.read(n - len(buf))
            if not chunk:
                return None
            buf += chunk
        return pickle.loads(bytes(buf))

    ns = {"__name__": "__worker__"}
    try:
        import re
        import pandas as pd
        ns.update(re=re, sys=sys, pickle=pickle, pd=pd, os=os)
        ns["m"] = _import_module(impl, model_dir)
    except BaseException as exc:
        send(_describe(exc))
        return
    send({"status": "ok", "value": None})
    while True:
        req = recv()
        if req is None:
            return
        kind, source = req
        try:
            if kind == "eval":
                value = eval(compile(source, "<request>", "eval"), ns)
            else:
                exec(compile(source, "<request>", "exec"), ns)
                value = None
        except BaseException as exc:
            answer = _describe(exc)
            del exc
        else:
            answer = {"status": "ok", "value": value}
        send(answer)
        answer = value = None


def once(model_dir):
    """Runs the code argv[3] with ``import_module`` (the module of impl
    argv[2]) bound and writes the pickled outcome to the file argv[1]."""
    out_path, impl, code = sys.argv[1], sys.argv[2], sys.argv[3]
    ns = {"__name__": "__child__", "import_module": lambda: _import_module(impl, model_dir)}
    try:
        exec(compile(code, "<child>", "exec"), ns)
    except BaseException as exc:
        answer = _describe(exc)
    else:
        answer = {"status": "ok", "value": ns.get("result")}
    try:
        data = pickle.dumps(answer, protocol=4)
    except Exception:
        answer.pop("value", None)
        answer["status"] = "unpicklable"
        data = pickle.dumps(answer, protocol=4)
    with open(out_path, "wb") as f:
        f.write(data)
