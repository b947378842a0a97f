"""Per-call cost of replace_chars, check_entity and calculate_score on the inputs
of bench_entities.py, in three forms:

  python bench/bench_percall.py [PREFIX]
      time per call of the module and the model, and the ratio, in one run
      (only the workloads whose name starts with PREFIX, when given);
  python bench/bench_percall.py dropped [PREFIX]
      the module's time per call with every result kept until the round ends
      (as every benchmark here times it) and with each dropped at once, and
      how much the second flatters it;
  python bench/bench_percall.py count FUNCTION [CALLS]
      only the module's calls of FUNCTION (replace_chars, check_entity,
      check_entity:LABEL, calculate_score), for an instruction count:

      valgrind --tool=callgrind --callgrind-out-file=cg.out \\
        --toggle-collect='frame::(anonymous namespace)::function_vectorcall*' \\
        python bench/bench_percall.py count calculate_score 2000
      callgrind_annotate cg.out | head

  The instructions collected, divided by the calls, are the module's own
  instructions per call (argument binding, body, everything it calls), without
  the interpreter's dispatch of the call itself."""

from __future__ import annotations

import gc
import random
import sys
import time

from bench_entities import LABELS, host_records, page, score_pairs
from common import load_both, run_round


def dropped_round(fn, number: int) -> tuple[float, None]:
    """(seconds, None) of `number` calls of fn, each result dropped at once (its
    memory then serves the next call)."""
    t0 = time.perf_counter()
    for _ in range(number):
        fn()
    return time.perf_counter() - t0, None


def best_time(fn, repeat=7, min_time=0.2, rounds=run_round) -> float:
    """Best time of one run of `fn`, over `repeat` rounds of at least `min_time`
    each, every result kept until its round ends (common.run_round) unless
    `rounds` says otherwise, with the cyclic GC off during the rounds."""
    number = 1
    while True:
        dt, kept = rounds(fn, number)
        del kept
        if dt >= min_time / 4:
            break
        number *= 2
    best = float("inf")
    gc.disable()
    try:
        for _ in range(repeat):
            dt, kept = rounds(fn, number)
            del kept
            best = min(best, dt / number)
    finally:
        gc.enable()
    return best


def fmt_time(seconds: float) -> str:
    return f"{seconds * 1e6:.3f} us"


def inputs(model):
    r = random.Random(2024)
    records = host_records(model, r, 200)
    lines = page(r, 100)
    pairs = score_pairs(r)
    return records, lines, pairs


def workloads(mod, records, lines, pairs):
    """name -> (function of no arguments running the calls, number of calls)."""
    out = {
        "replace_chars": (lambda: [mod.replace_chars(e) for e in records], len(records)),
        "check_entity": (lambda: [mod.check_entity(e) for e in records], len(records)),
        "calculate_score": (lambda: [mod.calculate_score(x, y, lines, k) for x, y, k in pairs], len(pairs)),
    }
    for label in LABELS:
        sub = [e for e in records if e["label"] == label]
        out[f"replace_chars:{label}"] = (lambda sub=sub: [mod.replace_chars(e) for e in sub], len(sub))
        out[f"check_entity:{label}"] = (lambda sub=sub: [mod.check_entity(e) for e in sub], len(sub))
    return out


def main(argv: list[str]) -> int:
    native, model = load_both()
    records, lines, pairs = inputs(model)
    mine = workloads(native, records, lines, pairs)
    if argv[:1] == ["count"]:
        fn, calls = mine[argv[1]]
        total = int(argv[2]) if len(argv) > 2 else 2000
        for _ in range(max(1, total // calls)):
            fn()
        return 0
    if argv[:1] == ["dropped"]:
        only = argv[1] if len(argv) > 1 else None
        for name, (fn, calls) in mine.items():
            if only and not name.startswith(only):
                continue
            kept, dropped = best_time(fn) / calls, best_time(fn, rounds=dropped_round) / calls
            print(f"{name:<28} kept {fmt_time(kept):>10}  dropped {fmt_time(dropped):>10}  "
                  f"kept/dropped {kept / dropped:5.2f}x", flush=True)
        return 0
    theirs = workloads(model, records, lines, pairs)
    only = argv[0] if argv else None
    for name, (fn, calls) in mine.items():
        if only and not name.startswith(only):
            continue
        if fn() != theirs[name][0]():
            raise SystemExit(f"{name}: module and model disagree")
        t_native = best_time(fn) / calls
        t_model = best_time(theirs[name][0], repeat=3) / calls
        print(f"{name:<28} model {fmt_time(t_model):>10}  module {fmt_time(t_native):>10}  "
              f"ratio {t_model / t_native:7.1f}x", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
