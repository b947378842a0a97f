"""Import cost: the module's own work beyond importing pandas and reading the table.

Each round starts a fresh interpreter in an installation, imports pandas, reads
the table once to warm pandas' parser up and times a second `pd.read_csv` of it,
then times `import utils_quenlark_v3_3`; the module's own share is the import time
minus that table read. Best of 7 rounds (3 with --quick)."""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
from pathlib import Path

from common import QUICK, ROOT, make_installation, print_markdown, row

CHILD = r"""
import os, sys, time
mod_dir = os.environ.get("UQ_MODULE_DIR")
if mod_dir:
    sys.path.insert(0, mod_dir)
import pandas as pd, re, configparser, typing
csv = os.path.abspath(".") + "/" + "\\utils\\iller_ilceler.csv"
pd.read_csv(csv, encoding="utf-8", delimiter=";")  # the first read warms pandas' parser up
t0 = time.perf_counter(); pd.read_csv(csv, encoding="utf-8", delimiter=";"); t_csv = time.perf_counter() - t0
t_re = 0.0
if PRECOMPILE:
    # The body's five re.compile calls then hit re's own cache.
    t0 = time.perf_counter()
    for text in PATTERNS:
        re.compile(text)
    t_re = time.perf_counter() - t0
t0 = time.perf_counter(); import utils_quenlark_v3_3; t_imp = time.perf_counter() - t0
print(t_csv, t_imp, t_re)
"""


def pattern_texts() -> list[str]:
    import re
    src = (ROOT / "src" / "entities" / "patterns.hpp").read_text(encoding="utf-8")
    return re.findall(r'R"pat\((.*?)\)pat"', src)[:5]


def main() -> None:
    inst = make_installation(Path(tempfile.mkdtemp(prefix="uq-bench-import-")))
    env = dict(os.environ)
    if env.get("UQ_MODULE_DIR"):
        env["UQ_MODULE_DIR"] = str(Path(env["UQ_MODULE_DIR"]).resolve())
    texts = pattern_texts()
    for precompile in (False, True):
        code = f"PRECOMPILE = {precompile}\nPATTERNS = {texts!r}\n" + CHILD
        best = None
        for _ in range(3 if QUICK else 7):
            out = subprocess.run([sys.executable, "-c", code], cwd=inst, env=env,
                                 capture_output=True, text=True, check=True).stdout.split()
            t_csv, t_imp, t_re = (float(x) for x in out)
            own = t_imp - t_csv
            if best is None or own < best[0]:
                best = (own, t_csv, t_imp, t_re)
        own, t_csv, t_imp, t_re = best
        what = "`re` already holding the five patterns" if precompile else "cold"
        row(f"import, the module's own work beyond importing pandas and reading the table, {what}",
            module=own, target="≤ 1 ms" if precompile else "",
            note=f"table read {t_csv * 1e3:.2f} ms, whole import {t_imp * 1e3:.2f} ms"
                 + (f", the five re.compile beforehand {t_re * 1e3:.2f} ms" if precompile else ""))
    print_markdown()


if __name__ == "__main__":
    main()
