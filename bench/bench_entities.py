"""replace_chars, check_entity and calculate_score: the module against the
plain-Python model on records of recognised lines, and on a page of 100 line
records for the pair score. Prints the time per call and the ratio."""

from __future__ import annotations

import random
import sys

from common import best_time, fmt_time, load_both, ocr_line

LABELS = ["ip address", "ip port", "date", "time", "time_zone"]


def host_records(model, r: random.Random, n_lines: int) -> list[dict]:
    """Records as a host passes them on: token records of OCR lines, with the
    line number and a confidence added, some with a little OCR noise around
    the text and some addresses joined to their port."""
    out = []
    for line_no in range(n_lines):
        line = ocr_line(r)
        for rec in model.RegExp_Predict(line, LABELS):
            rec = dict(rec, line=line_no, score=round(r.uniform(0.6, 1.0), 3))
            if r.random() < 0.3:
                rec["text"] = r.choice(["IP: ", "-", "saat ", "(", ""]) + rec["text"] + r.choice([")", ".", ""])
                rec["end"] = rec["start"] + len(rec["text"])
            out.append(rec)
        host_port = f"{r.randrange(1, 255)}.{r.randrange(256)}.{r.randrange(256)}.{r.randrange(256)}:{r.randrange(1024, 65536)}"
        out.append({"label": "ip address", "text": host_port, "start": 10, "end": 10 + len(host_port),
                    "score": 0.9, "line": line_no})
    return out


def page(r: random.Random, n: int = 100) -> list[dict]:
    lines = []
    y = 40
    for i in range(n):
        h = r.randrange(14, 30)
        lines.append({"line_num": i, "text": ocr_line(r),
                      "bbox": [r.randrange(10, 60), y, r.randrange(500, 900), y + h]})
        y += h + r.randrange(2, 12)
    return lines


def compare(name: str, native_fn, model_fn, calls: int) -> float:
    if native_fn() != model_fn():
        raise SystemExit(f"{name}: module and model disagree")
    t_native = best_time(native_fn) / calls
    t_model = best_time(model_fn, repeat=3) / calls
    ratio = t_model / t_native
    print(f"{name:<62} model {fmt_time(t_model):>10}  module {fmt_time(t_native):>10}  "
          f"ratio {ratio:7.1f}x", flush=True)
    return ratio


def main() -> None:
    native, model = load_both()
    r = random.Random(2024)
    records = host_records(model, r, 200)

    print(f"per call, averaged over the records of 200 OCR lines ({len(records)} records)")
    compare("replace_chars, all records", lambda: [native.replace_chars(e) for e in records],
            lambda: [model.replace_chars(e) for e in records], len(records))
    for label in LABELS:
        sub = [e for e in records if e["label"] == label]
        compare(f"replace_chars, {label} records ({len(sub)})",
                lambda: [native.replace_chars(e) for e in sub],
                lambda: [model.replace_chars(e) for e in sub], len(sub))
    compare("check_entity, all records", lambda: [native.check_entity(e) for e in records],
            lambda: [model.check_entity(e) for e in records], len(records))
    for label in LABELS:
        sub = [e for e in records if e["label"] == label]
        compare(f"check_entity, {label} records ({len(sub)})",
                lambda: [native.check_entity(e) for e in sub],
                lambda: [model.check_entity(e) for e in sub], len(sub))

    lines = page(r, 100)
    pairs = []
    for _ in range(200):
        a, b = r.randrange(100), r.randrange(100)
        pairs.append(({"label": "ip address", "line": a, "start": r.randrange(80), "score": 1},
                      {"label": "ip port", "line": b, "start": r.randrange(80), "score": 1},
                      r.randrange(0, 5)))
    compare("calculate_score, page of 100 line records",
            lambda: [native.calculate_score(x, y, lines, k) for x, y, k in pairs],
            lambda: [model.calculate_score(x, y, lines, k) for x, y, k in pairs], len(pairs))
    float_lines = [dict(ln, bbox=[float(v) for v in ln["bbox"]]) for ln in lines]
    compare("calculate_score, page of 100 line records, float boxes",
            lambda: [native.calculate_score(x, y, float_lines, k) for x, y, k in pairs],
            lambda: [model.calculate_score(x, y, float_lines, k) for x, y, k in pairs], len(pairs))


if __name__ == "__main__":
    sys.exit(main())
