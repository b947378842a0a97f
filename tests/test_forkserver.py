"""The fork server of the harness: a forked child must see what a fresh
``python -c`` child sees (command line, directory, environment, no exception
being handled, the hash seed) and end the same way (exit status, a signal,
its output)."""

from __future__ import annotations

import pytest

from support import forkserver
from support.worker import child_env

pytestmark = pytest.mark.skipif(not forkserver._enabled(), reason="no fork server here")

PROBES = {
    "what-it-sees": (
        "import json, os, sys\n"
        "print(json.dumps([sys.argv, os.getcwd(), os.environ.get('UQ_PROBE'),"
        " sys.exc_info()[0] is None, hash('seed'), sys.modules['__main__'].__dict__.get('x'),"
        " sys.path[0]]))\n"),
    "exception": "import sys\nsys.stderr.write('before\\n')\nraise ValueError('boom')\n",
    "context-of-a-raise": (
        "import sys\n"
        "try:\n    raise KeyError('k')\nexcept KeyError as e:\n    print(repr(e.__context__))\n"),
    "exit-status": "import sys\nprint('out')\nsys.exit(7)\n",
    "killed": "import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n",
    "atexit": "import atexit\natexit.register(print, 'at exit')\n",
}


@pytest.mark.parametrize("name", sorted(PROBES))
def test_a_forked_child_is_a_fresh_one(tmp_path, name):
    env = child_env({"UQ_PROBE": "seen"}, "0")
    runs = [forkserver.run(PROBES[name], ["a", "b c"], cwd=tmp_path, env=env, timeout=120,
                           fork=fork) for fork in (True, False)]
    forked, fresh = runs
    assert forked.returncode == fresh.returncode
    assert forked.stdout == fresh.stdout
    # The tracebacks name the same lines of the same code.
    assert forked.stderr.decode().splitlines()[-1:] == fresh.stderr.decode().splitlines()[-1:]


def test_children_run_side_by_side_and_are_waited_for(tmp_path):
    import subprocess
    env = child_env(None, "0")
    # Each child ends once its standard input is closed: all four run until then.
    children = [forkserver.spawn("import sys\nsys.stdin.read()\nsys.exit(int(sys.argv[1]))",
                                 [str(k)], cwd=tmp_path, env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                for k in range(4)]
    assert all(isinstance(c, forkserver.ForkedChild) for c in children)
    assert all(c.poll() is None for c in children)
    for c in children:
        c.stdin.close()
    assert [c.wait(60) for c in children] == [0, 1, 2, 3]
