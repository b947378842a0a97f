"""Differential fuzz of the entity matcher and the token placement.

For each of the five patterns, N seeded random texts built mostly from
near-matches of that pattern are checked against ``re.findall`` for all five
patterns (per pattern and in the one-pass scan), and the tokens found are
placed by the probe (as the text chooses, by the split pass and by the
automaton) and by the plain masked-copy model.  The general
placement is checked on arbitrary tokens, and the matcher as a general engine
on random patterns of its subset.

    python tests/scan/fuzz_matcher.py N [--seed S] [--procs P] [--random-patterns M]

Case k of pattern f uses random.Random(f"{seed}:{f}:{k}"), so any failure is
reproducible from the line it prints.
"""

from __future__ import annotations

import argparse
import multiprocessing as mp
import random
import re
import sys
import time
import warnings
from pathlib import Path

# A script, run from anywhere: the harness's modules are in tests/support.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from support import fuzzlib, probe_build  # noqa: E402


def run_slice(args):
    kind, seed, lo, hi, focus = args
    probe = probe_build.load_probe(build=False)
    failures = []
    checked = skipped = 0
    for k in range(lo, hi):
        r = random.Random(f"{seed}:{focus}:{k}")
        if kind == "text":
            text = fuzzlib.gen_text(r, focus)
            diff = fuzzlib.check_text(probe, text)
            if diff is None and k % 16 == 0:
                diff = fuzzlib.check_text(probe, fuzzlib.gen_long_text(r, focus))
            if diff is None and k % 4 == 0:
                toks = fuzzlib.random_tokens(r, text)
                want = fuzzlib.model_place(text, toks)
                got = probe.place_general(text, toks)
                if got != want:
                    diff = f"place_general {text!r} {toks!r}: got {got!r}, model gives {want!r}"
            checked += 1
        else:
            pattern = fuzzlib.rand_pattern(r)
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    compiled = re.compile(pattern)
            except re.error:
                skipped += 1
                continue
            texts = [fuzzlib.rand_pattern_text(r) for _ in range(8)]
            try:
                got = [probe.findall_pattern(pattern, t) for t in texts]
            except ValueError:
                skipped += 1  # outside the subset (e.g. can match empty)
                continue
            diff = None
            for t, g in zip(texts, got):
                want = compiled.findall(t)
                if g != want:
                    diff = f"pattern {pattern!r} on {t!r}: got {g!r}, re gives {want!r}"
                    break
            checked += 1
        if diff is not None:
            failures.append(f"[{kind} seed={seed} focus={focus} k={k}] {diff}")
            if len(failures) >= 5:
                break
    return kind, focus, checked, skipped, failures


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("n", type=int, help="texts per pattern")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--procs", type=int, default=mp.cpu_count())
    ap.add_argument("--random-patterns", type=int, default=0, help="random patterns of the subset")
    ap.add_argument("--chunk", type=int, default=20000)
    opts = ap.parse_args()

    probe_build.build_probe()  # once, before the workers start
    jobs = []
    for focus in range(5):
        for lo in range(0, opts.n, opts.chunk):
            jobs.append(("text", opts.seed, lo, min(opts.n, lo + opts.chunk), focus))
    for lo in range(0, opts.random_patterns, opts.chunk // 10):
        jobs.append(("pattern", opts.seed, lo, min(opts.random_patterns, lo + opts.chunk // 10), 0))

    t0 = time.time()
    totals: dict[tuple[str, int], list[int]] = {}
    failures: list[str] = []
    with mp.Pool(opts.procs) as pool:
        for kind, focus, checked, skipped, fails in pool.imap_unordered(run_slice, jobs):
            t = totals.setdefault((kind, focus), [0, 0])
            t[0] += checked
            t[1] += skipped
            failures += fails
            for f in fails:
                print("DIFF", f, flush=True)
    elapsed = time.time() - t0
    print(f"python {sys.version.split()[0]}, seed {opts.seed}, {elapsed:.0f} s")
    for (kind, focus), (checked, skipped) in sorted(totals.items()):
        label = fuzzlib.NAMES[focus] if kind == "text" else "random patterns"
        extra = f" ({skipped} outside the subset)" if kind == "pattern" else ""
        print(f"  {label:16} {checked} cases{extra}")
    print("differences:", len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
