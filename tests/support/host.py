"""Running the example hosts (examples/host.py and, through it, examples/batch.py)
as a user runs them: on a copy of the bundled installation, in a subprocess
whose path finds the module under test."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

from support.installation import REPO, SETTINGS_FILE

HOST = REPO / "examples" / "host.py"
SAMPLE = REPO / "examples" / "sample_document.json"
BUNDLED = REPO / "examples" / "installation"
HOST_TIMEOUT = 180


def copy_installation(dest: Path) -> Path:
    """The bundled installation as committed: settings, utils/ table and licence,
    without the POSIX table name that a host run may have added."""
    dest.mkdir(parents=True)
    shutil.copyfile(BUNDLED / SETTINGS_FILE, dest / SETTINGS_FILE)
    shutil.copytree(BUNDLED / "utils", dest / "utils")
    return dest


def host_env(**extra: str | None) -> dict[str, str]:
    env = dict(os.environ)
    env.pop("PYTHONSTARTUP", None)
    # The hosts' messages are read as UTF-8 (on Windows the standard streams of
    # a child on pipes would otherwise be in the locale's code page).
    env.setdefault("PYTHONIOENCODING", "utf-8")
    mod_dir = os.environ.get("UQ_MODULE_DIR")
    if mod_dir:
        env["PYTHONPATH"] = os.pathsep.join(
            p for p in (mod_dir, os.environ.get("PYTHONPATH")) if p)
    for key, value in extra.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def run_host(*args: str | Path, cwd: Path | None = None, python_flags: tuple[str, ...] = (),
             env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    proc = subprocess.run(
        [sys.executable, *python_flags, str(HOST), *map(str, args)],
        cwd=str(cwd) if cwd else None, env=env or host_env(),
        stdin=subprocess.DEVNULL, capture_output=True, timeout=HOST_TIMEOUT)
    # As text read in universal newlines mode: Windows ends lines with \r\n.
    proc.stdout_text = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    proc.stderr_text = proc.stderr.decode("utf-8", "replace").replace("\r\n", "\n")
    return proc


def without_city_order(output: dict) -> dict:
    # The header pass of predict_cities visits a set of tokens, so the order of
    # the names it adds changes from process to process.
    cities = output["cities"]
    return dict(output, cities=dict(cities, names=sorted(cities["names"])))


def direct_calls(doc: Path | str, labels: list[str], then: str) -> str:
    """A child's code that makes the host's calls on the document `doc` itself:
    the entities of every line (RegExp_Predict, check_entity, replace_chars),
    as `entities`, `ips` and `ports`, with `m`, `doc` and `lines`; then the
    code `then`, which sets `result`."""
    return f"DOC = {str(doc)!r}\nLABELS = {labels!r}\n" + _DIRECT_ENTITIES + then


_DIRECT_ENTITIES = r"""import json
m = import_module()
doc = json.load(open(DOC, encoding="utf-8"))
lines = [l for page in doc["pages"] for l in page["lines"]]
entities = []
for line in lines:
    for rec in m.RegExp_Predict(line["text"], LABELS):
        rec["line"] = line["line_num"]
        for checked in m.check_entity(rec):
            entities.append(m.replace_chars(checked))
ips = [e for e in entities if e["label"] == "ip address"]
ports = [e for e in entities if e["label"] == "ip port"]
"""


def line_records(numbers, texts, shift: float, every: int, top: float = 40) -> list[dict]:
    """The line records of a made-up document, one a line number: the i-th
    record's text is ``texts[i % len(texts)](i)``, its box 28 px high, 30 px a
    line from ``top`` (the line number times 30 px below it), pushed down by
    ``shift`` px on every ``every``-th record so that the boxes are floats as
    well as ints."""
    records = []
    for i, number in enumerate(numbers):
        y = top + 30 * number + (shift if i % every == 0 else 0)
        records.append({"line_num": number, "bbox": [80, y, 900, y + 28], "text": texts[i % len(texts)](i)})
    return records
