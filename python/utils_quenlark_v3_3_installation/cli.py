"""What the commands (the maker, the example hosts) share: their argument
parser, and the write of a whole output."""

from __future__ import annotations

import argparse
import errno
import sys
from typing import Callable


def write_whole(write: Callable[[memoryview], int | None], data: bytes) -> None:
    """Write all of `data` with `write`, a binary stream's write method, or
    raise OSError.

    A buffered stream returns a short count instead of raising when its file
    took part of a large write and then failed (a pipe whose reader has
    gone, after 64 KB): the rest is written by the next call, which then
    raises the error.  A call that writes nothing (0, or None from a
    non-blocking file that would block) is an error itself, so that the
    loop always ends.
    """
    view = memoryview(data)
    while view:
        written = write(view)
        if not written:
            raise OSError(errno.EIO, "a write took none of the bytes left")
        view = view[written:]


class ArgumentParser(argparse.ArgumentParser):
    """An argparse parser whose --help and --version fail loudly on stdout.

    From Python 3.12 on argparse drops an OSError of its own messages; a help
    text written to a full disk would then end with exit status 0.  Here a
    failed write to stdout raises the OSError, for the command to report;
    one to stderr (a usage error's message) is dropped, as nothing is left to
    report it on.
    """

    def _print_message(self, message: str, file=None) -> None:
        if not message:
            return
        file = file or sys.stderr
        try:
            file.write(message)
            file.flush()
        except (AttributeError, OSError):
            if file is sys.stdout:
                raise
