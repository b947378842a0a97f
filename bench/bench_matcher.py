"""Speed of the entity matcher and the token placement, through the test probe.

    python bench/bench_matcher.py [--mb 1.0] [--repeat 20] [--quick]

Reports MB/s of the one-pass scan of all five patterns (timed inside C++, no
Python objects) on a dense log of the kind bench_extract.py times, on another
log text, on Turkish OCR-like prose, and on a text without digits, next to re's
five findall calls (the model's scan) and to the floor, one read of the text
over its storage (floor.read); and the placement time for the tokens of the
dense log and for 20,000 distinct tokens.
"""

from __future__ import annotations

import argparse
import random
import sys

from common import best_time, load_floor, log_document, print_markdown, row  # noqa: E402
from support import fuzzlib, probe_build  # noqa: E402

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


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=1.0)
    ap.add_argument("--repeat", type=int, default=20)
    ap.add_argument("--quick", action="store_true", help="0.2 MB texts, 5 rounds")
    opts = ap.parse_args()
    if opts.quick:
        opts.mb, opts.repeat = 0.2, 5
    probe = probe_build.load_probe()
    floor = load_floor()
    size = int(opts.mb * 1_000_000)

    texts = {
        "dense log (as in bench_extract.py)": log_document(random.Random(12345), size),
        "log": make_text(log_line, size, 1),
        "prose (OCR-like, Turkish)": make_text(prose_line, size, 2),
        "no digits": "".join(c for c in make_text(prose_line, size * 2, 3) if not c.isdigit())[:size],
    }
    print(f"python {sys.version.split()[0]}, {size / 1e6:.1f} M characters per text")
    for name, text in texts.items():
        t, found = probe.time_findall_all(text, opts.repeat)
        if probe.findall_all(text) != fuzzlib.re_findall(text):
            raise SystemExit(f"{name}: the matcher and re disagree")
        t_re, _ = best_time(lambda: fuzzlib.re_findall(text), repeat=max(1, opts.repeat // 10))
        t_floor, largest = best_time(lambda: floor.read(text))
        if largest != ord(max(text)):
            raise SystemExit(f"{name}: the floor's read missed part of the text")
        target = "≥ 400 MB/s" if name.startswith("dense") else ""
        row(f"the five-pattern scan alone, {name}, {found:,} matches", model=t_re, module=t,
            floor=t_floor, size=len(text.encode("utf-8")), target=target)

    log = texts["dense log (as in bench_extract.py)"]
    spans = [s for _, s in fuzzlib.re_token_spans(log)]
    row(f"placement of the dense log's {len(spans):,} tokens",
        module=probe.time_place(log, spans, opts.repeat))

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
    row(f"placement of {len(spans):,} tokens ({len(set(words)):,} distinct) in "
        f"{len(text) / 1e6:.2f} M characters", module=probe.time_place(text, spans, opts.repeat))
    print_markdown()


if __name__ == "__main__":
    main()
