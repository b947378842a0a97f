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
