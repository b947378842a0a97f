"""The output file of the batch host (examples/batch.py --output FILE).

One line per document, each written whole and flushed as soon as the results
before it are written, so that a crash leaves every finished line readable.
The file is locked for the run (on POSIX): a second run into the same file
stops at once with one line instead of mixing its lines with the first's.

With resume, the lines of an earlier run are read first: the documents with a
result are skipped, and the file is rewritten (atomically) with those lines
only, dropping the failures (which run again) and a last line cut short by a
crash.  A document listed more than once has one line per listing in a full
run; each result line of the file stands for one of them, so that a resumed
run ends with the lines of the full one.
"""

from __future__ import annotations

import json
import os
import re
import stat
from collections import Counter
from pathlib import Path
from typing import Any

from utils_quenlark_v3_3_installation.cli import write_whole

try:
    import fcntl
except ImportError:  # Windows: no lock
    fcntl = None  # type: ignore[assignment]

# A line of the text output: "{document}: N entities, N addresses, provinces: ..."
_TEXT_LINE = re.compile(r"^(.*): \d+ entities, \d+ addresses, provinces: .*$")


class OutputError(Exception):
    """The output file cannot be opened, locked or written: one line."""


class OutputFile:
    def __init__(self, path: str | os.PathLike, resume: bool, as_json: bool):
        self.path = Path(path)
        self.as_json = as_json
        # Result lines in the file per document.
        self.done: Counter[str] = Counter()
        self.file = None
        # Whatever stops the opening (the lock held by another run among them),
        # the file opened so far is closed here, not left to the collector.
        try:
            self._open(resume)
        except OSError as exc:
            self.close()
            raise OutputError(f"cannot write the output {self.path}: "
                              f"{exc.strerror or exc}") from None
        except BaseException:
            self.close()
            raise

    def _lock(self, fd: int) -> None:
        if fcntl is None:
            return
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise OutputError(f"the output {self.path} is being written by another run "
                              f"(it holds its lock); wait for it, or choose another "
                              f"file") from None

    def _open_locked(self, flags: int) -> int:
        """Opens the file into self.file (the descriptor closed if that fails),
        then locks it; returns the descriptor."""
        fd = os.open(self.path, flags | getattr(os, "O_CLOEXEC", 0), 0o644)
        try:
            self.file = os.fdopen(fd, "r+b", buffering=0)
        except BaseException:
            os.close(fd)
            raise
        self._lock(fd)
        return fd

    def _open(self, resume: bool) -> None:
        fd = self._open_locked(os.O_RDWR | os.O_CREAT)
        if not resume:
            if stat.S_ISREG(os.fstat(fd).st_mode):
                self.file.truncate(0)
            return
        data = self.file.read()
        kept = [line for line in data.split(b"\n")[:-1] if self._finished(line)]
        text = b"".join(line + b"\n" for line in kept)
        if text != data:
            # Rewritten under a private name and renamed into place, then
            # locked again: a crash meanwhile leaves the old file whole.
            partial = self.path.with_name(f"{self.path.name}.{os.getpid()}.partial")
            partial.write_bytes(text)
            if fcntl is None:
                # Windows replaces no file that is open (and takes no lock here).
                self.file.close()
            os.replace(partial, self.path)
            self.close()
            self._open_locked(os.O_RDWR)
        self.file.seek(0, os.SEEK_END)

    def _finished(self, line: bytes) -> bool:
        """Whether `line` is the result of a document (counted in self.done)."""
        try:
            text = line.decode("utf-8")
        except UnicodeDecodeError:
            return False
        document = None
        if self.as_json:
            try:
                record = json.loads(text)
            except ValueError:
                return False
            if isinstance(record, dict) and "error" not in record:
                document = record.get("document")
        else:
            match = _TEXT_LINE.match(text)
            document = match.group(1) if match else None
        if not isinstance(document, str):
            return False
        self.done[document] += 1
        return True

    def write(self, text: str | bytes) -> None:
        assert self.file is not None
        data = text if isinstance(text, bytes) else text.encode("utf-8")
        try:
            write_whole(self.file.write, data)  # one line per call
        except OSError as exc:
            raise OutputError(f"cannot write the output {self.path}: "
                              f"{exc.strerror or exc}") from None

    def close(self) -> None:
        if self.file is not None:
            try:
                self.file.close()
            except OSError:
                pass
            self.file = None


def skip_done(documents: list[str], done: Counter[str]) -> list[str]:
    """`documents` without as many listings of each as `done` counts results
    for it (the first ones)."""
    left = Counter(done)
    kept = []
    for document in documents:
        if left[document] > 0:
            left[document] -= 1
        else:
            kept.append(document)
    return kept


def result_line(result: dict[str, Any], as_json: bool) -> str | None:
    """The line of one result (None: a failure, which text output leaves to stderr)."""
    if as_json:
        shown = {k: v for k, v in result.items() if k != "status"}
        return json.dumps(shown, ensure_ascii=False) + "\n"
    if "error" in result:
        return None
    names = ", ".join(result["cities"]["names"]) or "none"
    return (f"{result['document']}: {len(result['entities'])} entities, "
            f"{len(result['pairs'])} addresses, provinces: {names}\n")
