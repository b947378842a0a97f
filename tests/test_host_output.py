"""The output of the example hosts, written in parts as it is made.

The host writes its result piece by piece (the entities through a temporary
file, the JSON with orjson or the standard library's C encoder); it must be
the same bytes as the whole result encoded at once with json.dumps(indent=2)
or the tables of render(), which a separate process computes here with the
host's in-memory path (extract) on the same document and installation.
"""

from __future__ import annotations

import json
import math
import random
import subprocess
import sys
from pathlib import Path

import pytest

from support.host import REPO, SAMPLE, copy_installation, host_env, line_records, run_host

try:  # the package the hosts import: installed, else that of the checkout
    from utils_quenlark_v3_3_installation import jsonout
except ImportError:
    sys.path.append(str(REPO / "python"))
    from utils_quenlark_v3_3_installation import jsonout

sys.path.insert(0, str(REPO / "examples"))
import batch  # noqa: E402
import host  # noqa: E402

try:
    import orjson
except ImportError:
    orjson = None

# The host's output before it was written in parts: the whole result of
# extract(), encoded at once and written as emit() writes it.
REFERENCE = r"""
import json, sys
from pathlib import Path
sys.path.insert(0, sys.argv[1])
import host
document, installation, mode = Path(sys.argv[2]).resolve(), Path(sys.argv[3]).resolve(), sys.argv[4]
doc = host.load_document(document)
m = host.import_module(installation)
result = host.extract(m, doc)
if mode == "json":
    result["installation"] = str(installation)
    text = json.dumps(result, ensure_ascii=False, indent=2, allow_nan=False)
else:
    weight_set = None
    threshold = getattr(m, "multiplier_threshold", None)
    if isinstance(threshold, int):
        weight_set = 2 if len(result["pairs"]) < threshold else 1
    text = host.render(result, installation, weight_set)
host.emit(text + "\n", utf8=mode == "json")
"""


def log_document(lines: int, seed: int) -> dict:
    """A long log of many entities a line: ties between ports, float boxes,
    lines without entities, address:port splits, non-ASCII words."""
    rng = random.Random(seed)
    records = line_records(range(1, lines + 1), [
        lambda i: f"{i} 85.105.{i % 200}.{i % 97} bağlantı {40000 + i} 14.03.2024 14:35:12 UTC+3",
        lambda i: f"kayıt 10.{i % 250}.0.{rng.randrange(256)}:{8000 + i} 2024-03-15 09:05",
        lambda i: "Sayfa sonu — «özet» \"tırnak\" {}, {} \\ yok",
        lambda i: f"port {1000 + i} saat 11:30 PM (UTC+3)",
    ], shift=0.25, every=5, top=10)
    pages = [{"lines": records[k:k + 40]} for k in range(0, len(records), 40)]
    return {"header_text": "T.C. İSTANBUL CUMHURİYET BAŞSAVCILIĞI", "pages": pages}


DOCUMENTS = {
    "sample": None,
    # Past a batch of the sink and a chunk of the writes (tables too).
    "long log": log_document(4000, 1),
    "no entity": {"header_text": "", "lines": [
        {"line_num": 1, "bbox": [0, 0, 10, 10], "text": "merhaba dünya"}]},
    "addresses, no port": {"header_text": "Ankara", "lines": [
        {"line_num": 7, "bbox": [0, 10, 10, 20], "text": "85.105.12.34 ve 78.186.44.201"},
        {"line_num": 3, "bbox": [0, 50, 10, 60], "text": "tarih 14.03.2024"}]},
    "one port": {"header_text": "", "lines": [
        {"line_num": 1, "bbox": [0, 1.5, 10, 2.5], "text": "85.105.12.34 port 443"},
        {"line_num": 2, "bbox": [0, 1e-05, 10, 1e16], "text": "192.168.1.1"}]},
}


@pytest.fixture(scope="module")
def installation(tmp_path_factory):
    return copy_installation(tmp_path_factory.mktemp("output") / "installation")


def _document(tmp_path: Path, name: str) -> Path:
    content = DOCUMENTS[name]
    if content is None:
        return SAMPLE
    # A name the JSON writes with escapes: quotes, a backslash, braces, letters
    # (Windows allows no quote or backslash in a file name: there an apostrophe).
    if sys.platform == "win32":
        path = tmp_path / f"belge '{name}' {{ç}}.json"
    else:
        path = tmp_path / f'belge "{name}" \\ {{ç}}.json'
    path.write_text(json.dumps(content, ensure_ascii=False), encoding="utf-8")
    return path


# JSON is UTF-8 whatever the console's encoding; tables are in the console's,
# with what it cannot hold escaped.
@pytest.mark.parametrize("mode, encoding", [("json", None), ("text", None), ("text", "ascii")])
@pytest.mark.parametrize("name", list(DOCUMENTS))
def test_the_output_is_the_bytes_of_the_whole_result_encoded_at_once(
        tmp_path, installation, name, mode, encoding):
    document = _document(tmp_path, name)
    env = host_env(PYTHONIOENCODING=encoding)
    proc = run_host(document, installation, *(["--json"] if mode == "json" else []), env=env)
    assert proc.returncode == 0, proc.stderr_text
    reference = subprocess.run(
        [sys.executable, "-c", REFERENCE, str(REPO / "examples"), str(document),
         str(installation), mode], env=env, capture_output=True, timeout=300)
    assert reference.returncode == 0, reference.stderr.decode("utf-8", "replace")
    assert proc.stdout == reference.stdout
    if mode == "json":
        json.loads(proc.stdout)  # and still one JSON text


# --------------------------------------------------------------------------
# The encoders: the bytes of json.dumps, with orjson and without it

class Text(str):
    pass


TRICKY = [
    # Records as the host writes them, and braces or separators in strings.
    [{"label": "ip address", "text": "85.105.12.34", "score": 1, "line": 3, "start": 0,
      "end": 12}, {"label": "x", "text": "}, {\"a\": 1}", "score": 0.5, "line": 4,
                   "start": 1, "end": 2}],
    [{"text": "é ç ğ İ ı 😀 \u2028 \u007f \x00 \x1f \n \t \" \\ /"}],
    # Floats that orjson writes otherwise (exponents) and that it writes alike.
    [{"a": 1e-05, "b": 1e16, "c": 1e22, "d": 0.1, "e": -0.0, "f": 5e-324,
      "g": 1.7976931348623157e308, "h": 123.456, "i": 1e15, "j": 0.0001, "k": 9.999e-05}],
    [1e-07, 2.5e-300, -1e100, 1234567890123456.0],
    # Integers beyond 64 bits, booleans, None.
    [{"n": 2 ** 64, "m": -2 ** 63 - 1, "o": 2 ** 200, "p": True, "q": False, "r": None}],
    [2 ** 63 - 1, -2 ** 63, 2 ** 64 - 1],
    # Keys that are not strings (the standard library writes them as strings).
    [{1: "a", 2.5: "b", True: "c", None: "d"}],
    # Nesting: empty and full containers, tuples, the pairs' shape.
    [{}, [], {"a": {}}, {"a": []}, [[]], [{}], {"a": {"b": {"c": [1, {"d": None}]}}}],
    [{"ip address": {"label": "ip address", "text": "1.2.3.4", "line": 1},
      "ip port": None, "score": None},
     {"ip address": {"label": "ip address", "text": "1.2.3.4", "line": 1},
      "ip port": {"label": "ip port", "text": "80", "line": 2}, "score": 12.5}],
    [("a", 1), {"t": (1, 2)}],
    # Subclasses and types only orjson knows: written as the standard library
    # writes them, or refused as it refuses them.
    [Text("sub"), {"k": Text("v")}],
    [{"records": [{"a": 1}, {"b": 2}]}],
    # Key order kept.
    [{"z": 1, "a": 2, "m": 3}],
]


def _reference_items(values: list, depth: int) -> bytes:
    """The items of `values` as json.dumps(indent=2) writes them in a list at `depth`."""
    nested = values
    for _ in range(depth):
        nested = [nested]
    text = json.dumps(nested, ensure_ascii=False, indent=2, allow_nan=False)
    pad = "  " * (depth + 1)
    start = text.index("\n" + pad) + 1 + len(pad)
    end = text.rindex("\n" + "  " * depth + "]")
    return text[start:end].encode("utf-8")


ENCODERS = ["standard library", pytest.param("orjson", marks=pytest.mark.skipif(
    orjson is None, reason="orjson is not installed"))]


@pytest.fixture(params=ENCODERS)
def encoder(request, monkeypatch):
    if request.param == "standard library":
        monkeypatch.setattr(jsonout, "orjson", None)
    return request.param


@pytest.mark.parametrize("depth", [0, 1, 3])
@pytest.mark.parametrize("values", TRICKY, ids=range(len(TRICKY)))
def test_items_and_values_are_the_bytes_of_json_dumps(encoder, values, depth):
    assert jsonout.items(values, depth) == _reference_items(values, depth)
    for value in values:
        want = json.dumps(value, ensure_ascii=False, indent=2, allow_nan=False)
        assert jsonout.value(value, depth) == want.replace("\n", "\n" + "  " * depth).encode()
    assert jsonout.line(values) == json.dumps(values, ensure_ascii=False).encode()
    assert jsonout.items([], depth) == b""


@pytest.mark.parametrize("bad, error", [
    ([{"score": math.nan}], ValueError),
    ([{"score": math.inf}], ValueError),
    ([-math.inf], ValueError),
    ([{"text": "\ud800"}], UnicodeEncodeError),
    ([{"ip address": {"text": "\udfff"}, "ip port": None}], UnicodeEncodeError),
    ([{"when": __import__("datetime").date(2024, 3, 14)}], TypeError),
    ([{"ratio": __import__("decimal").Decimal("1.5")}], TypeError),
])
def test_what_json_dumps_refuses_is_refused(encoder, bad, error):
    with pytest.raises(error):
        json.dumps(bad, ensure_ascii=False, indent=2, allow_nan=False).encode("utf-8")
    with pytest.raises(error):
        jsonout.items(bad, 1)
    with pytest.raises(error):
        jsonout.value(bad[0], 1)


def test_orjson_is_the_encoder_where_installed():
    if orjson is None:
        pytest.skip("orjson is not installed")
    assert jsonout.have_orjson()


# --------------------------------------------------------------------------
# Progress of every phase

def test_every_phase_tells_its_rate_and_time_left(tmp_path):
    said: list[str] = []
    progress = host.PhaseProgress(every=0.0, out=said.append)
    document = tmp_path / "log.json"
    document.write_text(json.dumps(log_document(3000, 2)), encoding="utf-8")
    doc = host.load_document(document, progress)
    assert len(doc.lines) == 3000
    assert said[0] == "progress: reading the document (3000 line records)"
    assert any("of 3000 line records read (" in line and "line records/s" in line
               and line.endswith(" left") for line in said[1:-1]), said
    assert said[-1].startswith("progress: read 3000 line records in ")

    said.clear()
    quiet = host.PhaseProgress(every=60.0, out=said.append)
    host.load_document(document, quiet)
    assert said == []  # a phase shorter than `every`: not a word


# --------------------------------------------------------------------------
# The batch's lines, made in the workers

def test_the_workers_lines_are_the_drivers_and_a_surrogate_fails_its_document_only():
    good = {"document": "/d/a.json", "pages": 1, "lines": 2, "status": 0,
            "entities": [{"label": "ip address", "text": "é", "score": 1}], "pairs": [],
            "cities": {"names": ["ANKARA"], "confidence": [1]}}
    failed = {"document": "/d/b.json", "error": "not valid JSON", "status": 3}
    broken = dict(good, document="/d/c.json", entities=[{"text": "\ud800"}])

    def task(paths):
        return [good, failed, broken]

    for as_json in (True, False):
        a, b, c = batch.encode_results(task, as_json, ["ignored"])
        import batch_output
        want = batch_output.result_line(good, as_json)
        assert a["line"] == (want.encode("utf-8") if as_json else want)
        assert a["entity_count"] == 1 and "entities" not in a
        assert batch.entity_count(a) == 1
        assert b["error"] == "not valid JSON" and b["status"] == 3
        assert b["line"] == (batch_output.result_line(failed, True).encode() if as_json
                             else None)
        if as_json:
            assert c["status"] == host.EXIT_PROCESSING
            assert "cannot be written as UTF-8" in c["error"] and "\\ud800" in c["error"]
            assert json.loads(c["line"])["document"] == "/d/c.json"
        else:  # text output writes only the counts
            assert c["entity_count"] == 1
