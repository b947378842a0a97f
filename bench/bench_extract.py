"""RegExp_Predict: the module against the plain-Python model and the floor on one
OCR line and on dense log documents of 0.2 and 1 MB (whole calls, in MB/s).

The floor of a call reads the text once and builds the same records from the
spans the module returned (floor.predict)."""

from __future__ import annotations

import random
import struct
import sys

from common import (LABELS, QUICK, compare, load_both, load_floor, log_document, ocr_line,
                    print_markdown)


def spans_of(records: list[dict]):
    """floor.predict's rows for these records: (label index, start, end, index of
    the first record with the same text or -1), and the template per label."""
    first: dict[str, int] = {}
    rows = []
    for i, rec in enumerate(records):
        same = first.setdefault(rec["text"], i)
        rows.append((LABELS.index(rec["label"]), rec["start"], rec["end"], -1 if same == i else same))
    templates = tuple({"label": label, "score": 1, "text": None, "start": None, "end": None}
                      for label in LABELS)
    return b"".join(struct.pack("4q", *r) for r in rows), templates


def main() -> None:
    native, model = load_both()
    floor = load_floor()
    r = random.Random(12345)
    line = ocr_line(r)
    spans, templates = spans_of(native.RegExp_Predict(line, LABELS))
    compare(f"`RegExp_Predict`, one OCR line ({len(line)} characters)",
            lambda: native.RegExp_Predict(line, LABELS),
            model_fn=lambda: model.RegExp_Predict(line, LABELS),
            floor_fn=lambda: floor.predict(line, spans, templates),
            target="≥ 25×; ≤ 3× its floor")
    for size, target in ((200_000, ""), (1_000_000, "≥ 80 MB/s; ≤ 2× its floor")):
        doc = log_document(r, size)
        nbytes = len(doc.encode("utf-8"))
        records = native.RegExp_Predict(doc, LABELS)
        spans, templates = spans_of(records)
        slow_model = QUICK and size > 200_000
        compare(f"`RegExp_Predict`, {nbytes / 1e6:.1f} MB dense log, {len(records):,} tokens, "
                "whole call", lambda: native.RegExp_Predict(doc, LABELS),
                model_fn=None if slow_model else lambda: model.RegExp_Predict(doc, LABELS),
                floor_fn=lambda: floor.predict(doc, spans, templates),
                size=nbytes, target=target, model_repeat=2)
    print_markdown()


if __name__ == "__main__":
    sys.exit(main())
