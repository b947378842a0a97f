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

def replace_chars(entity: Mapping[str, Any]) -> dict[str, Any]: ...
def check_entity(entity: Mapping[str, Any]) -> list[dict[str, Any]]: ...
def RegExp_Predict(input_text: str, regex_labels: Container[str]) -> list[dict[str, Any]]: ...

# The score is an int for int weights, lines, offsets and box values; a float
# box coordinate (or a negative exponent) makes it a float.
def calculate_score(
    ent1: Mapping[str, Any],
    ent2: Mapping[str, Any],
    lines_dict: Iterable[Mapping[str, Any]],
    len_ip_addresses: float,
) -> int | float: ...
def find_il_for_ilce(ilce: str) -> str: ...
def read_iller_list() -> list[str]: ...
def read_ilceler_list() -> list[str]: ...
def normalize_turkish_characters(s: str) -> str: ...
def is_city_in_illerList(city_name: str) -> bool: ...
def is_city_in_ilcelerList(city_name: str) -> bool: ...
def predict_cities(header_text: str, all_text: str) -> tuple[list[str], list[int]]: ...
