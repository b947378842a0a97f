"""Speed of the entity matcher and the token placement, through the test probe.

    python bench/bench_matcher.py [--mb 1.0] [--repeat 20]

Reports MB/s of the one-pass scan of all five patterns (timed inside C++, no
Python objects) on a realistic log text, on Turkish OCR-like prose, and on a
text without digits, next to re's five findall calls; and the placement time
for the tokens of the log text and for 20,000 distinct tokens.
"""

from __future__ import annotations

import argparse
import random
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "fuzz"))

import fuzzlib  # noqa: E402
import probe_build  # noqa: E402

WORDS = (
    "bağlantı sunucu kullanıcı işlem başarılı hata uyarı giriş çıkış şifre değişti müşteri "
    "İstanbul Ankara İzmir Çankaya Kadıköy Üsküdar ödeme fatura tarih saat request response "
    "GET POST status worker session timeout retry host port user=ahmet id=ab12 level=INFO"
).split()


def log_line(r: random.Random) -> str:
    d = f"{r.randint(2019, 2024)}-{r.randint(1, 12):02d}-{r.randint(1, 28):02d}"
    t = f"{r.randint(0, 23):02d}:{r.randint(0, 59):02d}:{r.randint(0, 59):02d}.{r.randint(0, 999):03d}"
    ip = ".".join(str(r.randint(1, 254)) for _ in range(4))
    parts = [d, t, r.choice(["INFO", "WARN", "ERROR"]), f"[worker-{r.randint(1, 16)}]"]
    parts += r.sample(WORDS, r.randint(3, 8))
    k = r.random()
    if k < 0.3:
        parts.append(f"from {ip}:{r.randint(1024, 65535)}")
    elif k < 0.5:
        parts.append(f"host {ip} port {r.randint(100, 65535)}")
    elif k < 0.6:
        parts.append(f"zaman {r.randint(1, 28)}.{r.randint(1, 12)}.{r.randint(1990, 2030)} UTC+{r.randint(1, 12)}")
    elif k < 0.7:
        parts.append(f"at {r.randint(1, 11):02d}:{r.randint(0, 59):02d} {r.choice(['AM', 'PM', 'am', 'pm'])} utc")
    parts += r.sample(WORDS, r.randint(0, 4))
    return " ".join(parts)


def prose_line(r: random.Random) -> str:
    parts = r.sample(WORDS, r.randint(6, 12))
    if r.random() < 0.2:
        parts.append(f"{r.randint(1, 28):02d}/{r.randint(1, 12):02d}/{r.randint(1990, 2030)}")
    if r.random() < 0.1:
        parts.append(f"Tel: {r.randint(200, 599)} {r.randint(100, 999)} {r.randint(10, 99)} {r.randint(10, 99)}")
    return " ".join(parts)


def make_text(line, size: int, seed: int) -> str:
    r = random.Random(seed)
    lines, total = [], 0
    while total < size:
        s = line(r)
        lines.append(s)
        total += len(s) + 1
    return "\n".join(lines)[:size]


def best(f, repeat: int) -> float:
    b = 1e300
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        b = min(b, time.perf_counter() - t0)
    return b


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=1.0)
    ap.add_argument("--repeat", type=int, default=20)
    opts = ap.parse_args()
    probe = probe_build.load_probe()
    size = int(opts.mb * 1_000_000)

    texts = {
        "log": make_text(log_line, size, 1),
        "prose (OCR-like, Turkish)": make_text(prose_line, size, 2),
        "no digits": "".join(c for c in make_text(prose_line, size * 2, 3) if not c.isdigit())[:size],
    }
    print(f"python {sys.version.split()[0]}, {size / 1e6:.1f} M characters per text")
    for name, text in texts.items():
        t, found = probe.time_findall_all(text, opts.repeat)
        assert probe.findall_all(text) == fuzzlib.re_findall(text)
        tre = best(lambda: fuzzlib.re_findall(text), max(1, opts.repeat // 10))
        mb = len(text.encode("utf-8")) / 1e6
        print(f"  findall x5 {name:28} {t * 1e3:7.2f} ms  {mb / t:8.0f} MB/s  ({found} matches; re {tre * 1e3:.0f} ms)")

    log = texts["log"]
    toks = fuzzlib.re_token_spans(log)
    spans = [s for _, s in toks]
    t = probe.time_place(log, spans, opts.repeat)
    print(f"  placement of the log's {len(spans)} tokens: {t * 1e3:.2f} ms")

    # 20,000 distinct tokens in one text: distinct addresses, ports and times.
    r = random.Random(5)
    pieces, seen = [], set()
    while len(seen) < 20000:
        k = r.random()
        if k < 0.5:
            tok = ".".join(str(r.randint(1, 254)) for _ in range(4))
        elif k < 0.8:
            tok = str(r.randint(100, 65535))
        else:
            tok = f"{r.randint(0, 23):02d}:{r.randint(0, 59):02d}:{r.randint(0, 59):02d}"
        seen.add(tok)
        pieces.append(tok)
        pieces.append(" " + " ".join(r.sample(WORDS, 3)) + " ")
    text = "".join(pieces)
    toks = fuzzlib.re_token_spans(text)
    words = [w for w, _ in toks]
    spans = [s for _, s in toks]
    assert probe.place(text, spans) == fuzzlib.model_place(text, words) if len(text) < 300_000 else True
    t = probe.time_place(text, spans, opts.repeat)
    print(f"  placement of {len(spans)} tokens ({len(set(words))} distinct) in {len(text) / 1e6:.2f} M characters: "
          f"{t * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
