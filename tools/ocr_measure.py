#!/usr/bin/env python3
"""What the host finds on the recorded OCR pages (tests/data/ocr), and what each step
takes, for the README's table.

    python tools/ocr_measure.py INSTALLATION [--tesseract PROGRAM] [--repeat N]

For each page: the host's facts (addresses, ports, dates, times, zones, provinces)
from the page's own text (NAME.truth.json) and from Tesseract's TSV, hOCR, ALTO and
PDF outputs, and from the image through --ocr; then the time of Tesseract on the
image, of each reader in this process, and of the whole host process on each file
(best of N runs).
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
DATA = REPO / "tests" / "data" / "ocr"
sys.path.insert(0, str(REPO / "python"))
from utils_quenlark_v3_3_installation import ocr  # noqa: E402

PAGES = {"report": ".png", "invoice": ".png", "report-degraded": ".jpg"}
FILES = {"tsv": ".tsv", "hocr": ".hocr", "alto": ".xml", "pdf": ".pdf"}
LABELS = {"ip address": "addresses", "ip port": "ports", "date": "dates", "time": "times",
          "time_zone": "zones"}


def host(path: Path, installation: str, *options: str) -> tuple[dict, float]:
    started = time.perf_counter()
    proc = subprocess.run([sys.executable, str(REPO / "examples" / "host.py"), str(path),
                           installation, "--json", *options], capture_output=True)
    seconds = time.perf_counter() - started
    if proc.returncode != 0:
        raise SystemExit(proc.stderr.decode())
    return json.loads(proc.stdout), seconds


def facts(output: dict) -> dict[str, collections.Counter]:
    out = {name: collections.Counter() for name in LABELS.values()}
    for e in output["entities"]:
        out[LABELS[e["label"]]][e["text"]] += 1
    out["pairs"] = collections.Counter(f"{p['ip address']['text']}:{(p['ip port'] or {}).get('text')}"
                                       for p in output["pairs"])
    out["provinces"] = collections.Counter(output["cities"]["names"])
    return out


def compare(found: dict, held: dict) -> dict[str, str]:
    """"right of held (+extra)" per kind."""
    out = {}
    for kind, want in held.items():
        got = found[kind]
        right = sum((got & want).values())
        extra = sum((got - want).values())
        out[kind] = f"{right}/{sum(want.values())}" + (f" +{extra}" if extra else "")
    return out


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("installation")
    parser.add_argument("--tesseract", default=str(HERE / "tesseract-in-root"))
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    rows, times = [], []
    for page, image_suffix in PAGES.items():
        held = facts(host(DATA / f"{page}.truth.json", args.installation)[0])
        sources = {fmt: DATA / f"{page}{suffix}" for fmt, suffix in FILES.items()}
        for fmt, path in sources.items():
            rows.append((page, fmt, compare(facts(host(path, args.installation)[0]), held)))
        image = DATA / f"{page}{image_suffix}"
        found, _ = host(image, args.installation, "--ocr", "--tesseract", args.tesseract)
        rows.append((page, "image --ocr", compare(facts(found), held)))
        rows.append((page, "page text", {k: str(sum(v.values())) for k, v in held.items()}))
        # Times: best of --repeat.
        data = image.read_bytes()
        tess = min(_timed(lambda: subprocess.run(
            [args.tesseract, "stdin", "stdout", "-l", "tur", "tsv"], input=data,
            capture_output=True, check=True, env=dict(os.environ, OMP_THREAD_LIMIT="1")))
            for _ in range(args.repeat))
        reading = {fmt: min(_timed(lambda: ocr.read_file(path)) for _ in range(args.repeat))
                   for fmt, path in sources.items()}
        hosts = {fmt: min(host(path, args.installation)[1] for _ in range(args.repeat))
                 for fmt, path in [("json", DATA / f"{page}.truth.json"), *sources.items()]}
        hosts["image --ocr"] = min(host(image, args.installation, "--ocr", "--tesseract",
                                        args.tesseract)[1] for _ in range(args.repeat))
        times.append((page, tess, reading, hosts))
    kinds = ["addresses", "ports", "pairs", "dates", "times", "zones", "provinces"]
    print("| page | source | " + " | ".join(kinds) + " |")
    print("|---|---|" + "---|" * len(kinds))
    for page, source, cells in rows:
        print(f"| {page} | {source} | " + " | ".join(cells[k] for k in kinds) + " |")
    print()
    for page, tess, reading, hosts in times:
        print(f"{page}: tesseract {tess * 1000:.0f} ms; reading "
              + ", ".join(f"{k} {v * 1000:.1f} ms" for k, v in reading.items())
              + "; host process " + ", ".join(f"{k} {v * 1000:.0f} ms" for k, v in hosts.items()))
    return 0


def _timed(call) -> float:
    started = time.perf_counter()
    call()
    return time.perf_counter() - started


if __name__ == "__main__":
    sys.exit(main())
