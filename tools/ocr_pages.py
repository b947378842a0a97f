#!/usr/bin/env python3
"""The recorded OCR pages of the tests (tests/data/ocr/), made again from nothing.

    python tools/ocr_pages.py [--out FOLDER] [--tesseract PROGRAM] [--font TTF]

Renders three Turkish pages written for this project (a server-incident report,
an invoice, and a degraded copy of the report: smaller, blurred, noisy, slightly
turned and saved as a JPEG) with Pillow and DejaVu Sans, and has Tesseract read each
with its Turkish data (`-l tur`), writing its TSV, hOCR, ALTO and PDF outputs beside
the page:

    NAME.png / NAME.jpg     the page
    NAME.truth.json         what the page holds: the rendered lines as the host's
                            document (line numbers, boxes in page pixels, text)
    NAME.tsv NAME.hocr NAME.xml NAME.pdf   Tesseract's outputs

Tesseract is the one on PATH, or, where the machine has none, the one in the Debian
root folder of tools/sid-root (tools/tesseract-in-root); the font is DejaVu Sans from
Debian's fonts-dejavu-core, on the machine or in that root folder.  The pages
themselves come out the same on every run (the noise is seeded); what Tesseract reads
depends on its version and its language data (5.5.0 and Debian's tesseract-ocr-tur
made the committed files).
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
OUT = REPO / "tests" / "data" / "ocr"
FONT_IN_DEBIAN = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
BOLD_IN_DEBIAN = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"

WIDTH, HEIGHT = 1240, 1754      # A4 at 150 dots per inch
MARGIN = 90
SIZE = 26                       # pixels: about 12.5 points at 150 dpi

# Each page: blocks of lines, a blank line's gap between blocks; a block's first
# line in bold when it starts with "#".
REPORT = [
    ["#SUNUCU OLAY RAPORU",
     "Bilgi İşlem Daire Başkanlığı - Veri Merkezi",
     "Kızılay Mah. Atatürk Bulvarı No:211 Çankaya / ANKARA"],
    ["Rapor No: 2024/117          Düzenleme tarihi: 13.03.2024",
     "Olay: Yetkisiz erişim denemesi ve hizmet kesintisi"],
    ["#Zaman çizelgesi",
     "İlk uyarı: 12.03.2024 02:14:37 UTC+3",
     "Kesinti başladı: 12.03.2024 02:31 UTC+03:00",
     "Hizmet döndü: 2024-03-12 04:02:10 UTC",
     "Yedek merkeze aktarım: 12/03/2024 05:30 (UTC+3)"],
    ["#Kaynak adresler",
     "1 185.220.101.47 port 443 12.03.2024 02:14:37",
     "2 45.155.205.233 port 8080 12.03.2024 02:20:05",
     "3 91.240.118.172 port 22 12.03.2024 02:27:41",
     "Hedef sunucu 212.175.36.18 port 8443 (İzmir yedek merkezi)"],
    ["#İletişim",
     "Nöbetçi mühendis: 0312 555 41 27, dahili 2231",
     "Olay İstanbul ve Bursa şubelerine de bildirilmiştir."],
]

INVOICE = [
    ["#FATURA",
     "Marmara Yazılım Hizmetleri A.Ş.",
     "Bağdat Cad. No:148 Kadıköy/İSTANBUL",
     "Vergi Dairesi: Kadıköy  Vergi No: 6120458733"],
    ["Fatura No: MYH2024000381",
     "Fatura tarihi: 05.04.2024   Saat: 16:42",
     "Son ödeme tarihi: 05.05.2024"],
    ["#Alıcı",
     "Ege Lojistik Ltd. Şti.",
     "Alsancak Mah. 1476 Sok. No:9 Konak / İZMİR",
     "Tel: 0232 464 18 90"],
    ["#Hizmetler",
     "1 Sunucu barındırma (Nisan 2024)      1 adet     4.250,00 TL",
     "2 Yedekleme hizmeti 500 GB            1 adet     1.180,00 TL",
     "3 Sabit IP 88.255.71.14 aylık ücreti   1 adet       350,00 TL"],
    ["Ara toplam: 5.780,00 TL   KDV %20: 1.156,00 TL",
     "Genel toplam: 6.936,00 TL"],
    ["Banka: TR12 0006 4000 0011 2345 6789 01",
     "Müşteri hizmetleri: 0850 333 12 12"],
]


def find_tesseract(explicit: str | None = None) -> list[str]:
    """The command that runs Tesseract: `explicit`, the one on PATH, or the one in
    the root folder of tools/sid-root (run through tools/tesseract-in-root)."""
    if explicit:
        return [explicit]
    found = shutil.which("tesseract")
    if found:
        return [found]
    return [str(HERE / "tesseract-in-root")]


def font_bytes(name: str = FONT_IN_DEBIAN) -> bytes:
    """DejaVu Sans from Debian's fonts-dejavu-core: the machine's, else the root
    folder's (read with `tools/sid-root run cat`)."""
    path = Path(name)
    if path.is_file():
        return path.read_bytes()
    proc = subprocess.run([str(HERE / "sid-root"), "run", "cat", name],
                          capture_output=True, timeout=600)
    if proc.returncode != 0 or not proc.stdout:
        tail = proc.stderr.decode("utf-8", "replace").strip().splitlines()
        raise RuntimeError(f"cannot read the font {name}: "
                           f"{tail[-1] if tail else 'not on the machine nor in the root folder'}")
    return proc.stdout


def render(blocks: list[list[str]], regular: bytes, bold: bytes):
    """The page (a Pillow image, 8-bit grey) and its lines as the host's document:
    numbered in reading order, boxes in page pixels."""
    import io
    from PIL import Image, ImageDraw, ImageFont

    font = ImageFont.truetype(io.BytesIO(regular), SIZE)
    heavy = ImageFont.truetype(io.BytesIO(bold), SIZE + 4)
    image = Image.new("L", (WIDTH, HEIGHT), 255)
    draw = ImageDraw.Draw(image)
    lines = []
    y = MARGIN
    for block in blocks:
        for i, text in enumerate(block):
            face = font
            if i == 0 and text.startswith("#"):
                text, face = text[1:], heavy
            x0, y0, x1, y1 = draw.textbbox((MARGIN, y), text, font=face)
            draw.text((MARGIN, y), text, font=face, fill=0)
            lines.append({"line_num": len(lines) + 1, "bbox": [x0, y0, x1, y1], "text": text})
            y += int(SIZE * 1.6)
        y += SIZE
    header = " ".join(line["text"] for line in lines[:len(blocks[0])])
    return image, {"header_text": header,
                   "pages": [{"page": 1, "width": WIDTH, "height": HEIGHT, "lines": lines}]}


def degrade(image, seed: int = 36):
    """A poor copy: scaled to 80 %, turned by 0.6 degrees, blurred, with grey
    noise and dust, as a JPEG of quality 55 would keep it."""
    from PIL import Image, ImageFilter

    rng = random.Random(seed)
    small = image.resize((int(WIDTH * 0.8), int(HEIGHT * 0.8)), Image.BILINEAR)
    turned = small.rotate(0.6, resample=Image.BILINEAR, expand=False, fillcolor=255)
    blurred = turned.filter(ImageFilter.GaussianBlur(1.1))
    pixels = blurred.load()
    w, h = blurred.size
    for y in range(h):
        for x in range(w):
            v = pixels[x, y] + int(rng.gauss(0, 18))
            if rng.random() < 0.002:
                v = rng.randrange(0, 120)       # dust
            pixels[x, y] = 0 if v < 0 else 255 if v > 255 else v
    return blurred


def scale_truth(truth: dict, factor: float) -> dict:
    """The truth of a page scaled by `factor` (the turn of the degraded copy moves
    its boxes by a few pixels more, which the truth does not follow)."""
    out = json.loads(json.dumps(truth))
    page = out["pages"][0]
    page["width"], page["height"] = int(WIDTH * factor), int(HEIGHT * factor)
    for line in page["lines"]:
        line["bbox"] = [round(v * factor) for v in line["bbox"]]
    return out


def run_tesseract(command: list[str], image: Path, base: Path) -> float:
    """Tesseract on `image`, writing base.tsv, .hocr, .xml (ALTO) and .pdf; the
    seconds it took."""
    # Named from the checkout (where tools/tesseract-in-root runs it too), so that
    # the outputs, which name the image, hold no folder of this machine.
    image, base = (os.path.relpath(p, REPO) if p.is_relative_to(REPO) else str(p)
                   for p in (image.resolve(), base.resolve()))
    started = time.perf_counter()
    proc = subprocess.run([*command, image, base, "-l", "tur", "tsv", "hocr", "alto", "pdf"],
                          capture_output=True, timeout=600, cwd=REPO,
                          env=dict(os.environ, OMP_THREAD_LIMIT="1"))
    seconds = time.perf_counter() - started
    if proc.returncode != 0:
        tail = proc.stderr.decode("utf-8", "replace").strip().splitlines()
        raise RuntimeError(f"tesseract failed on {image}: {tail[-1] if tail else proc.returncode}")
    return seconds


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=Path, default=OUT)
    parser.add_argument("--tesseract", help="the Tesseract program (default: PATH, else "
                                            "the root folder of tools/sid-root)")
    parser.add_argument("--font", default=FONT_IN_DEBIAN)
    parser.add_argument("--bold", default=BOLD_IN_DEBIAN)
    args = parser.parse_args(argv)
    args.out.mkdir(parents=True, exist_ok=True)
    regular, bold = font_bytes(args.font), font_bytes(args.bold)
    command = find_tesseract(args.tesseract)

    report, report_truth = render(REPORT, regular, bold)
    invoice, invoice_truth = render(INVOICE, regular, bold)
    pages = [("report", report, report_truth, ".png"),
             ("invoice", invoice, invoice_truth, ".png"),
             ("report-degraded", degrade(report), scale_truth(report_truth, 0.8), ".jpg")]
    for name, image, truth, suffix in pages:
        path = args.out / (name + suffix)
        if suffix == ".jpg":
            image.save(path, quality=55, dpi=(120, 120))
        else:
            image.save(path, optimize=True, dpi=(150, 150))
        (args.out / f"{name}.truth.json").write_text(
            json.dumps(truth, ensure_ascii=False, indent=1) + "\n", encoding="utf-8")
        seconds = run_tesseract(command, path, args.out / name)
        print(f"{name}: {path.name}, tesseract {seconds:.2f} s", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
