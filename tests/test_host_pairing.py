"""The host's pruned pairing (examples/pairing.py) against scoring every pair.

The score here is the pair score's formula written out, so that thousands of
documents run in a second; that the host's pairs are those of the module's own
calculate_score over every pair is shown end to end in test_host_inputs.py.
"""

from __future__ import annotations

import importlib.util
import random

import pytest

from support.installation import REPO

_spec = importlib.util.spec_from_file_location("pairing", REPO / "examples" / "pairing.py")
pairing = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(pairing)


def formula(weights):
    line_mult, line_exp, box_mult, char_mult = weights

    def score(a, p, box_of):
        line = (line_mult * abs(a["line"] - p["line"])) ** line_exp
        char = char_mult * abs(a["start"] - p["start"])
        return line + char + box_mult * abs(box_of(a["line"]) - box_of(p["line"]))
    return score


def every_pair(addresses, ports, score):
    """The answer of scoring all pairs: the first port of the smallest score."""
    results = []
    for a in addresses:
        best = None
        for index, p in enumerate(ports):
            s = score(a, p)
            if best is None or s < best[0]:
                best = (s, index)
        results.append(best)
    return results


def random_document(rng, lines, entities, float_boxes):
    boxes = {n: (rng.uniform(0, 5000) if float_boxes and rng.random() < 0.5
                 else rng.randrange(0, 5000)) for n in range(1, lines + 1)}
    def entity():
        # Few distinct starts and lines: ties of score, line and start abound.
        return {"line": rng.randrange(1, lines + 1), "start": rng.randrange(0, 12) * 3}
    addresses = [entity() for _ in range(entities)]
    ports = [entity() for _ in range(rng.randrange(0, 2 * entities))]
    return addresses, ports, boxes


WEIGHTS = [(3, 2, 1, 1), (10, 1, 0, 2), (0, 0, 0, 0), (1, 0, 5, 0), (0, 3, 1, 1),
           (2, 1, 0, 0), (1, 16, 1, 1)]


@pytest.mark.parametrize("weights", WEIGHTS, ids=lambda w: "-".join(map(str, w)))
@pytest.mark.parametrize("float_boxes", [False, True], ids=["int-boxes", "float-boxes"])
def test_pruned_pairs_are_those_of_every_pair(weights, float_boxes):
    rng = random.Random(hash((weights, float_boxes)) & 0xFFFF)
    for _ in range(300):
        addresses, ports, boxes = random_document(rng, rng.randrange(1, 30), rng.randrange(1, 12),
                                                  float_boxes)
        score = formula(weights)
        calls = []

        def counted(a, p):
            calls.append((a, p))
            return score(addresses[a], ports[p], boxes.__getitem__)

        got = pairing.pair_all(addresses, ports, boxes.__getitem__, counted, weights)
        want = every_pair(addresses, ports, lambda a, p: score(a, p, boxes.__getitem__))
        if not ports:
            assert got == [None] * len(addresses)
            continue
        assert got == want, (addresses, ports, boxes)
        assert len(calls) <= len(addresses) * len(ports)


def test_weights_that_allow_no_bound_score_every_pair():
    rng = random.Random(5)
    addresses, ports, boxes = random_document(rng, 20, 10, False)
    # A negative char multiplier rewards distance: no port can be left out.
    weights = (3, 2, 1, -1)
    score = formula(weights)
    got = pairing.pair_all(addresses, ports, boxes.__getitem__,
                           lambda a, p: score(addresses[a], ports[p], boxes.__getitem__), None)
    assert got == every_pair(addresses, ports, lambda a, p: score(a, p, boxes.__getitem__))


def test_a_long_log_needs_few_scores_and_the_cap_stops_what_cannot_be_pruned():
    lines = 200_000
    addresses = [{"line": n, "start": 2} for n in range(1, lines, 2)]
    ports = [{"line": n, "start": 20} for n in range(2, lines, 2)]
    weights = (3, 2, 1, 1)
    score = formula(weights)
    box_of = lambda line: 30 * line  # noqa: E731
    calls = 0

    def counted(a, p):
        nonlocal calls
        calls += 1
        return score(addresses[a], ports[p], box_of)

    best = pairing.pair_all(addresses, ports, box_of, counted, weights)
    # The ports above and below score the same: the first of them wins, the
    # one above.  Only the neighbours are scored.
    assert [index for _, index in best] == [0] + list(range(len(addresses) - 1))
    assert calls <= 3 * len(addresses)
    # Weights without a bound: every pair would be scored, which the cap refuses
    # before the first score.
    with pytest.raises(pairing.PairingLimit) as refused:
        pairing.pair_all(addresses, ports, box_of, counted, None, max_scores=10 ** 6)
    assert refused.value.needed == len(addresses) * len(ports)
    assert str(refused.value) == f"the pairing needs {len(addresses) * len(ports)} scores, " \
                                 f"more than 1000000"
    # All on one line with no char weight: one score per line of ports, so
    # a cap below the addresses stops the pruned search midway.
    flat = (0, 1, 0, 0)
    with pytest.raises(pairing.PairingLimit) as stopped:
        pairing.pair_all(addresses[:50], ports[:50], box_of,
                         lambda a, p: 0, flat, max_scores=40)
    assert stopped.value.needed is None and str(stopped.value) == \
        "the pairing needs more than 40 scores"


# --------------------------------------------------------------------------
# Scores that are not finite, or that cannot be computed: pruning must not
# change the answer of scoring every pair in order, nor hide its error.


def outcome(pairs):
    """What a pairing gives: its pairs with the scores as repr (a NaN equals
    no NaN), or the type of the error it raises."""
    try:
        found = pairs()
    except Exception as exc:
        return type(exc).__name__
    return [None if f is None else (repr(f[0]) if isinstance(f[0], float) else f[0], f[1])
            for f in found]


def both_outcomes(addresses, ports, boxes, weights):
    score = formula(weights)
    calls = []

    def counted(a, p):
        calls.append((a, p))
        return score(addresses[a], ports[p], boxes.__getitem__)

    got = outcome(lambda: pairing.pair_all(addresses, ports, boxes.__getitem__, counted, weights))
    want = outcome(lambda: every_pair(addresses, ports,
                                      lambda a, p: score(a, p, boxes.__getitem__)))
    return got, want, len(calls)


def _entity(line, start=0):
    return {"line": line, "start": start}


HUGE_LINE = 10 ** 308
# (addresses, ports, boxes by line, weights, what scoring every pair gives)
EXTREME_CASES = [
    # The weight set of one address (box weight 0), boxes at the ends of the
    # float range: the far port, first in extraction order, scores 0 * inf,
    # a NaN, which no later score beats.
    pytest.param([_entity(1)], [_entity(50), _entity(1, 4)], {1: 1e308, 50: -1e308},
                 (10, 1, 0, 2), [("nan", 0)], id="nan-first"),
    # A line number whose squared line term no float holds, beside a float box:
    # its port's score raises.
    pytest.param([_entity(1)], [_entity(HUGE_LINE), _entity(2)], {1: 0.5, 2: 0.0, HUGE_LINE: 0.0},
                 (3, 2, 1, 1), "OverflowError", id="overflow-of-the-line-term"),
    pytest.param([_entity(1)], [_entity(2), _entity(HUGE_LINE)], {1: 0.5, 2: 0.0, HUGE_LINE: 0.0},
                 (3, 2, 1, 1), "OverflowError", id="overflow-after-the-best"),
    # An integer box beyond a float, against a float box.
    pytest.param([_entity(1)], [_entity(40), _entity(1, 3)], {1: 0.5, 40: 10 ** 400},
                 (10, 1, 0, 2), "OverflowError", id="integer-box-beyond-a-float"),
    # An infinite box term, not a NaN: the finite port wins in either order.
    pytest.param([_entity(1)], [_entity(50), _entity(1, 4)], {1: 1e308, 50: -1e308},
                 (3, 2, 1, 1), [("4.0", 1)], id="inf-loses"),
]


@pytest.mark.parametrize("addresses, ports, boxes, weights, want", EXTREME_CASES)
def test_pruning_keeps_the_answer_of_every_pair_where_scores_are_not_finite(
        addresses, ports, boxes, weights, want):
    got, every, _ = both_outcomes(addresses, ports, boxes, weights)
    assert every == want
    assert got == want


def test_pruning_keeps_the_answer_of_every_pair_on_extreme_documents():
    rng = random.Random(11)
    box_values = [1e308, -1e308, 1e300, -1e300, 0.5, 7, 10 ** 400, -(10 ** 400), 2 ** 999]
    line_values = [1, 2, 3, 5, 10 ** 150, 10 ** 154, HUGE_LINE]
    kinds = set()
    for weights in WEIGHTS:
        for _ in range(200):
            lines = rng.sample(line_values, rng.randrange(1, len(line_values)))
            boxes = {n: rng.choice(box_values) for n in lines}

            def entity():
                return {"line": rng.choice(lines), "start": rng.randrange(0, 4) * 5}
            addresses = [entity() for _ in range(rng.randrange(1, 4))]
            ports = [entity() for _ in range(rng.randrange(1, 5))]
            got, want, _ = both_outcomes(addresses, ports, boxes, weights)
            assert got == want, (addresses, ports, boxes, weights)
            kinds.add(want if isinstance(want, str) else
                      "nan" if any(f[0] == "nan" for f in want) else "value")
    # The documents reach every kind of outcome.
    assert kinds == {"OverflowError", "nan", "value"}, kinds


@pytest.mark.parametrize("box", [lambda n: 30 * n + 0.5, lambda n: 1e300 + (n % 7)],
                         ids=["small", "near-the-bound"])
def test_float_boxes_within_the_range_are_still_pruned(box):
    lines = 2000
    addresses = [_entity(n, 2) for n in range(1, lines, 2)]
    ports = [_entity(n, 20) for n in range(2, lines, 2)]
    boxes = {n: box(n) for n in range(1, lines)}
    got, want, calls = both_outcomes(addresses, ports, boxes, (3, 2, 1, 1))
    assert got == want
    assert calls <= 3 * len(addresses)
