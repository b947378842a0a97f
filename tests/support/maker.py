"""The installation maker (python -m utils_quenlark_v3_3_installation FOLDER)
run from the checkout, and the README's "Using it" commands as written."""

from __future__ import annotations

import ast
import json
import os
import re
import subprocess
import sys
from pathlib import Path

from support.host import host_env
from support.installation import REPO

PACKAGE = "utils_quenlark_v3_3_installation"
PACKAGE_PARENT = REPO / "python"
README = REPO / "README.md"


def checkout_env() -> dict[str, str]:
    """The module under test and the maker from the checkout's python/ folder."""
    env = host_env()
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in (str(PACKAGE_PARENT), env.get("PYTHONPATH")) if p)
    return env


def run_maker(*args, python: str = sys.executable, env=None, cwd=None):
    proc = subprocess.run([python, "-m", PACKAGE, *map(str, args)], env=env or checkout_env(),
                          cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    # As text read in universal newlines mode: Windows ends lines with \r\n.
    proc.stdout_text = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    proc.stderr_text = proc.stderr.decode("utf-8", "replace").replace("\r\n", "\n")
    return proc


def using_it_snippets() -> tuple[str, str, list]:
    """The shell command and the Python code of the README's "Using it"
    section, and the first record its comment shows."""
    text = README.read_text(encoding="utf-8")
    section = text[text.index("## Using it\n"):]
    section = section[:section.index("\n## ", 5)]
    shell = re.search(r"```sh\n(.*?)```", section, re.S).group(1).strip()
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    comment = "".join(line.lstrip()[1:].strip() for line in code.splitlines()
                      if line.lstrip().startswith("#") and "'label'" in line)
    first = ast.literal_eval(comment[1:comment.index("}") + 1])
    return shell, code, [first]


def run_using_it(python: str, env: dict[str, str], cwd: Path) -> list:
    """Run the README's "Using it" shell command and code, with `python`, in
    `cwd`; returns the records the code computed."""
    shell, code, _ = using_it_snippets()
    words = shell.split()
    assert words[0] == "python", shell
    made = subprocess.run([python, *words[1:]], cwd=cwd, env=env, capture_output=True,
                          timeout=120)
    assert made.returncode == 0, made.stderr.decode("utf-8", "replace")
    probe = code + "\nimport json, sys\nsys.stdout.write(json.dumps(recs))\n"
    ran = subprocess.run([python, "-c", probe], cwd=cwd, env=env, capture_output=True,
                         timeout=120)
    assert ran.returncode == 0, ran.stderr.decode("utf-8", "replace")
    return json.loads(ran.stdout)
