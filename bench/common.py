"""Shared set-up of the benchmarks: one process holds the native module, the
plain-Python model and the floor extension (bench/floor/floor.c: the least work
that returns the same result) side by side, the first two imported in a
temporary installation with the real province/district table, so that every
figure is a ratio measured in one run on the same inputs.

Each row prints model / module / floor, the ratio model/module and the module's
time as a multiple of its floor; at the end each script prints its rows as
Markdown for the tables of bench/RESULTS.md.  `--quick` times fewer and shorter rounds."""

from __future__ import annotations

import gc
import hashlib
import os

# numpy's BLAS threads (started with pandas) spin on idle cores and would take
# time from the threads being measured.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import random
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "plain_model"))

from support.installation import make_installation  # noqa: E402

QUICK = "--quick" in sys.argv
LABELS = ["ip address", "ip port", "date", "time", "time_zone"]
MARKDOWN_HEADER = ["| Work | model | module | floor | ratio | module÷floor | target | command |",
                   "|---|---|---|---|---|---|---|---|"]


def load_both():
    """(module, model), imported in a fresh installation with the real table."""
    mod_dir = os.environ.get("UQ_MODULE_DIR")
    if mod_dir:
        sys.path.insert(0, str(Path(mod_dir).resolve()))
    inst = make_installation(Path(tempfile.mkdtemp(prefix="uq-bench-")))
    os.chdir(inst)
    import utils_quenlark_v3_3 as native
    import model
    return native, model


def load_floor():
    """The floor extension, built for this interpreter into build/bench-floor/
    (once per source: the folder is named by its hash)."""
    source = ROOT / "bench" / "floor" / "floor.c"
    digest = hashlib.sha256(source.read_bytes()).hexdigest()[:16]
    out = ROOT / "build" / "bench-floor" / f"{sys.implementation.cache_tag}-{digest}"
    target = out / ("_uq_floor" + sysconfig.get_config_var("EXT_SUFFIX"))
    if not target.exists():
        if os.name == "nt":
            # No C compiler is known to this interpreter there: the Windows
            # benchmark run (tools/windows.py bench) builds it with mingw-w64 into
            # this very place beforehand.
            raise SystemExit(f"the floor extension is not built for this interpreter: {target} "
                             "(under Wine, tools/windows-suite bench VERSION builds it)")
        out.mkdir(parents=True, exist_ok=True)
        partial = out / f"partial-{os.getpid()}.so"  # renamed into place once whole
        cc = os.environ.get("CC") or sysconfig.get_config_var("CC") or "cc"
        subprocess.run([*cc.split(), "-O3", "-march=native", "-shared", "-fPIC", "-Wall",
                        "-I", sysconfig.get_paths()["include"], str(source), "-o", str(partial)],
                       check=True)
        partial.replace(target)
    sys.path.insert(0, str(out))
    import _uq_floor
    return _uq_floor


def cpus_available() -> int | None:
    """The CPUs this process may run on: its affinity (so that `taskset -c 6,7`
    counts 2), on Windows the process's affinity mask; None when unknown."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    if os.name == "nt":
        import ctypes
        from ctypes import wintypes
        mask, system = ctypes.c_size_t(), ctypes.c_size_t()
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        kernel32.GetCurrentProcess.restype = wintypes.HANDLE
        kernel32.GetProcessAffinityMask.argtypes = [wintypes.HANDLE, ctypes.POINTER(ctypes.c_size_t),
                                                    ctypes.POINTER(ctypes.c_size_t)]
        if kernel32.GetProcessAffinityMask(kernel32.GetCurrentProcess(), ctypes.byref(mask),
                                           ctypes.byref(system)):
            return bin(mask.value).count("1")
    return os.cpu_count()


def run_round(fn, number: int) -> tuple[float, list]:
    """(seconds, results) of `number` calls of fn, each result kept until the round
    ends, as a host keeps what it is given until it is done with it.  A result
    dropped at once would hand its memory straight to the next call (the
    allocator's free lists, pages already mapped) and flatter the function: kept,
    every call allocates as the calls of a real batch do.  The results are freed
    by the caller, after the clock has stopped."""
    kept = [None] * number
    t0 = time.perf_counter()
    for i in range(number):
        kept[i] = fn()
    return time.perf_counter() - t0, kept


def _calibrated(fn, min_time: float):
    """(calls per round, the first call's time if that call was a round in itself,
    the first call's result)."""
    dt, kept = run_round(fn, 1)
    result = kept[0]
    number = 1
    while dt < min_time / 4 and number <= 1 << 24:
        number *= 4
        del kept
        dt, kept = run_round(fn, number)
    return number, dt if number == 1 and dt >= min_time else float("inf"), result


def best_times(fns, repeats, *, min_time=0.2):
    """[(best time per call in seconds, the first call's result)] for each function:
    `repeat` rounds of at least `min_time` each (a call as long as a round is a round
    itself), the functions' rounds taken in turn so that a burst of load on a shared
    machine falls on all of them.  Every call's result is kept until its round ends
    (run_round) and freed before the next round starts.  The cyclic GC is off during
    the rounds."""
    if QUICK:
        min_time, repeats = min_time / 4, [min(r, 2) for r in repeats]
    plans = [_calibrated(fn, min_time) for fn in fns]
    best = [first for _, first, _ in plans]
    left = [r - (b < float("inf")) for r, b in zip(repeats, best)]
    gc.disable()
    try:
        for turn in range(max(left)):
            for i, (fn, (number, _, _)) in enumerate(zip(fns, plans)):
                if turn < left[i]:
                    dt, kept = run_round(fn, number)
                    del kept
                    best[i] = min(best[i], dt / number)
    finally:
        gc.enable()
    return [(t, result) for t, (_, _, result) in zip(best, plans)]


def best_time(fn, *, min_time=0.2, repeat=5):
    """(best time per call in seconds, the first call's result), as best_times."""
    return best_times([fn], [repeat], min_time=min_time)[0]


def fmt_time(seconds: float) -> str:
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:.2f} µs"
    return f"{seconds * 1e9:.0f} ns"


def fmt_rate(rate: float) -> str:
    mb = rate / 1e6
    return f"{mb:,.0f} MB/s" if mb >= 1000 else f"{mb:.1f} MB/s" if mb >= 1 else f"{mb:.3f} MB/s"


_ROWS: list[str] = []


def row(work: str, *, model=None, module, floor=None, size: int | None = None,
        target: str = "", note: str = "") -> None:
    """Prints one row and keeps it for the Markdown table.  model, module and floor
    are seconds per call (then the ratios are computed, and MB/s for `size` bytes
    of text), or text as it is to be shown, or None for none."""
    def cell(t):
        if not isinstance(t, float):
            return t or "—"
        return fmt_time(t) + (f" ({fmt_rate(size / t)})" if size else "")

    def times(a, b):
        return f"{a / b:,.1f}×" if isinstance(a, float) and isinstance(b, float) else "—"

    cells = [cell(model), cell(module), cell(floor), times(model, module), times(module, floor)]
    print(f"{work:<58} model {cells[0]:>10}  module {cells[1]:>10}  floor {cells[2]:>10}  "
          f"model/module {cells[3]:>8}  module/floor {cells[4]:>7}" + (f"  {note}" if note else ""),
          flush=True)
    _ROWS.append(f"| {work} | " + " | ".join(cells) + f" | {target} | `{Path(sys.argv[0]).name}` |")


def compare(work: str, module_fn, *, model_fn=None, floor_fn=None, calls: int = 1,
            size: int | None = None, target: str = "", model_repeat: int = 3) -> None:
    """Times the module, its floor and the model on the same work, checks that the
    three return equal results, and prints the row.  Each function makes `calls`
    calls; the row shows the time per call."""
    named = [(name, fn, repeat) for name, fn, repeat in
             (("module", module_fn, 7), ("floor", floor_fn, 7), ("model", model_fn, model_repeat))
             if fn is not None]
    timed = best_times([fn for _, fn, _ in named], [repeat for _, _, repeat in named])
    (t_module, result), figures = timed[0], {}
    for (name, _, _), (t, other) in zip(named[1:], timed[1:]):
        if other != result:
            raise SystemExit(f"{work}: the {name} and the module disagree")
        figures[name] = t / calls
    row(work, module=t_module / calls, size=size and size // calls, target=target, **figures)


def print_markdown() -> None:
    """The rows of this run as Markdown, ready for the table of bench/RESULTS.md."""
    print("\nMarkdown rows:")
    print("\n".join(MARKDOWN_HEADER + _ROWS), flush=True)


# ---------------------------------------------------------------------------
# OCR-like and log-like texts

LOG_WORDS = ("Sayın ilgili kayıt talebi erişim bağlantı kullanıcı abone hat numarası tarih saat "
          "sunucu istemci port adres oturum başlangıç bitiş toplam trafik Müdürlüğü Cumhuriyet "
          "Başsavcılığı soruşturma dosya no esas İstanbul Ankara Kadıköy Çankaya log kaydı ").split()


def _ip(r: random.Random) -> str:
    return ".".join(str(r.randrange(256)) for _ in range(4))


def log_line(r: random.Random) -> str:
    """One line of a connection log: date, time, zone, addresses, ports, words."""
    d = f"{r.randrange(1, 29):02d}.{r.randrange(1, 13):02d}.{r.choice((2022, 2023, 2024))}"
    t = f"{r.randrange(24):02d}:{r.randrange(60):02d}:{r.randrange(60):02d}"
    parts = [d, t, "UTC+3", "src", f"{_ip(r)}:{r.randrange(1024, 65536)}", "->", _ip(r),
             "port", str(r.choice((80, 443, 8080, 993, 3389, r.randrange(1024, 65536)))),
             r.choice(LOG_WORDS), r.choice(LOG_WORDS), f"id={r.randrange(10**6)}",
             f"bytes {r.randrange(10**7)}"]
    return " ".join(parts)


def ocr_line(r: random.Random) -> str:
    """About 80 characters of a recognised page line."""
    return (f"{r.choice(LOG_WORDS).capitalize()} {r.choice(LOG_WORDS)} IP: {_ip(r)} "
            f"port {r.randrange(1024, 65536)} tarih {r.randrange(1, 29):02d}/{r.randrange(1, 13):02d}/2023 "
            f"saat {r.randrange(12):02d}:{r.randrange(60):02d} PM UTC+3")


def log_document(r: random.Random, size: int) -> str:
    lines = []
    n = 0
    while n < size:
        line = log_line(r)
        lines.append(line)
        n += len(line.encode("utf-8")) + 1
    return "\n".join(lines)
