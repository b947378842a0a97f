"""The argument parser of the commands (the maker, the example hosts)."""

from __future__ import annotations

import argparse
import sys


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
