"""replace_chars, check_entity and calculate_score: the module against the
plain-Python model and the floor on records of recognised lines, and on a page of
100 line records for the pair score.  Prints the time per call and the ratios.

The floors read each record and build the same results from precomputed answers:
the runs of the text that the clean-up keeps (floor.replace_chars), the spans of
the records that stand in place of a record (floor.check_entity), the indices of
the two line records (floor.calculate_score)."""

from __future__ import annotations

import random
import re
import struct
import sys

from common import (LABELS, best_time, compare, load_both, load_floor, ocr_line, print_markdown,
                    row)

# What the clean-up keeps of a text, by label (the complement of its class).
KEPT = {"ip address": r"[0-9.,:]+", "ip port": r"[0-9.,:]+"}
KEPT.update(dict.fromkeys(("date", "time", "time_zone"), r"[0-9.,:UTCutcAMPamp( )+-/\\]+"))
ADDRESS_KEYS = ["label", "text", "score", "line", "start", "end"]


def kept_runs(entity: dict) -> bytes:
    """floor.replace_chars' rows: the (lo, hi) runs of the text that stay."""
    text = entity["text"]
    if entity["label"] not in KEPT:
        return struct.pack("2q", 0, len(text))
    runs = [list(m.span()) for m in re.finditer(KEPT[entity["label"]], text)]
    # A date loses the dash of a range in front of it.
    if entity["label"] == "date" and sum(hi - lo for lo, hi in runs) > 1 and text[runs[0][0]] == "-":
        runs[0][0] += 1
    return b"".join(struct.pack("2q", lo, hi) for lo, hi in runs if hi > lo)


def answer_rows(entity: dict, found: list[dict]) -> bytes:
    """floor.check_entity's rows for the records found for `entity`: (label index,
    lo, hi, form), each record being its text[lo:hi] at start + lo."""
    rows = []
    for rec in found:
        lo = rec["start"] - entity["start"]
        form = 1 if list(rec) != ADDRESS_KEYS else 2 if rec == entity else 0
        rows.append((LABELS.index(rec["label"]), lo, lo + len(rec["text"]), form))
    return b"".join(struct.pack("4q", *r) for r in rows)


def line_index(lines: list[dict], line) -> int:
    """The last line record of that line number (the one calculate_score reads), or -1."""
    return max((i for i, ln in enumerate(lines) if ln.get("line_num") == line), default=-1)


def calls(f, args: list[tuple]):
    """One run: f(*a) for each a of args, the same loop for the module, the model and
    the floor."""
    return lambda: [f(*a) for a in args]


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


def score_pairs(r: random.Random, n: int = 200, lines: int = 100) -> list[tuple]:
    """(address, port, count) triples for the pair score: records on random
    lines of a page of `lines` line records."""
    pairs = []
    for _ in range(n):
        a, b = r.randrange(lines), r.randrange(lines)
        pairs.append(({"label": "ip address", "line": a, "start": r.randrange(80), "score": 1},
                      {"label": "ip port", "line": b, "start": r.randrange(80), "score": 1},
                      r.randrange(0, 5)))
    return pairs


def page(r: random.Random, n: int = 100) -> list[dict]:
    lines = []
    y = 40
    for i in range(n):
        h = r.randrange(14, 30)
        lines.append({"line_num": i, "text": ocr_line(r),
                      "bbox": [r.randrange(10, 60), y, r.randrange(500, 900), y + h]})
        y += h + r.randrange(2, 12)
    return lines


def main() -> None:
    native, model = load_both()
    floor = load_floor()
    r = random.Random(2024)
    records = host_records(model, r, 200)
    runs = [kept_runs(e) for e in records]
    answers = [answer_rows(e, model.check_entity(e)) for e in records]
    labels = tuple(LABELS)

    def on_records(f, picked, *extra):
        """f(record, *its items of extra) on each picked record."""
        return calls(f, [(records[i], *(x[i] for x in extra)) for i in picked])

    print(f"per call, averaged over the records of 200 OCR lines ({len(records)} records)")
    everything = range(len(records))
    bare, _ = best_time(on_records(floor.call, everything))
    row("bare C call, one argument", module=None, floor=bare / len(records))
    for name, floor_fn, extra, target in (("replace_chars", floor.replace_chars, [runs], "≥ 10×"),
                                          ("check_entity", floor.check_entity,
                                           [answers, [labels] * len(records)], "≥ 8×")):
        groups = [("all records", everything)] + [
            (f"{label} records", [i for i, e in enumerate(records) if e["label"] == label])
            for label in LABELS]
        for group, picked in groups:
            compare(f"`{name}`, {group} ({len(picked)})", on_records(getattr(native, name), picked),
                    model_fn=on_records(getattr(model, name), picked),
                    floor_fn=on_records(floor_fn, picked, *extra), calls=len(picked),
                    target=target if group == "all records" else "")

    lines = page(r, 100)
    floor.set_weights(native.multiplier_threshold, native.line_score_multiplier_1,
                      native.line_score_multiplier_2, native.bbox_score_multiplier_1,
                      native.bbox_score_multiplier_2, native.line_score_exponent_1,
                      native.line_score_exponent_2, native.char_score_multiplier_1,
                      native.char_score_multiplier_2)
    pairs = score_pairs(r)
    float_lines = [dict(ln, bbox=[float(v) for v in ln["bbox"]]) for ln in lines]
    for boxes, page_lines, target in (("", lines, "≥ 25×"), (", float boxes", float_lines, "")):
        args = [(x, y, page_lines, k) for x, y, k in pairs]
        found = [(x, y, page_lines, line_index(page_lines, x["line"]),
                  line_index(page_lines, y["line"]), k) for x, y, k in pairs]
        compare(f"`calculate_score`, page of 100 line records{boxes}",
                calls(native.calculate_score, args), model_fn=calls(model.calculate_score, args),
                floor_fn=calls(floor.calculate_score, found), calls=len(pairs), target=target)
    hostile_pages(native, model)
    print_markdown()


def aimed_line_numbers(n: int) -> list[int]:
    """n distinct line numbers that a multiplicative hash by the golden-ratio
    constant, unseeded, sends to one slot (j times the constant's inverse)."""
    k_inverse = pow(0x9E3779B97F4A7C15, -1, 2**64)
    signed = lambda x: x - 2**64 if x >= 2**63 else x
    return [signed(j * k_inverse % 2**64) for j in range(n)]


def hostile_pages(native, model) -> None:
    """Pages chosen against the line index: numbers aimed at one slot (two pages
    taken in turns, so that every call indexes its page anew), and such a page
    with one object's attribute dict among its records, which has no version
    tag (the page cannot be kept: every call walks it).
    The entity lines are small, so that the module answers natively."""
    aimed = aimed_line_numbers(40000)
    pages = []
    for _ in range(2):
        page_lines = [{"line_num": v, "bbox": [0, j]} for j, v in enumerate(aimed)]
        page_lines[:2] = [{"line_num": 3, "bbox": [0, 30]}, {"line_num": 8, "bbox": [0, 80]}]
        pages.append(page_lines)
    e1, e2 = {"line": 3, "start": 0}, {"line": 8, "start": 5}
    args = [(e1, e2, pg, 5) for pg in pages]
    compare("`calculate_score`, 40,000 line numbers aimed at one slot, each call a page indexed anew",
            calls(native.calculate_score, args), model_fn=calls(model.calculate_score, args),
            calls=len(args), model_repeat=5)

    class Line:
        pass

    one_without_tag = [{"line_num": v, "bbox": [0, j]} for j, v in enumerate(aimed[:30000])]
    one_without_tag[:2] = [{"line_num": 3, "bbox": [0, 30]}, {"line_num": 8, "bbox": [0, 80]}]
    held = Line()
    held.line_num, held.bbox = 7, [0, 70]
    one_without_tag[100] = vars(held)
    args = [(e1, e2, one_without_tag, 5)] * 2
    compare("`calculate_score`, 30,000 aimed line numbers, one record an attribute dict "
            "(no version tag), the same page again and again",
            calls(native.calculate_score, args), model_fn=calls(model.calculate_score, args),
            calls=len(args), model_repeat=5)


if __name__ == "__main__":
    sys.exit(main())
