"""Settings file and province table read at import: failures, accepted
spellings, the table path, odd tables, and what the host may rebind later."""

import os
from pathlib import Path

import pytest

from support.installation import (DEFAULT_WEIGHTS, NO_TABLE, SETTINGS_FILE, TABLE_SUFFIX,
                                  TABLE_THREE, default_sarnovite_path, make_installation,
                                  real_table_path)
from support.direct import rebound, snap
from support.probes import same_answer_but_nan_order
from support.worker import try_import

INIT_ENTRY = "init utils_quenlark_v3_3"
INT_SETTINGS = list(DEFAULT_WEIGHTS)
INT_GLOBALS = [k.lower() for k in INT_SETTINGS]
ALL_SETTINGS = ["SARNOVITE_PATH"] + INT_SETTINGS

SUMMARY = f"""
result = (m.sarnovite_path, m.csv_file, [getattr(m, n) for n in {INT_GLOBALS!r}],
          sorted({{type(getattr(m, n)).__name__ for n in {INT_GLOBALS!r}}}),
          len(m.df), list(m.df.columns), type(m.config).__name__)
"""


def import_both(root, after=SUMMARY):
    """Import native module and model in the same directory; the answers must
    agree in status, exception type and message, and value."""
    nat = try_import(root, "native", after=after)
    mod = try_import(root, "model", after=after)
    assert (nat.status, nat.qualtype, nat.message, nat.value) == \
        (mod.status, mod.qualtype, mod.message, mod.value), (nat.traceback, mod.traceback)
    if not nat.ok:
        assert nat.names.count(INIT_ENTRY) == 1, nat.traceback
    return nat


def ini(*lines):
    return "\n".join(lines) + "\n"


def full_settings(section="default", names=None, path="@ROOT@"):
    names = names or ALL_SETTINGS
    values = [path] + list(DEFAULT_WEIGHTS.values())
    return ini(f"[{section}]", *(f"{n} = {v}" for n, v in zip(names, values)))


class TestImportFailures:
    def test_no_settings_file(self, tmp_path):
        r = import_both(tmp_path)
        assert (r.type, r.message) == ("KeyError", "'default'")

    @pytest.mark.parametrize("settings", [
        pytest.param(full_settings("DEFAULT"), id="upper-case-DEFAULT"),
        pytest.param(full_settings("Default"), id="capitalised"),
        pytest.param(full_settings("other"), id="other-section-only"),
        pytest.param(full_settings(" default"), id="blank-in-header"),
        pytest.param("", id="empty-file"),
    ])
    def test_no_default_section(self, tmp_path, settings):
        r = import_both(make_installation(tmp_path, settings))
        assert (r.type, r.message) == ("KeyError", "'default'")

    def test_settings_path_is_a_directory(self, tmp_path):
        (tmp_path / SETTINGS_FILE).mkdir()
        r = import_both(tmp_path)
        assert (r.type, r.message) == ("KeyError", "'default'")

    @pytest.mark.parametrize("settings, error", [
        pytest.param("SARNOVITE_PATH = x\n[default]\n", "MissingSectionHeaderError",
                     id="no-section-header"),
        pytest.param(full_settings() + "MULTIPLIER_THRESHOLD = 4\n", "DuplicateOptionError",
                     id="duplicate-setting"),
        pytest.param(full_settings() + "[default]\n", "DuplicateSectionError",
                     id="duplicate-section"),
        pytest.param(full_settings() + "just a line\n", "ParsingError", id="line-without-value"),
    ])
    def test_invalid_ini(self, tmp_path, settings, error):
        r = import_both(make_installation(tmp_path, settings))
        assert r.qualtype == f"configparser.{error}"

    @pytest.mark.parametrize("name", ALL_SETTINGS)
    def test_missing_setting(self, tmp_path, name):
        r = import_both(make_installation(tmp_path, {name: None}))
        assert (r.type, r.message) == ("KeyError", repr(name))

    def test_first_missing_setting_is_reported(self, tmp_path):
        r = import_both(make_installation(
            tmp_path, {"LINE_SCORE_EXPONENT_2": None, "LINE_SCORE_MULTIPLIER_1": None}))
        assert r.message == "'LINE_SCORE_MULTIPLIER_1'"

    def test_statements_run_in_order(self, tmp_path):
        # A bad threshold is met before a missing later weight.
        r = import_both(make_installation(
            tmp_path, {"MULTIPLIER_THRESHOLD": "abc", "CHAR_SCORE_MULTIPLIER_2": None}))
        assert r.type == "ValueError"

    @pytest.mark.parametrize("value", ["3.0", "0.5", "1e3", "abc", "0x10", "", "3 4", "--3"])
    def test_integer_setting_not_decimal(self, tmp_path, value):
        r = import_both(make_installation(tmp_path, {"MULTIPLIER_THRESHOLD": value}))
        assert (r.type, r.message) == ("ValueError",
                                       f"invalid literal for int() with base 10: {value!r}")

    @pytest.mark.parametrize("name, value, error", [
        pytest.param("LINE_SCORE_MULTIPLIER_1", "5%", "InterpolationSyntaxError",
                     id="lone-percent"),
        pytest.param("CHAR_SCORE_MULTIPLIER_2", "%(nothing)s", "InterpolationMissingOptionError",
                     id="unknown-reference"),
        pytest.param("SARNOVITE_PATH", "50%off", "InterpolationSyntaxError",
                     id="percent-in-path"),
    ])
    def test_interpolation_error(self, tmp_path, name, value, error):
        r = import_both(make_installation(tmp_path, {name: value}))
        assert r.qualtype == f"configparser.{error}"

    def test_missing_table_file(self, tmp_path):
        r = import_both(make_installation(tmp_path, table=NO_TABLE))
        assert r.type == "FileNotFoundError"
        assert repr(default_sarnovite_path(tmp_path) + TABLE_SUFFIX) in r.message

    @pytest.mark.parametrize("table, error", [
        pytest.param("İl;İlçe\nAdana;Seyhan\n".encode("cp1254"), "UnicodeDecodeError",
                     id="not-utf8"),
        pytest.param(b"", "EmptyDataError", id="empty-file"),
        pytest.param("İl;İlçe\nAdana;Seyhan\nAdana;Ceyhan;X;Y\n", "ParserError",
                     id="too-many-fields"),
    ])
    def test_bad_table(self, tmp_path, table, error):
        r = import_both(make_installation(tmp_path, table=table))
        assert r.type == error


class TestAcceptedSettings:
    def _expected(self, root, ints=None, csv=None, rows=973, path=None):
        path = default_sarnovite_path(root) if path is None else path
        return (path, path + TABLE_SUFFIX if csv is None else csv,
                ints or [int(v) for v in DEFAULT_WEIGHTS.values()], ["int"], rows,
                ["İl", "İlçe"], "ConfigParser")

    def test_default_installation(self, tmp_path):
        r = import_both(make_installation(tmp_path))
        assert r.value == self._expected(tmp_path)

    @pytest.mark.parametrize("transform", [
        pytest.param(str.lower, id="lower-case"),
        pytest.param(str.title, id="title-case"),
    ])
    def test_setting_names_in_any_case(self, tmp_path, transform):
        settings = full_settings(names=[transform(n) for n in ALL_SETTINGS])
        r = import_both(make_installation(tmp_path, settings))
        assert r.value == self._expected(tmp_path)

    def test_default_section_serves_as_fallback(self, tmp_path):
        settings = full_settings("DEFAULT") + "[default]\n"
        r = import_both(make_installation(tmp_path, settings))
        assert r.value == self._expected(tmp_path)

    def test_other_sections_and_settings_ignored(self, tmp_path):
        settings = ini("[extra]", "MULTIPLIER_THRESHOLD = 77") + full_settings() + \
            ini("UNUSED_SETTING = %%", "[more]", "x: y")
        r = import_both(make_installation(tmp_path, settings),
                        after=SUMMARY + "result = (result, m.config.sections())")
        assert r.value == (self._expected(tmp_path), ["extra", "default", "more"])

    @pytest.mark.parametrize("text, value", [
        pytest.param("3", 3, id="plain"),
        pytest.param("  +7  ", 7, id="sign-and-blanks"),
        pytest.param("-3", -3, id="negative"),
        pytest.param("007", 7, id="leading-zeros"),
        pytest.param("1_000", 1000, id="underscore"),
        pytest.param("123456789012345678901234567890", 123456789012345678901234567890,
                     id="unbounded"),
        pytest.param("\u0663", 3, id="arabic-indic-digit"),
    ])
    def test_integer_conversion(self, tmp_path, text, value):
        r = import_both(make_installation(tmp_path, {"MULTIPLIER_THRESHOLD": text}))
        assert r.value[2][0] == value

    def test_colon_separator(self, tmp_path):
        settings = full_settings().replace("MULTIPLIER_THRESHOLD =", "MULTIPLIER_THRESHOLD:")
        r = import_both(make_installation(tmp_path, settings))
        assert r.value == self._expected(tmp_path)

    def test_doubled_percent_and_reference(self, tmp_path):
        root = tmp_path / "50%off"
        path = default_sarnovite_path(root)
        make_installation(root, {"BASE": str(root).replace("%", "%%"),
                                 "SARNOVITE_PATH": "%(base)s/"}, table=NO_TABLE)
        table = Path(path + TABLE_SUFFIX)  # on Windows, utils\\iller_ilceler.csv under the root
        table.parent.mkdir(parents=True, exist_ok=True)
        table.write_bytes(real_table_path().read_bytes())
        r = import_both(root)
        assert r.value == self._expected(root, path=path)

    def test_path_is_not_converted(self, tmp_path):
        r = import_both(make_installation(tmp_path, {"SARNOVITE_PATH": "C:\\data"}))
        assert r.value == self._expected(tmp_path, path="C:\\data",
                                         csv="C:\\data\\utils\\iller_ilceler.csv")
        assert (tmp_path / "C:\\data\\utils\\iller_ilceler.csv").is_file()

    def test_trailing_backslash_doubles(self, tmp_path):
        r = import_both(make_installation(tmp_path, {"SARNOVITE_PATH": "C:\\data\\"}))
        assert r.value[1] == "C:\\data\\\\utils\\iller_ilceler.csv"

    def test_blanks_around_path_dropped_and_non_ascii_root(self, tmp_path):
        root = tmp_path / "kök dizin"
        path = default_sarnovite_path(root)
        make_installation(root, {"SARNOVITE_PATH": f"  {path}  "}, table=NO_TABLE)
        table = Path(path + TABLE_SUFFIX)  # on Windows, utils\\iller_ilceler.csv under the root
        table.parent.mkdir(parents=True, exist_ok=True)
        table.write_bytes(real_table_path().read_bytes())
        r = import_both(root)
        assert r.value == self._expected(root, path=path)


HEADER_ONLY = "İl;İlçe\n"
THREE_ROWS_WIDE = ("Kod;İl;Nüfus;İlçe\n06;Ankara;1;Çankaya\n06;Ankara;2;Keçiören\n"
                   "34;İstanbul;3;Kadıköy\n")
THREE_ROWS_QUOTED = '"İl";"İlçe"\n"Ankara";"Çankaya"\nAnkara;"Keçiören"\n"İstanbul";Kadıköy\n'

PLACE_CALLS = [
    "m.read_iller_list()",
    "m.read_ilceler_list()",
    "m.find_il_for_ilce('KECIOREN')",
    "m.is_city_in_illerList('ISTANBUL')",
    "m.is_city_in_ilcelerList('Kadıköy')",
    "m.predict_cities('Kadıköy/Ankara', '')",
]


class TestTables:
    def test_header_only_table(self, impl_name, workers):
        w = workers(impl_name, table=HEADER_ONLY)
        assert w.eval("(len(m.df), list(m.df.columns))") == (0, ["İl", "İlçe"])
        results = [w.call(e) for e in [
            "m.read_iller_list()", "m.read_ilceler_list()", "m.find_il_for_ilce('Çankaya')",
            "m.find_il_for_ilce(None)", "m.is_city_in_illerList('Ankara')",
            "m.is_city_in_ilcelerList('Çankaya')", "m.predict_cities('Ankara', 'Ankara')"]]
        assert results == [("ok", v) for v in [[], [], "", "", False, False, ([], [])]]

    @pytest.mark.parametrize("table", [
        pytest.param(THREE_ROWS_WIDE, id="extra-columns"),
        pytest.param(THREE_ROWS_QUOTED, id="quoted-fields"),
    ])
    def test_table_variants_work_the_same(self, impl_name, workers, table):
        plain = workers(impl_name, table=TABLE_THREE)
        variant = workers(impl_name, table=table)
        expected = [plain.call(e) for e in PLACE_CALLS]
        assert all(status == "ok" for status, *_ in expected), expected
        assert [variant.call(e) for e in PLACE_CALLS] == expected

    def test_table_loaded_with_read_csv(self, mod):
        import pandas as pd
        assert mod.df.equals(pd.read_csv(mod.csv_file, encoding='utf-8', delimiter=';'))
        assert list(mod.df.index) == list(range(len(mod.df)))

    @pytest.mark.parametrize("table, rows", [
        pytest.param("İl;Ilce\nAnkara;Çankaya\n", 1, id="no-district-column"),
        pytest.param("Il;İlçe\nAnkara;Çankaya\n", 1, id="no-province-column"),
        pytest.param("İl;İlçe\nAnkara;\n;Keçiören\n", 2, id="empty-cells"),
    ])
    def test_bad_columns_fail_only_at_call_time(self, workers, table, rows):
        nat, mod = workers("native", table=table), workers("model", table=table)
        calls = PLACE_CALLS + ["m.find_il_for_ilce('Çankaya')"]
        assert nat.eval("len(m.df)") == rows
        got = [nat.call(e) for e in calls]
        want = [mod.call(e) for e in calls]
        # An empty cell is a NaN, whose hash is its address: the failed sort of
        # the name list may name the two types in either order.
        assert all(same_answer_but_nan_order(g, w) for g, w in zip(got, want)), (got, want)
        assert len(got) == len(want)
        assert any(answer[0] == "err" for answer in got)


class TestAfterImport:
    def test_editing_settings_file_changes_nothing(self, impl_name, workers, tmp_path):
        root = make_installation(tmp_path)
        w = workers.worker(root, impl_name)
        (root / SETTINGS_FILE).write_text("[default]\nMULTIPLIER_THRESHOLD = 9\n", encoding="utf-8")
        os.remove(default_sarnovite_path(root) + TABLE_SUFFIX)
        assert w.eval("(m.multiplier_threshold, m.config['default']['MULTIPLIER_THRESHOLD'],"
                      " len(m.df), m.read_iller_list()[:2])") == (2, "2", 973, ["Adana", "adana"])

    @staticmethod
    def score(m):
        return m.calculate_score({'line': 2, 'start': 40}, {'line': 4, 'start': 95},
                                 [{'line_num': 2, 'bbox': [10, 120, 300, 140]},
                                  {'line_num': 4, 'bbox': [12, 180, 280, 200]}], 1)

    def test_rebinding_threshold_changes_next_score(self, mod):
        assert snap(self.score(mod)) == snap(130)
        with rebound(mod, multiplier_threshold=1):
            assert snap(self.score(mod)) == snap(151)
        with rebound(mod, char_score_multiplier_2=0):
            assert snap(self.score(mod)) == snap(20)
        assert snap(self.score(mod)) == snap(130)

    def test_rebinding_df_changes_next_list(self, mod):
        import pandas as pd
        with rebound(mod, df=pd.DataFrame({'İl': ['Bursa', 'Adana', 'Bursa'], 'İlçe': ['x', 'y', 'z']})):
            assert mod.read_iller_list() == ["Adana", "adana", "Bursa", "bursa"]
        assert len(mod.read_iller_list()) == 162

    def test_config_object_stays_bound(self, mod, installation):
        expected = {"sarnovite_path": default_sarnovite_path(installation),
                    **{k.lower(): v for k, v in DEFAULT_WEIGHTS.items()}}
        assert (mod.config.sections(), dict(mod.config['default'])) == (["default"], expected)
