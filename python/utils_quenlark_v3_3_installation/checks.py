"""What is wrong with an installation folder, found before the module's import.

The module reads the settings file from the working directory when it is
imported, and the table the settings name; a fault there shows as a
traceback of configparser or pandas, or as a module that reads other
settings than the ones on screen.  check() reads both as the module will and
names each fault in one line: the folder (missing, not a folder, not to be
entered), the settings file (missing, unreadable, saved with a byte order
mark or as UTF-16, UTF-8 text read in another encoding, not INI text, no
[default] section, a setting missing or not an integer, a weight out of the
range the pairing can work with) and the table (on POSIX its backslash file
name, then missing, unreadable, not UTF-8, no İl or İlçe column).

A fault that hides what follows it (a settings file that cannot be parsed
hides the table it names) ends the check; the others are all listed, in the
order the module reads them.
"""

from __future__ import annotations

import ast
import configparser
import csv
import io
import locale
import os
import stat
from pathlib import Path
from typing import Callable, NoReturn

from .layout import INTEGER_SETTINGS, MAX_EXPONENT, MAX_MULTIPLIER, SETTINGS, SETTINGS_FILE, \
    TABLE_COLUMNS, TABLE_SUFFIX

__all__ = ["Problem", "check", "probe", "read_settings", "weights_problem", "weights_problems"]


class Problem(Exception):
    """One fault of an installation; str() is its one-line message,
    "installation FOLDER: what is wrong"."""

    def __init__(self, folder: str | os.PathLike, what: str):
        self.folder = Path(folder)
        self.what = what
        self.message = f"installation {folder}: {what}"
        super().__init__(self.message)


def _one_line(text: object) -> str:
    return " ".join(str(text).split())


def probe(path: Path, fail: Callable[[str], NoReturn]) -> os.stat_result | None:
    """The status of `path`, None when it does not exist; any other reason it
    cannot be looked at (a folder on the way that may not be searched, say)
    goes to `fail` as one line."""
    try:
        return path.stat()
    except (FileNotFoundError, NotADirectoryError):
        return None
    except OSError as exc:
        fail(f"cannot be reached ({exc.strerror or exc})")
    except ValueError as exc:  # a NUL in the name
        fail(f"is not a usable path ({exc})")


def _stop(folder: Path) -> Callable[[str], NoReturn]:
    def fail(what: str) -> NoReturn:
        raise Problem(folder, what)
    return fail


def _check_utf8_read_otherwise(folder: Path, raw: bytes, text: str, encoding: str) -> None:
    """A file saved as UTF-8 whose non-ASCII text the module, reading it in
    another encoding (cp1254, say), would take for other characters: named,
    with the first line that reads otherwise."""
    if raw.isascii():
        return
    try:
        meant = raw.decode("utf-8")
    except UnicodeDecodeError:
        return
    if meant == text:
        return
    for shown, read in zip(meant.splitlines(), text.splitlines()):
        if shown != read:
            raise Problem(folder, f"the settings file {SETTINGS_FILE} is saved as UTF-8, but the "
                                  f"module reads it as {encoding}: {shown.strip()!r} would be read "
                                  f"as {read.strip()!r}; save it in {encoding}")


def read_settings(folder: str | os.PathLike) -> configparser.SectionProxy:
    """The [default] section of the settings file, read as the module reads it
    (a ConfigParser with its defaults, the interpreter's default encoding);
    Problem when it cannot be."""
    folder = Path(folder)
    fail = _stop(folder)
    path = folder / SETTINGS_FILE
    if probe(path, lambda what: fail(f"the settings file {SETTINGS_FILE} {what}")) is None:
        fail(f"no settings file {SETTINGS_FILE}")
    try:
        raw = path.read_bytes()
    except OSError as exc:
        fail(f"cannot read the settings file {SETTINGS_FILE} ({exc.strerror or exc})")
    encoding = locale.getpreferredencoding(False)
    if raw.startswith(b"\xef\xbb\xbf"):
        fail(f"the settings file {SETTINGS_FILE} starts with a UTF-8 byte order mark, which the "
             f"module cannot read (it reads the file as {encoding}); save it as UTF-8 without "
             f"a BOM")
    if raw.startswith((b"\xff\xfe", b"\xfe\xff")):
        fail(f"the settings file {SETTINGS_FILE} is UTF-16 text, which the module cannot read "
             f"(it reads the file as {encoding}); save it as UTF-8 without a BOM")
    try:
        text = raw.decode(encoding)
    except (UnicodeDecodeError, LookupError) as exc:
        fail(f"the settings file {SETTINGS_FILE} cannot be read in the interpreter's default "
             f"encoding {encoding} ({exc})")
    _check_utf8_read_otherwise(folder, raw, text, encoding)
    config = configparser.ConfigParser()
    try:
        config.read_string(text, source=SETTINGS_FILE)
    except configparser.MissingSectionHeaderError as exc:
        fail(f"the settings file {SETTINGS_FILE} has no section header before line "
             f"{exc.lineno} ({exc.line.strip()!r}); the settings belong in a [default] section")
    except configparser.ParsingError as exc:
        lineno, line = exc.errors[0]  # the line, or its repr() before Python 3.13
        try:
            value: object = ast.literal_eval(line)
        except (ValueError, SyntaxError):
            value = None
        text = value if isinstance(value, str) and repr(value) == line else line
        fail(f"the settings file {SETTINGS_FILE}: line {lineno} ({text.strip()!r}) is not a "
             f"setting (NAME = value)")
    except configparser.DuplicateOptionError as exc:
        fail(f"the settings file {SETTINGS_FILE}: line {exc.lineno}: the setting {exc.option} "
             f"is given twice in [{exc.section}]")
    except configparser.DuplicateSectionError as exc:
        fail(f"the settings file {SETTINGS_FILE}: line {exc.lineno}: the section "
             f"[{exc.section}] is given twice")
    except configparser.Error as exc:
        fail(f"the settings file {SETTINGS_FILE}: {_one_line(exc)}")
    if not config.has_section("default"):
        found = ", ".join(f"[{name}]" for name in
                          (["DEFAULT"] if config.defaults() else []) + config.sections())
        fail(f"the settings file {SETTINGS_FILE} has no [default] section (found: "
             f"{found or 'none'}; the name is case-sensitive)")
    return config["default"]


def weights_problems(weights: dict[str, int]) -> list[str]:
    """Why the weights cannot work for the pairing, one line per setting.
    The weight set 2 serves only when MULTIPLIER_THRESHOLD is 2 or more (a
    pairing passes at least one address), so only then is it checked."""
    found = []
    sets = ["1", "2"] if weights["MULTIPLIER_THRESHOLD"] >= 2 else ["1"]
    for which in sets:
        for key in (f"LINE_SCORE_MULTIPLIER_{which}", f"LINE_SCORE_EXPONENT_{which}",
                    f"BBOX_SCORE_MULTIPLIER_{which}", f"CHAR_SCORE_MULTIPLIER_{which}"):
            value = weights[key]
            said = f"the setting {key} in {SETTINGS_FILE} is {value}"
            if "EXPONENT" in key:
                if value < 0:
                    found.append(f"{said}: a negative exponent divides by zero for an address "
                                 f"and a port on one line (use 0 to {MAX_EXPONENT})")
                elif value > MAX_EXPONENT:
                    found.append(f"{said}: so large an exponent takes the scores of a long "
                                 f"document beyond a float, and their computation beyond any "
                                 f"time limit (use 0 to {MAX_EXPONENT})")
            elif abs(value) > MAX_MULTIPLIER:
                found.append(f"{said}: so large a multiplier takes the scores of a long "
                             f"document beyond a float (use -{MAX_MULTIPLIER} to "
                             f"{MAX_MULTIPLIER})")
    return found


def weights_problem(weights: dict[str, int]) -> str | None:
    """The first of weights_problems(), None when the weights can work."""
    found = weights_problems(weights)
    return found[0] if found else None


def _settings_values(folder: Path, section: configparser.SectionProxy,
                     problems: list[Problem]) -> dict[str, str]:
    """The settings the module reads, each missing or bad one a problem."""
    values: dict[str, str] = {}
    for key in SETTINGS:
        try:
            value = section[key]
        except KeyError:
            problems.append(Problem(folder, f"the settings file {SETTINGS_FILE} has no setting "
                                            f"{key} in its [default] section"))
            continue
        except configparser.InterpolationError as exc:
            problems.append(Problem(folder, f"the setting {key} in {SETTINGS_FILE}: "
                                            f"{_one_line(exc)} (write a literal % as %%)"))
            continue
        if key != "SARNOVITE_PATH":
            try:
                int(value)
            except ValueError:
                problems.append(Problem(folder, f"the setting {key} in {SETTINGS_FILE} is "
                                                f"{value!r}, not an integer"))
                continue
        values[key] = value
    return values


def _table_name(folder: Path, root: str, make_link: bool,
                note: Callable[[str], None] | None) -> None:
    """The table's POSIX file name (SARNOVITE_PATH followed by TABLE_SUFFIX,
    backslashes and all), a link to the visible table utils/iller_ilceler.csv.

    A name with backslashes cannot be checked out on Windows, so an
    installation ships utils/iller_ilceler.csv and the backslash name is a
    symbolic link to it: the file an operator edits is the one the module
    reads.  With `make_link` a missing name is made (and a copy with the
    visible table's content replaced by the link), told to `note`; without,
    a missing name is a fault.  A copy with other content is a fault either
    way (the maker's --repair mends it)."""
    from . import InstallationError, TableCopyDiffers, link_table, table_files
    fail = _stop(folder)
    posix, visible = table_files(folder, root)
    if probe(visible, fail) is None:
        return  # the check of the table names what is missing
    repair = f"run `python -m utils_quenlark_v3_3_installation --repair {folder}`"
    if not make_link:
        try:
            if posix.is_symlink() and os.path.samefile(posix, visible):
                return
        except OSError:
            pass
        found = probe(posix, fail)
        if found is None:
            fail(f"the table \"{posix.name}\" that the module reads is missing (on POSIX a link "
                 f"to {visible}); {repair} to make it")
        if stat.S_ISREG(found.st_mode) and not posix.is_symlink():
            try:
                differs = posix.read_bytes() != visible.read_bytes()
            except OSError:
                return  # the check of the table names what cannot be read
            if differs:
                fail(f"the table \"{posix.name}\" that the module reads is a copy that differs "
                     f"from {visible}, the one to edit; {repair} to keep the edited one as the "
                     f"only table")
        return
    try:
        if not link_table(posix, visible):
            return
    except TableCopyDiffers as exc:
        fail(f"{exc}; {repair} to keep the edited one as the only table")
    except (InstallationError, OSError) as exc:
        reason = getattr(exc, "strerror", None) or exc
        if probe(posix, fail) is not None:
            return  # a read-only installation with its table name: read as it is
        fail(f"cannot make the table file \"{posix.name}\", a link to {visible} ({reason})")
    if note is not None:
        note(f"note: made the table's POSIX file name, a link to {visible}: "
             f"the file \"{posix.name}\" in {posix.parent}")


def _table(folder: Path, root: str, problems: list[Problem]) -> None:
    """The table the module reads: there, UTF-8 text, with its two columns."""
    fail = _stop(folder)
    name = root + TABLE_SUFFIX
    table = folder / name
    where = f"the table \"{name}\""
    if probe(table, lambda what: fail(f"{where} {what}")) is None:
        made_from = ""
        if os.sep != "\\":
            made_from = " (nor utils/iller_ilceler.csv below SARNOVITE_PATH, from which it is made)"
        fail(f"{where} does not exist{made_from}")
    try:
        raw = table.read_bytes()
    except OSError as exc:
        fail(f"cannot read {where} ({exc.strerror or exc})")
    try:
        # pandas drops a byte order mark, so a table may have one.
        text = raw.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        fail(f"{where} is not UTF-8 text (byte {exc.start})")
    header = next(csv.reader(io.StringIO(text), delimiter=";"), None)
    for column in TABLE_COLUMNS:
        if header is None or column not in header:
            named = "; ".join(repr(h) for h in header or [])
            if len(named) > 80:
                named = named[:77] + "..."
            problems.append(Problem(folder, f"{where} has no column {column!r} (its first line "
                                            f"names {named or 'nothing'}; columns are separated "
                                            f"by ';')"))


def check(folder: str | os.PathLike, *, make_link: bool = False,
          note: Callable[[str], None] | None = None) -> list[Problem]:
    """The faults of the installation `folder` that the module's import would
    meet, in the order it meets them; an empty list when it can be imported
    from.  Relative paths in the settings are taken from `folder`.

    Nothing is changed unless `make_link` is given: then, on POSIX, the
    table's backslash file name is made when it is missing, a link to
    utils/iller_ilceler.csv (told to `note` as one line), once the settings
    have been found sound."""
    folder = Path(folder)
    problems: list[Problem] = []
    try:
        found = probe(folder, _stop(folder))
        if found is None:
            raise Problem(folder, "no such folder")
        if not stat.S_ISDIR(found.st_mode):
            raise Problem(folder, "not a folder")
        if not os.access(folder, os.X_OK):
            raise Problem(folder, "cannot be entered (no permission to search it)")
        values = _settings_values(folder, read_settings(folder), problems)
        if all(key in values for key in INTEGER_SETTINGS):
            problems += [Problem(folder, what) for what in
                         weights_problems({key: int(values[key]) for key in INTEGER_SETTINGS})]
        if "SARNOVITE_PATH" not in values:
            return problems
        root = values["SARNOVITE_PATH"]
        if os.sep != "\\":
            _table_name(folder, root, make_link and not problems, note)
        _table(folder, root, problems)
    except Problem as problem:
        problems.append(problem)
    return problems

