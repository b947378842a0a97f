"""Entry points of the console scripts utils-quenlark-v3-3-host and
utils-quenlark-v3-3-batch: the example hosts of the checkout's examples/
folder, which the wheel carries in hosts/ beside this file.

The hosts are loaded as the top-level modules they are in the checkout
(host, batch, ...), so that the batch host's functions pickle by those names
for its workers, as when it runs from the checkout.
"""

from __future__ import annotations

import importlib
import sys
from pathlib import Path


def _hosts_folder() -> Path:
    here = Path(__file__).resolve().parent
    for folder in (here / "hosts", here.parent.parent / "examples"):
        if (folder / "host.py").is_file():
            return folder
    raise SystemExit("error: the example hosts are missing from this installation of the "
                     "package (looked for hosts/host.py beside it)")


def _load(name: str):
    folder = str(_hosts_folder())
    if folder not in sys.path:
        sys.path.insert(0, folder)
    return importlib.import_module(name)


def host() -> None:
    sys.exit(_load("host").main())


def batch() -> None:
    sys.exit(_load("batch").main())
