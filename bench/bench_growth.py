"""RegExp_Predict as a document grows: whole calls on 1 and 8 MB (with --large also
16 and 64 MB) of a dense log whose distinct addresses, dates and times grow with
it, beside the standard library's five `findall` (the model's scan, which returns
bare strings) and the floor (the same records built from known spans,
floor.predict), on the same text:

    python bench/bench_growth.py [--large] [--sizes 1,8,16,64] [--rounds 5]
                                 [--round-mb 8] [--quick]

For each size and each of the three:

- time per character of a whole call, the best of the rounds (the three's
  rounds taken in turn; a round makes as many calls as it takes to read 8 MB of
  text, one at 8 MB and more, each result kept until the round ends and freed
  after the clock has stopped; the time of that free is shown too, a call);
- page faults per call (`resource.getrusage`'s minor faults over a round, by
  its calls, the median of the rounds; on Windows GetProcessMemoryInfo's count,
  which holds every fault, "—" where it does not move);
- bytes per record (per string for `findall`): the peak of the Python objects
  traced by `tracemalloc` over one call, and the rise of the process's peak
  resident memory over one call (the peak reset before it), each function in a
  process of its own per size, so that neither peak sees the memory another
  call left behind (on Windows, which cannot reset the peak working set, the
  rise of GetProcessMemoryInfo's peak over the working set before the call, "—"
  where the call stayed below the peak the process had reached before);
- for the module, its scan alone and its placement alone (inside C++, through
  the test probe, as in bench_matcher.py), in nanoseconds a character.

Each size is measured in child processes of its own; the texts are made once by
a seeded generator and kept in build/bench-growth/."""

from __future__ import annotations

import argparse
import gc
import json
import math
import os
import random
try:
    import resource
except ImportError:  # Windows: GetProcessMemoryInfo instead (_page_faults, _peak_rise)
    resource = None
import statistics
import subprocess
import sys
import time
import tracemalloc
from pathlib import Path

from common import LABELS, LOG_WORDS, ROOT, fmt_time, load_both, load_floor, run_round

CACHE = ROOT / "build" / "bench-growth"
GENERATOR_VERSION = 1  # part of the texts' file names: a change of the generator makes new ones
SEED = 27
HEADER = ["| Text | records (distinct texts) | module | × the first row | five `findall` | findall÷module "
          "| floor | module÷floor | freeing (module, floor) | bytes a record, tracemalloc "
          "(module, floor, findall) | bytes a record, peak RSS (module, floor, findall) "
          "| page faults a call (module, floor, findall) | scan, placement alone |",
          "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
FUNCTIONS = ("module", "floor", "findall")


# ---------------------------------------------------------------------------
# The text: a dense connection log whose distinct token texts grow with it

def _date(r: random.Random) -> str:
    """A date of two centuries in one of the forms that logs write."""
    y, m, d = r.randrange(1900, 2100), r.randrange(1, 13), r.randrange(1, 29)
    form = r.randrange(4)
    if form == 0:
        return f"{d:02d}.{m:02d}.{y}"
    if form == 1:
        return f"{y}-{m:02d}-{d:02d}"
    if form == 2:
        return f"{d}/{m}/{y}"
    return f"{y}/{m:02d}/{d:02d}"


def _time(r: random.Random) -> str:
    """A time of day, to the second, half of them with milliseconds."""
    t = f"{r.randrange(24):02d}:{r.randrange(60):02d}:{r.randrange(60):02d}"
    return t + f".{r.randrange(1000):03d}" if r.random() < 0.5 else t


def _ip(r: random.Random) -> str:
    return ".".join(str(r.randrange(256)) for _ in range(4))


def growing_line(r: random.Random) -> str:
    """One line of a connection log, as dense in tokens as common.log_line, with
    every address, date and time drawn from a space far larger than the lines of
    64 MB, so that nearly each is new."""
    parts = [_date(r), _time(r), f"UTC+{r.randrange(1, 13)}", "src",
             f"{_ip(r)}:{r.randrange(1024, 65536)}", "->", _ip(r), "port",
             str(r.randrange(100, 65536)), r.choice(LOG_WORDS), r.choice(LOG_WORDS),
             f"id={r.randrange(10**6)}", f"bytes {r.randrange(10**7)}"]
    return " ".join(parts)


def text_of(mb: float) -> str:
    """The log of `mb` million UTF-8 bytes (about), made once and kept in CACHE."""
    size = int(mb * 1_000_000)
    path = CACHE / f"log-v{GENERATOR_VERSION}-seed{SEED}-{size}.txt"
    if not path.exists():
        r = random.Random(SEED * 1_000_003 + size)
        lines, n = [], 0
        while n < size:
            line = growing_line(r)
            lines.append(line)
            n += len(line.encode("utf-8")) + 1
        CACHE.mkdir(parents=True, exist_ok=True)
        partial = path.with_suffix(f".partial-{os.getpid()}")
        partial.write_text("\n".join(lines), encoding="utf-8")
        partial.replace(path)
    return path.read_text(encoding="utf-8")


# ---------------------------------------------------------------------------
# The three calls, in a child process

def spans_path(mb: float) -> Path:
    return CACHE / f"spans-v{GENERATOR_VERSION}-seed{SEED}-{int(mb * 1_000_000)}.bin"


def loaded(mb: float):
    """(text, native module, floor, the floor's templates, re's five patterns)."""
    native, model = load_both()
    floor = load_floor()
    patterns = (model.RE_IP_ADDRESS, model.RE_PORT_NUMBER, model.RE_DATE, model.RE_TIME,
                model.RE_TIME_ZONE)
    templates = tuple({"label": label, "score": 1, "text": None, "start": None, "end": None}
                      for label in LABELS)
    return text_of(mb), native, floor, templates, patterns


def functions(text, native, floor, templates, patterns, spans: bytes) -> dict:
    """{name: the whole call on `text`, a function of no arguments}."""
    return {"module": lambda: native.RegExp_Predict(text, LABELS),
            "floor": lambda: floor.predict(text, spans, templates),
            "findall": lambda: [p.findall(text) for p in patterns]}


def count_of(name: str, result) -> int:
    return sum(map(len, result)) if name == "findall" else len(result)


def child_time(mb: float, rounds: int, round_mb: float) -> dict:
    """Times the three in turn, round after round; writes the floor's spans first.
    A round of a function makes as many calls as it takes to read `round_mb` MB of
    text (one at 8 MB and more), every result kept until the round ends and freed
    after the clock has stopped: so that at every size a call allocates as a call
    among others in a batch does, not into the memory its predecessor just freed."""
    from bench_extract import spans_of  # the floor's rows, as bench_extract.py builds them
    text, native, floor, templates, patterns = loaded(mb)
    records = native.RegExp_Predict(text, LABELS)
    spans, _ = spans_of(records)
    spans_path(mb).write_bytes(spans)
    distinct = len({rec["text"] for rec in records})
    fns = functions(text, native, floor, templates, patterns, spans)
    if fns["floor"]() != records:
        raise SystemExit(f"{mb} MB: the floor and the module disagree")
    n_records = len(records)
    del records
    nbytes = len(text.encode("utf-8"))
    number = max(1, math.ceil(round_mb * 1e6 / nbytes))
    best = dict.fromkeys(FUNCTIONS, float("inf"))
    freeing = dict.fromkeys(FUNCTIONS, float("inf"))
    faults: dict[str, list[float]] = {name: [] for name in FUNCTIONS}
    counts = {}
    gc.disable()
    try:
        for _ in range(rounds):
            for name in FUNCTIONS:
                f0 = _page_faults()
                dt, kept = run_round(fns[name], number)
                faults[name].append((_page_faults() - f0) / number)
                best[name] = min(best[name], dt / number)
                counts[name] = count_of(name, kept[0])
                t0 = time.perf_counter()
                del kept
                freeing[name] = min(freeing[name], (time.perf_counter() - t0) / number)
    finally:
        gc.enable()
    scan = place = None
    try:
        from support import fuzzlib, probe_build  # tests/ is on the path (common.py)
        probe = probe_build.load_probe()
        scan, _ = probe.time_findall_all(text, max(1, rounds))
        place = probe.time_place(text, [s for _, s in fuzzlib.re_token_spans(text)], max(1, rounds))
    except Exception as exc:  # the probe needs a C++ build; the row is complete without it
        print(f"(scan and placement alone not measured: {exc})", file=sys.stderr)
    return {"characters": len(text), "bytes": nbytes, "records": n_records, "calls": number,
            "distinct": distinct, "best": best, "freeing": freeing,
            "faults": {k: statistics.median(v) if any(v) or os.name != "nt" else None
                       for k, v in faults.items()}, "counts": counts,
            "scan": scan, "place": place}


def _status(field: str) -> int:
    """A field of /proc/self/status, in bytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def _windows_memory() -> tuple[int, int, int]:
    """(page faults, working set, peak working set) of this process, from
    GetProcessMemoryInfo."""
    import ctypes
    from ctypes import wintypes

    class Counters(ctypes.Structure):
        _fields_ = [("cb", wintypes.DWORD), ("PageFaultCount", wintypes.DWORD),
                    *((name, ctypes.c_size_t) for name in (
                        "PeakWorkingSetSize", "WorkingSetSize", "QuotaPeakPagedPoolUsage",
                        "QuotaPagedPoolUsage", "QuotaPeakNonPagedPoolUsage", "QuotaNonPagedPoolUsage",
                        "PagefileUsage", "PeakPagefileUsage"))]

    kernel32 = ctypes.WinDLL("kernel32")
    psapi = ctypes.WinDLL("psapi")
    kernel32.GetCurrentProcess.restype = wintypes.HANDLE
    psapi.GetProcessMemoryInfo.argtypes = [wintypes.HANDLE, ctypes.POINTER(Counters), wintypes.DWORD]
    c = Counters()
    c.cb = ctypes.sizeof(c)
    if not psapi.GetProcessMemoryInfo(kernel32.GetCurrentProcess(), ctypes.byref(c), c.cb):
        raise OSError("GetProcessMemoryInfo failed")
    return c.PageFaultCount, c.WorkingSetSize, c.PeakWorkingSetSize


def _page_faults() -> int:
    """The process's page faults so far: the minor ones on POSIX, all on Windows."""
    if resource is not None:
        return resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    return _windows_memory()[0]


def _peak_rise(fn):
    """(fn's result, the rise of the peak resident memory over the call in bytes,
    or None where it cannot be told)."""
    if os.name != "nt":
        rss0 = _status("VmRSS")
        with open("/proc/self/clear_refs", "w") as f:  # resets the peak (VmHWM) to the RSS now
            f.write("5")
        result = fn()
        return result, _status("VmHWM") - rss0
    # Windows keeps the peak working set for the process's life: the rise is
    # known only when the call took it above the peak reached before.
    _, rss0, peak0 = _windows_memory()
    result = fn()
    peak1 = _windows_memory()[2]
    return result, peak1 - rss0 if peak1 > peak0 else None


def child_memory(mb: float, name: str) -> dict:
    """Bytes of one call of `name`: the rise of the peak RSS over one call, then
    tracemalloc's peak over another, in this process of its own."""
    text, native, floor, templates, patterns = loaded(mb)
    fns = functions(text, native, floor, templates, patterns, spans_path(mb).read_bytes())
    # One call on a short text first, so that what a function builds once a
    # process (class tables, interned keys, compiled patterns) is not counted.
    head = text[:10_000]
    warm = functions(head, native, floor, templates, patterns, b"")[name]()
    del warm
    gc.collect()
    fn = fns[name]
    result, peak_rss = _peak_rise(fn)
    count = count_of(name, result)
    del result
    gc.collect()
    tracemalloc.start()
    result = fn()
    traced = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    del result
    return {"count": count, "peak_rss": peak_rss, "traced": traced}


# ---------------------------------------------------------------------------
# The parent: one child per size for the times, one per size and function for memory

def run_child(*args: str) -> dict:
    env = dict(os.environ)
    if env.get("UQ_MODULE_DIR"):
        env["UQ_MODULE_DIR"] = str(Path(env["UQ_MODULE_DIR"]).resolve())
    out = subprocess.run([sys.executable, str(Path(__file__).resolve()), "--child", *args],
                         env=env, check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def ns_char(seconds: float, chars: int) -> str:
    return f"{seconds / chars * 1e9:.1f} ns"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default=None, help="MB of text, comma-separated (default 1,8)")
    ap.add_argument("--large", action="store_true", help="1, 8, 16 and 64 MB")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--round-mb", type=float, default=8.0,
                    help="MB of text a round reads at least (default 8: one call at 8 MB)")
    ap.add_argument("--quick", action="store_true", help="1 MB only, 2 rounds")
    ap.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    opts = ap.parse_args()
    if opts.child:
        kind, mb = opts.child[0], float(opts.child[1])
        out = (child_time(mb, int(opts.child[2]), float(opts.child[3])) if kind == "time"
               else child_memory(mb, opts.child[2]))
        print(json.dumps(out))
        return
    sizes = ("1,8,16,64" if opts.large else "1" if opts.quick else "1,8") if opts.sizes is None \
        else opts.sizes
    rounds = 2 if opts.quick else opts.rounds
    print(f"python {sys.version.split()[0]}; a dense log with growing distinct texts, seed {SEED}; "
          f"best of {rounds} rounds of at least {opts.round_mb:g} MB of text each", flush=True)
    if os.name == "nt":
        print("on Windows: page faults are GetProcessMemoryInfo's count of all faults (— where it does "
              "not move), the peak is the rise of the peak working set, which cannot be reset (— where "
              "a call stayed below the peak reached before it)", flush=True)
    rows, base = [], None
    for mb in (float(x) for x in sizes.split(",")):
        text_of(mb)  # made here, once, before any child reads it
        t = run_child("time", str(mb), str(rounds), str(opts.round_mb))
        mem = {name: run_child("memory", str(mb), name) for name in FUNCTIONS}
        chars = t["characters"]
        per_char = {name: t["best"][name] / chars for name in FUNCTIONS}
        base = base or per_char["module"]
        for name in FUNCTIONS:
            if mem[name]["count"] != t["counts"][name]:
                raise SystemExit(f"{mb} MB: {name} found {mem[name]['count']} and {t['counts'][name]}")

        def per(field):
            return ", ".join("—" if mem[n][field] is None else f"{mem[n][field] / mem[n]['count']:.0f}"
                             for n in FUNCTIONS)

        faults = ", ".join("—" if t["faults"][n] is None else f"{t['faults'][n]:,.0f}" for n in FUNCTIONS)
        alone = (f"{ns_char(t['scan'], chars)}, {ns_char(t['place'], chars)}"
                 if t["scan"] is not None else "—")
        cells = [f"{t['bytes'] / 1e6:.1f} MB ({chars:,} characters)",
                 f"{t['records']:,} ({t['distinct']:,})",
                 f"{ns_char(t['best']['module'], chars)} ({fmt_time(t['best']['module'])})",
                 f"{per_char['module'] / base:.2f}×",
                 f"{ns_char(t['best']['findall'], chars)} ({fmt_time(t['best']['findall'])})",
                 f"{t['best']['findall'] / t['best']['module']:.2f}×",
                 f"{ns_char(t['best']['floor'], chars)} ({fmt_time(t['best']['floor'])})",
                 f"{t['best']['module'] / t['best']['floor']:.2f}×",
                 f"{fmt_time(t['freeing']['module'])}, {fmt_time(t['freeing']['floor'])}",
                 per("traced"), per("peak_rss"), faults, alone]
        rows.append("| " + " | ".join(cells) + " |")
        print("  ".join(cells), flush=True)
    print("\nGrowth rows, as Markdown:")
    print("\n".join(HEADER + rows), flush=True)


if __name__ == "__main__":
    main()
