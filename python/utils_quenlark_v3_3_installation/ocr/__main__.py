"""python -m utils_quenlark_v3_3_installation.ocr FILE [options]: the host's document
that the readers make of FILE, as JSON on stdout (see the package's docstring)."""

from __future__ import annotations

import argparse
import json
import sys

from . import FORMATS, Header, OcrError, check_lang, read_file, read_image


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m utils_quenlark_v3_3_installation.ocr",
        description="Print the host's document made of an OCR engine's output (Tesseract's "
                    "TSV or hOCR, ALTO XML, a PDF's text layer) or, with --ocr, of an image.")
    parser.add_argument("file")
    parser.add_argument("--format", choices=FORMATS)
    parser.add_argument("--ocr", action="store_true")
    parser.add_argument("--lang", default="tur")
    parser.add_argument("--tesseract", metavar="PROGRAM")
    parser.add_argument("--header-block", default="1", metavar="[PAGE:]BLOCK")
    args = parser.parse_args(argv)
    try:
        header = Header.parse(args.header_block)
        check_lang(args.lang)
    except ValueError as exc:
        parser.error(str(exc))
    try:
        if args.ocr:
            document = read_image(args.file, args.lang, header, args.tesseract)
        else:
            document = read_file(args.file, args.format, header)
    except OcrError as exc:
        print(f"error: {args.file}: {exc}", file=sys.stderr)
        return 3
    except OSError as exc:
        print(f"error: {args.file}: cannot be read ({exc.strerror or exc})", file=sys.stderr)
        return 3
    sys.stdout.write(json.dumps(document, ensure_ascii=False, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
