"""RegExp_Predict: the module against the plain-Python model on one OCR line and on
multi-line documents."""

from __future__ import annotations

import random
import sys
import time

from common import load_both, log_document, ocr_line, report

LABELS = ["ip address", "ip port", "date", "time", "time_zone"]


def main() -> None:
    native, model = load_both()
    r = random.Random(12345)
    line = ocr_line(r)
    report(f"RegExp_Predict, one OCR line ({len(line)} chars)",
           lambda: native.RegExp_Predict(line, LABELS), lambda: model.RegExp_Predict(line, LABELS))
    for size in (200_000, 1_000_000):
        doc = log_document(r, size)
        nbytes = len(doc.encode("utf-8"))
        ntok = len(native.RegExp_Predict(doc, LABELS))
        report(f"RegExp_Predict, log document {nbytes / 1e6:.1f} MB, {ntok} tokens",
               lambda: native.RegExp_Predict(doc, LABELS), lambda: model.RegExp_Predict(doc, LABELS),
               size_bytes=nbytes)
        # The five findall calls alone, through Python's re.
        pats = [native.RE_IP_ADDRESS, native.RE_DATE, native.RE_TIME, native.RE_TIME_ZONE,
                native.RE_PORT_NUMBER]
        t0 = time.perf_counter()
        for p in pats:
            p.findall(doc)
        t_re = time.perf_counter() - t0
        print(f"{'  re.findall of the five patterns alone':<58} {t_re * 1e3:10.2f} ms "
              f"({nbytes / t_re / 1e6:.1f} MB/s)", flush=True)


if __name__ == "__main__":
    sys.exit(main())
