"""Installations: the settings file and the province table in a folder.

The module reads its settings file from the working directory when it is
imported.  ``make_installation(root, settings=None, table=None) -> Path``
writes the settings file ``sarnovite_quenlark_v3.ini`` and the province
table into ``root``.  ``SARNOVITE_PATH`` defaults to ``str(root) + "/"`` so
that the table, whose path is the setting followed by
``\\utils\\iller_ilceler.csv``, is the single file
``root / "\\utils\\iller_ilceler.csv"`` (on POSIX the backslashes are part of
the file name).
"""

from __future__ import annotations

import os
import shutil
from pathlib import Path

TESTS_DIR = Path(__file__).resolve().parent.parent
REPO = TESTS_DIR.parent
MODEL_DIR = TESTS_DIR / "plain_model"
# The real table ships with the repository.
REAL_TABLE = REPO / "data" / "iller_ilceler.csv"

# The names and the default weights of an installation have one home, the
# installation maker's layout (from the installed package, or the checkout's
# python/ folder when it is not installed).
try:
    from utils_quenlark_v3_3_installation import layout as _layout
except ImportError:
    import sys as _sys
    _sys.path.append(str(REPO / "python"))
    from utils_quenlark_v3_3_installation import layout as _layout

MODULE_NAME = _layout.MODULE_NAME
SETTINGS_FILE = _layout.SETTINGS_FILE
TABLE_SUFFIX = _layout.TABLE_SUFFIX
INTEGER_SETTINGS = list(_layout.INTEGER_SETTINGS)

# Weights of the default installation (those of the pair-score worked
# example), as the settings file writes them.
DEFAULT_WEIGHTS = {key: str(value) for key, value in _layout.DEFAULT_WEIGHTS.items()}


class _NoTable:
    def __repr__(self) -> str:
        return "NO_TABLE"


#: ``table=NO_TABLE`` writes no table file at all.
NO_TABLE = _NoTable()

#: Three rows: two provinces, three districts.
TABLE_THREE = "İl;İlçe\nAnkara;Çankaya\nAnkara;Keçiören\nİstanbul;Kadıköy\n"
#: Five rows, one district name under two provinces.
TABLE_FIVE = TABLE_THREE + "Bursa;Yenişehir\nMersin;Yenişehir\n"

#: A small table: two provinces with districts, one district name shared.
SMALL_TABLE = (
    "İl;İlçe\n"
    "Adana;Seyhan\n"
    "Adana;Ceyhan\n"
    "İzmir;Çiğli\n"
    "İzmir;Bornova\n"
    "Bursa;Osmangazi\n"
)


def real_table_path() -> Path:
    if not REAL_TABLE.is_file():
        raise FileNotFoundError(f"the real table is missing: {REAL_TABLE}")
    return REAL_TABLE


def default_sarnovite_path(root: Path) -> str:
    return str(Path(root).resolve()) + "/"


def settings_encoding() -> str:
    """The encoding the module reads the settings file in (configparser's read:
    the interpreter's default, the locale's; cp1252 on Windows, say)."""
    import locale
    return locale.getpreferredencoding(False)


def _settings_bytes(text: str) -> bytes:
    """`text` in the encoding the module reads it in; a test whose settings
    that encoding cannot hold is skipped, naming the character."""
    encoding = settings_encoding()
    try:
        return text.encode(encoding)
    except UnicodeEncodeError as exc:
        import pytest
        pytest.skip(f"the settings file's encoding here, {encoding}, cannot hold "
                    f"{exc.object[exc.start]!r}")


def make_installation(root, settings=None, table=None) -> Path:
    """Write an installation into ``root`` and return ``root`` as a Path.

    ``settings``: None for the defaults; a dict whose items override the
    defaults (keys as written in the file, value None removes the key, new
    keys are appended); a str or bytes written verbatim as the settings file,
    in which the text ``@ROOT@`` stands for the default SARNOVITE_PATH. Text is
    written in the encoding the module reads it in (settings_encoding()).
    ``table``: None for the real table, str (written as UTF-8) or bytes
    (written raw) for a custom one, ``NO_TABLE`` for no table file.  The table
    goes to the path built the module's way from the SARNOVITE_PATH that the
    dict gives (relative paths are taken relative to ``root``); with raw
    settings text it goes to the default place.
    """
    root = Path(root)
    root.mkdir(parents=True, exist_ok=True)
    sarnovite_path = default_sarnovite_path(root)
    ini_path = root / SETTINGS_FILE
    if isinstance(settings, (str, bytes)):
        raw = settings
        if isinstance(raw, str):
            raw = _settings_bytes(raw.replace("@ROOT@", sarnovite_path))
        else:
            raw = raw.replace(b"@ROOT@", _settings_bytes(sarnovite_path))
        ini_path.write_bytes(raw)
        table_path = sarnovite_path + TABLE_SUFFIX
    else:
        values: dict[str, str] = {"SARNOVITE_PATH": sarnovite_path, **DEFAULT_WEIGHTS}
        for key, value in (settings or {}).items():
            if value is None:
                values.pop(key, None)
            else:
                values[key] = str(value)
        lines = ["[default]"] + [f"{k} = {v}" for k, v in values.items()]
        ini_path.write_bytes(_settings_bytes("\n".join(lines) + "\n"))
        table_path = values.get("SARNOVITE_PATH", sarnovite_path) + TABLE_SUFFIX
    if table is not NO_TABLE:
        target = Path(os.path.join(str(root), table_path))
        target.parent.mkdir(parents=True, exist_ok=True)
        if table is None:
            shutil.copyfile(real_table_path(), target)
        elif isinstance(table, bytes):
            target.write_bytes(table)
        else:
            target.write_text(table, encoding="utf-8", newline="")
    return root
