"""calculate_score: the worked example, the weight-set boundary, line records,
Python's arithmetic on every number type, and failures.

The default installation has threshold 2; set 1: line multiplier 3, line
exponent 2, bbox multiplier 1, char multiplier 1; set 2: 10, 1, 0, 2.

The calls run in the test process (``mod``: the module and the model), with
results compared through ``snap`` so that an int where a float is due (or the
reverse) fails; the installation with other exponents runs in workers."""

from __future__ import annotations

import builtins

import pytest

from support.direct import MISSING, DictSub, LogMap, PlainMap, outcome, rebound, same_outcome, snap
from support.probes import ok_scalar, probe

WEIGHT_NAMES = ["multiplier_threshold",
                "line_score_multiplier_1", "line_score_multiplier_2",
                "bbox_score_multiplier_1", "bbox_score_multiplier_2",
                "line_score_exponent_1", "line_score_exponent_2",
                "char_score_multiplier_1", "char_score_multiplier_2"]

E1 = {'line': 2, 'start': 40}
E2 = {'line': 4, 'start': 95}
LINES = [{'line_num': 2, 'bbox': [10, 120, 300, 140]}, {'line_num': 4, 'bbox': [12, 180, 280, 200]}]


def fresh(value):
    """A case's argument for one call: a callable (an iterator's maker) is called."""
    return value() if callable(value) and not isinstance(value, type) else value


def score(m, e1=E1, e2=E2, lines=LINES, count=2):
    return m.calculate_score(fresh(e1), fresh(e2), fresh(lines), count)


def same(got, want) -> None:
    """Equal, and of the same types throughout."""
    assert snap(got) == snap(want), (got, want)


WORKED_EXAMPLE = [
    pytest.param(1, 130, id="below-threshold-set-2"),
    pytest.param(2, 151, id="at-threshold-set-1"),
    pytest.param(3, 151, id="above-threshold-set-1"),
    pytest.param(-10**40, 130, id="huge-negative-count"),
    pytest.param(1.999, 130, id="float-just-below"),
    pytest.param(2.0, 151, id="float-equal"),
    pytest.param(True, 130, id="bool-count"),
]


@pytest.mark.parametrize("count, expected", WORKED_EXAMPLE)
def test_worked_example(mod, count, expected):
    same(score(mod, count=count), expected)


@pytest.mark.parametrize("count", [1, 2])
def test_swapping_the_entities_gives_the_same_score(mod, count):
    same(score(mod, e1=E2, e2=E1, count=count), score(mod, count=count))


LINE_RECORD_CASES = [
    pytest.param(E1, E1, LINES, 2, 0, id="same-line-same-start"),
    pytest.param(E1, E1, LINES, 1, 0, id="same-line-same-start-set-2"),
    pytest.param(E1, E2, [], 2, 36 + 55, id="no-line-records"),
    pytest.param(E1, E2, [{'line_num': 7, 'bbox': [0, 1]}], 2, 36 + 55, id="neither-listed"),
    pytest.param(E1, E2, [{'line_num': 9, 'bbox': [0, 500]}], 2, 36 + 55,
                 id="neither-listed-large-corner"),
    pytest.param(E1, E2, [{'line_num': 2, 'bbox': [0, 180, 0, 0]}], 2, 36 + 55 + 180,
                 id="only-first-listed"),
    pytest.param(E1, E1, [{'line_num': 2, 'bbox': [0, 120]}, {'line_num': 2, 'bbox': [0, 150]}],
                 2, 0, id="same-line-one-record-sets-both"),
    pytest.param(E1, E2, [{'line_num': 2, 'bbox': [0, 120]}, {'line_num': 2, 'bbox': [0, 150]}],
                 2, 36 + 55 + 150, id="last-duplicate-wins"),
    pytest.param(E1, E2, ({'line_num': 2, 'bbox': (0, 120)}, {'line_num': 4, 'bbox': (0, 180)}),
                 2, 151, id="tuples"),
    pytest.param(E1, E2, lambda: iter([{'line_num': 2, 'bbox': [0, 120]}, {'line_num': 4, 'bbox': [0, 180]}]),
                 2, 151, id="iterator"),
    pytest.param(E1, E2, [{'bbox': [0, 999]}, {'line_num': 4, 'bbox': [0, 180]}], 2,
                 36 + 55 + 180, id="record-without-line-num-skipped"),
    pytest.param(E1, E2, [{'line_num': 2, 'bbox': {1: 100}}, {'line_num': 4, 'bbox': [0, 180]}],
                 2, 36 + 55 + 80, id="bbox-mapping"),
    pytest.param(E1, E2, [{'line_num': 2.0, 'bbox': [0, 120]}, {'line_num': True, 'bbox': [0, 5]}],
                 2, 36 + 55 + 120, id="float-line-num-equals"),
    pytest.param(E1, E2, [{'line_num': 2, 'bbox': [0, 120.5]}, {'line_num': 4, 'bbox': [0, 180]}],
                 2, 36 + 55 + 59.5, id="float-corner"),
    pytest.param(E1, E2, [PlainMap({'line_num': 2, 'bbox': [0, 120]}), DictSub(line_num=4, bbox=[0, 180])],
                 2, 151, id="mapping-records"),
    pytest.param({'line': 10**30, 'start': -10**20}, {'line': 2, 'start': 10**20}, [], 2,
                 (3 * (10**30 - 2)) ** 2 + 2 * 10**20, id="big-ints"),
    pytest.param({'line': 2.5, 'start': 0.25}, {'line': 4, 'start': 1}, [], 2,
                 (3 * 1.5) ** 2 + 0.75, id="float-line-and-start"),
    pytest.param({'line': 2, 'start': 2**62}, {'line': 4, 'start': -2**62}, [], 2,
                 36 + 2**63, id="char-distance-overflows-machine-word"),
]


@pytest.mark.parametrize("e1, e2, lines, count, expected", LINE_RECORD_CASES)
def test_line_records_and_number_types(mod, e1, e2, lines, count, expected):
    same(score(mod, e1, e2, lines, count), expected)


WEIGHT_CASES = [
    pytest.param({"line_score_exponent_1": 0}, E1, E1, 1, id="exponent-0-same-line"),
    pytest.param({"line_score_exponent_1": 0}, E1, E2, 1 + 55 + 60, id="exponent-0"),
    pytest.param({"line_score_exponent_1": -1}, E1, E2, 1 / 6 + 55 + 60, id="negative-exponent"),
    pytest.param({"line_score_exponent_1": 40}, E1, E2, 6**40 + 55 + 60, id="large-exponent"),
    pytest.param({"line_score_multiplier_1": 10**20, "line_score_exponent_1": 1}, E1, E2,
                 2 * 10**20 + 55 + 60, id="big-multiplier"),
    pytest.param({"line_score_multiplier_1": -3, "line_score_exponent_1": 3}, E1, E2,
                 -216 + 55 + 60, id="negative-multiplier-odd-exponent"),
    pytest.param({"char_score_multiplier_1": 0.5}, E1, E2, 36 + 27.5 + 60, id="float-weight"),
    pytest.param({"bbox_score_multiplier_1": 2**62}, E1, E2, 36 + 55 + 60 * 2**62,
                 id="bbox-overflows-machine-word"),
    pytest.param({"multiplier_threshold": 3}, E1, E2, 130, id="threshold-rebound"),
    pytest.param({"multiplier_threshold": 2.5}, E1, E2, 130, id="float-threshold"),
    pytest.param({"line_score_exponent_1": True}, E1, E2, 6 + 55 + 60, id="bool-exponent"),
]


@pytest.mark.parametrize("values, e1, e2, expected", WEIGHT_CASES)
def test_rebound_weights(mod, values, e1, e2, expected):
    with rebound(mod, **values):
        same(score(mod, e1, e2), expected)


def test_negative_exponent_at_the_same_place(native_mod, model_mod):
    answers = []
    for m in (native_mod, model_mod):
        with rebound(m, line_score_exponent_1=-1):
            answers.append(outcome(lambda: m.calculate_score(E1, E1, [], 2)))
    assert answers[0] == answers[1]
    assert answers[0][:2] == ("err", "ZeroDivisionError")


def score_in(w, e1=E1, e2=E2, lines=LINES, count=2):
    """The answer of the call in the worker ``w``."""
    return probe(w, f"m.calculate_score({e1!r}, {e2!r}, {lines!r}, {count!r})")


@pytest.mark.parametrize("kind", ["native", "model"])
def test_installation_with_zero_and_negative_exponents(workers, kind):
    w = workers(kind, settings={"LINE_SCORE_EXPONENT_1": "0", "LINE_SCORE_EXPONENT_2": "-2",
                                "MULTIPLIER_THRESHOLD": "-7"})
    assert score_in(w, count=-7) == ok_scalar(1 + 55 + 60)
    assert score_in(w, count=-8) == ok_scalar(1 / 400 + 110 + 0)
    # The interpreter's own message (3.14 rewords it), from the same power here.
    with pytest.raises(ZeroDivisionError) as zero_power:
        0.0 ** -2
    assert score_in(w, e2=E1, count=-8) == ("err", "ZeroDivisionError", str(zero_power.value))


ERROR_CASES = [
    pytest.param({'start': 1}, E2, LINES, 2, "KeyError", "'line'", id="ent1-no-line"),
    pytest.param(E1, {'start': 1}, LINES, 2, "KeyError", "'line'", id="ent2-no-line"),
    pytest.param({'line': 2}, E2, LINES, 2, "KeyError", "'start'", id="ent1-no-start"),
    pytest.param(E1, {'line': 4}, [5], 2, "AttributeError",
                 "'int' object has no attribute 'get'", id="line-record-int"),
    pytest.param(E1, E2, {'line_num': 2}, 2, "AttributeError",
                 "'str' object has no attribute 'get'", id="lines-dict-is-a-dict"),
    pytest.param(E1, E2, [{'line_num': 2}], 2, "TypeError",
                 "'NoneType' object is not subscriptable", id="matching-record-no-bbox"),
    pytest.param(E1, E2, [{'line_num': 4, 'bbox': [1]}], 2, "IndexError",
                 "list index out of range", id="short-bbox"),
    pytest.param(E1, E2, [{'line_num': 4, 'bbox': (1,)}], 2, "IndexError",
                 "tuple index out of range", id="short-bbox-tuple"),
    pytest.param(E1, E2, [{'line_num': 4, 'bbox': [0, 'x']}], 2, "TypeError",
                 "unsupported operand type(s) for -: 'int' and 'str'", id="str-corner"),
    pytest.param(E1, E2, None, 2, "TypeError", "'NoneType' object is not iterable",
                 id="lines-none"),
    pytest.param(E1, E2, 'ab', 2, "AttributeError", "'str' object has no attribute 'get'",
                 id="lines-str"),
    pytest.param(E1, E2, LINES, None, "TypeError",
                 "'<' not supported between instances of 'NoneType' and 'int'", id="count-none"),
    pytest.param(E1, E2, LINES, '2', "TypeError",
                 "'<' not supported between instances of 'str' and 'int'", id="count-str"),
    pytest.param(E1, E2, LINES, [2], "TypeError",
                 "'<' not supported between instances of 'list' and 'int'", id="count-list"),
    pytest.param(None, E2, LINES, 2, "TypeError", "'NoneType' object is not subscriptable",
                 id="ent1-none"),
    pytest.param(E1, 'line', LINES, 2, "TypeError", None, id="ent2-str"),
    pytest.param(E1, [1], LINES, 2, "TypeError",
                 "list indices must be integers or slices, not str", id="ent2-list"),
    pytest.param(E1, {}, LINES, 2, "KeyError", "'line'", id="ent2-empty"),
    # a None line equals the None that get gives for a missing line_num
    pytest.param({'line': None, 'start': 0}, E2, [{'nothing': 1}], 2, "TypeError",
                 "'NoneType' object is not subscriptable", id="none-line-matches-missing-line-num"),
    pytest.param({'line': 'a', 'start': 0}, E2, [], 2, "TypeError",
                 "unsupported operand type(s) for -: 'str' and 'int'", id="str-line"),
]


@pytest.mark.parametrize("e1, e2, lines, count, exc_type, message", ERROR_CASES)
def test_failures(native_mod, model_mod, e1, e2, lines, count, exc_type, message):
    same_outcome(native_mod, model_mod, lambda m: m.calculate_score(e1, e2, lines, count),
                 exc_type, message)


@pytest.fixture
def weights(mod):
    """``mod``, its weights put back after the test (which deletes some)."""
    with rebound(mod, **{name: getattr(mod, name) for name in WEIGHT_NAMES}):
        yield mod


@pytest.mark.parametrize("deleted, count, missing", [
    pytest.param(["multiplier_threshold"], 2, "multiplier_threshold", id="threshold"),
    pytest.param(["line_score_multiplier_1", "char_score_multiplier_1"], 2,
                 "line_score_multiplier_1", id="line-multiplier-first"),
    pytest.param(["line_score_exponent_1", "bbox_score_multiplier_1"], 2,
                 "line_score_exponent_1", id="exponent-before-bbox"),
    pytest.param(["bbox_score_multiplier_2", "char_score_multiplier_2"], 1,
                 "bbox_score_multiplier_2", id="bbox-before-char"),
    pytest.param(["char_score_multiplier_2"], 1, "char_score_multiplier_2", id="char"),
])
def test_weights_looked_up_in_order(weights, deleted, count, missing):
    for name in deleted:
        delattr(weights, name)
    with pytest.raises(NameError) as failure:
        score(weights, count=count)
    assert str(failure.value) == f"name '{missing}' is not defined"


def test_only_the_chosen_set_is_looked_up(weights):
    for name in WEIGHT_NAMES:
        if name.endswith("_2"):
            delattr(weights, name)
    same(score(weights, count=2), 151)
    with pytest.raises(NameError):
        score(weights, count=1)


def test_builtins_serve_a_missing_weight(weights):
    del weights.char_score_multiplier_1
    builtins.char_score_multiplier_1 = 3
    try:
        same(score(weights), 36 + 165 + 60)
    finally:
        del builtins.char_score_multiplier_1


def test_read_order_is_the_models(native_mod, model_mod):
    answers = []
    for m in (native_mod, model_mod):
        a, b = LogMap({'line': 2, 'start': 1}), LogMap({'line': 4, 'start': 3})
        r1, r2 = LogMap({'line_num': 4, 'bbox': [0, 1]}), LogMap({'line_num': 2})
        answers.append((outcome(lambda: m.calculate_score(a, b, [r1, 5, r2], 2)),
                        [x.log for x in (a, b, r1, r2)]))
    assert answers[0] == answers[1]
    got = answers[0]
    assert got[0][:2] == ("err", "AttributeError")
    assert got[1][2] == [("get", "line_num"), ("get", "line_num"), ("get", "bbox")]
