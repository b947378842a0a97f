"""Shared set-up of the benchmarks: one process holds the native module and the
plain-Python model side by side, both imported in a temporary installation with
the real province/district table, so that every figure is a ratio measured in
one run on the same inputs."""

from __future__ import annotations

import gc
import os

# numpy's BLAS threads (started with pandas) spin on idle cores and would take
# time from the threads being measured.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import random
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "reference"))

from support.installation import make_installation  # noqa: E402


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


def best_time(fn, *, min_time=0.2, repeat=5) -> float:
    """Best time per call in seconds over `repeat` rounds of at least `min_time`."""
    number = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        dt = time.perf_counter() - t0
        if dt >= min_time / 4 or number > 1 << 24:
            break
        number *= 4
    best = float("inf")
    gc.disable()
    try:
        for _ in range(repeat):
            t0 = time.perf_counter()
            for _ in range(number):
                fn()
            best = min(best, (time.perf_counter() - t0) / number)
    finally:
        gc.enable()
    return best


def fmt_time(seconds: float) -> str:
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.2f} us"


def report(name: str, native_fn, model_fn, *, size_bytes: int | None = None, check=True) -> dict:
    """Times both, checks they agree once, prints one line and returns the figures."""
    if check:
        a, b = native_fn(), model_fn()
        if a != b:
            raise SystemExit(f"{name}: module and model disagree")
    t_native = best_time(native_fn)
    t_model = best_time(model_fn, repeat=3)
    line = f"{name:<58} model {fmt_time(t_model):>10}  module {fmt_time(t_native):>10}  ratio {t_model / t_native:9.1f}x"
    if size_bytes:
        line += f"  module {size_bytes / t_native / 1e6:8.1f} MB/s"
    print(line, flush=True)
    return {"name": name, "model": t_model, "module": t_native, "ratio": t_model / t_native}


# ---------------------------------------------------------------------------
# OCR-like and log-like texts

_WORDS = ("Sayın ilgili kayıt talebi erişim bağlantı kullanıcı abone hat numarası tarih saat "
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
             r.choice(_WORDS), r.choice(_WORDS), f"id={r.randrange(10**6)}",
             f"bytes {r.randrange(10**7)}"]
    return " ".join(parts)


def ocr_line(r: random.Random) -> str:
    """About 80 characters of a recognised page line."""
    return (f"{r.choice(_WORDS).capitalize()} {r.choice(_WORDS)} IP: {_ip(r)} "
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
