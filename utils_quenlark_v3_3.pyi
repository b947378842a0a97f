# Type stub of the native module utils_quenlark_v3_3.
#
# Entity records are plain dicts: "label" (str), "text" (str), "start" and
# "end" (int offsets), "score" and, once the host has set it, "line".  The
# functions read records by item access only, so any Mapping[str, Any] serves
# as input; they always return new dicts.

import configparser as configparser
import re as re
from collections.abc import Container, Iterable, Mapping
from typing import Any
from typing import Pattern as Pattern

import pandas as _pandas

# The module binds pandas as pd; an `import pandas as pd` would not be
# re-exported from a stub.
pd = _pandas

# Compiled entity patterns (str patterns, no flags).
RE_IP_ADDRESS: re.Pattern[str]
RE_PORT_NUMBER: re.Pattern[str]
RE_DATE: re.Pattern[str]
RE_TIME: re.Pattern[str]
RE_TIME_ZONE: re.Pattern[str]

# Read at import from sarnovite_quenlark_v3.ini in the working directory.
config: configparser.ConfigParser
sarnovite_path: str
multiplier_threshold: int
line_score_multiplier_1: int
line_score_multiplier_2: int
bbox_score_multiplier_1: int
bbox_score_multiplier_2: int
line_score_exponent_1: int
line_score_exponent_2: int
char_score_multiplier_1: int
char_score_multiplier_2: int

# sarnovite_path + "\\utils\\iller_ilceler.csv", and the table read from it
# (columns "İl" and "İlçe", one row per district).
csv_file: str
df: _pandas.DataFrame

__test__: dict[str, Any]

def replace_chars(entity: Mapping[str, Any]) -> dict[str, Any]:
    """A cleaned copy of one entity record.

    Deletes from the record's "text" every character that cannot belong to an
    entity of its "label" and sets "end" to "start" plus the new length.  The
    result has the keys label, text, start, end, score and line; the input
    must carry "score" and "line" (KeyError otherwise) and is not changed.
    """

def check_entity(entity: Mapping[str, Any]) -> list[dict[str, Any]]:
    """The entity records that stand in the place of one record.

    Tests the record against the patterns of its label: the record itself
    (rebuilt), an address and a port split out of "address:port", a single
    port, the dates, times, time zones or ports found inside its text, or
    nothing.  Offsets stay those of the text the record was found in; the
    input must carry "score" and "line" and is not changed.
    """

def RegExp_Predict(input_text: str, regex_labels: Container[str]) -> list[dict[str, Any]]:
    """The entities of one text whose label is in `regex_labels`.

    The labels are "ip address", "ip port", "date", "time" and "time_zone".
    Each record is a new dict: label, score (1), text, start, end (character
    offsets into `input_text`); it has no "line", which the host adds before
    it passes the record to check_entity or replace_chars.  Note that any
    number of three to five digits counts as a port, and an address directly
    followed by ":" or "," may be missed or cut.
    """

def calculate_score(
    ent1: Mapping[str, Any],
    ent2: Mapping[str, Any],
    lines_dict: Iterable[Mapping[str, Any]],
    len_ip_addresses: float,
) -> int | float:
    """How far apart two entity records lie: smaller is nearer.

    (LINE_MULTIPLIER * |line distance|) ** LINE_EXPONENT
    + CHAR_MULTIPLIER * |start distance| + BBOX_MULTIPLIER * |bbox[1] distance|,
    with the weights of set 2 when `len_ip_addresses` is below
    multiplier_threshold and of set 1 otherwise.  `lines_dict` is an iterable
    of line records ("line_num", "bbox"); a line not found counts as box 0.
    An int for int weights, lines, offsets and boxes; a float box value (or a
    negative exponent) makes it a float.
    """

def find_il_for_ilce(ilce: str) -> str:
    """The province of a district, as the table writes it ("" when none).

    Rows are tried in table order and compared in the folded form
    (normalize_turkish_characters); the first match wins.
    """

def read_iller_list() -> list[str]:
    """The province names of the table: each distinct name, then its
    str.casefold() form, in ascending order of the names."""

def read_ilceler_list() -> list[str]:
    """The district names of the table: each distinct name, then its
    str.casefold() form, in ascending order of the names."""

def normalize_turkish_characters(s: str) -> str:
    """`s` with ç ğ ı ö ş ü (and their capitals) turned into c g i o s u, then
    lower-cased: the form in which place names are compared."""

def is_city_in_illerList(city_name: str) -> bool:
    """Whether `city_name` names a province of the table, whatever its case and
    whether it is written with Turkish letters or their ASCII look-alikes."""

def is_city_in_ilcelerList(city_name: str) -> bool:
    """Whether `city_name` names a district of the table, whatever its case and
    whether it is written with Turkish letters or their ASCII look-alikes."""

def predict_cities(header_text: str, all_text: str) -> tuple[list[str], list[int]]:
    """The provinces a document names, and a confidence of 1 for each.

    The header is searched first, for province names (as written) and for
    districts (turned into their provinces); only when it yields nothing is
    the whole text searched, for province names alone.  A province may come
    in two casings ("ANKARA", "Ankara"), and the header's names come in an
    order that changes from process to process.
    """
