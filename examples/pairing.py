"""Every IP address of a document with its port of smallest pair score.

The answer is that of scoring every address against every port and keeping,
for each address, the first port (in extraction order) of the smallest score.
Scoring all pairs costs addresses x ports calls, billions for a long log, so
where the weights allow it the search is pruned:

    score = (LINE_MULTIPLIER * |line distance|) ** LINE_EXPONENT
            + CHAR_MULTIPLIER * |start distance| + BBOX_MULTIPLIER * |box distance|

With integer weights that are not negative, each of the three terms is at
least 0 and the first grows with the line distance alone, so a port whose line
term (plus what is known of the others) already exceeds the best score found
cannot win, nor can any port farther away.  The ports are visited line by
line outward from the address's line, and on each line outward from the
address's start; two ports on one line at one start score the same, so only
the first of them is scored.  Other weights (or entity records that are not
plain integers) fall back to scoring every pair.

Pruning leaves ports unscored, so it is taken only where no score could
raise or be a NaN or an infinity (which the order of all pairs may keep, or
stop on): all boxes integers, or the float boxes and the lines' spans small
enough that every score stays a finite float.  A document beyond that (boxes
near the float range, line numbers of hundreds of digits) is scored pair by
pair, within the cap.

The bound is compared as the smaller of the integer and its float rounding: a
score with a float box term is a float sum, which rounding keeps at or above
the float of the integer part.

Whatever the pruning, the scores computed for one document are capped
(`max_scores`): a document over the cap ends with PairingLimit, never with
hours of work.
"""

from __future__ import annotations

import math
from bisect import bisect_left
from operator import itemgetter
from typing import Any, Callable, Iterator

# Scores computed for one document at most, by default: about a minute of
# scoring on one core.
MAX_SCORES = 50_000_000


class PairingLimit(Exception):
    """The pairing of a document needs more scores than its cap."""

    def __init__(self, needed: int | None, cap: int):
        self.needed, self.cap = needed, cap
        if needed is None:
            text = f"the pairing needs more than {cap} scores"
        else:
            text = f"the pairing needs {needed} scores, more than {cap}"
        super().__init__(text)


_line_of, _start_of = itemgetter("line"), itemgetter("start")


def _plain_int(value: Any) -> bool:
    return type(value) is int


def pruning_weights(m: Any, count: int) -> tuple[int, int, int, int] | None:
    """The weight set that calculate_score will use for `count` addresses, as
    (line multiplier, line exponent, bbox multiplier, char multiplier), when
    it allows pruning; else None."""
    threshold = getattr(m, "multiplier_threshold", None)
    if not _plain_int(threshold):
        return None
    which = 2 if count < threshold else 1
    weights = tuple(getattr(m, f"{name}_{which}", None) for name in
                    ("line_score_multiplier", "line_score_exponent",
                     "bbox_score_multiplier", "char_score_multiplier"))
    if all(_plain_int(w) and w >= 0 for w in weights):
        return weights  # type: ignore[return-value]
    return None


def _lower(bound: int) -> int | float:
    """A value at most `bound` and at most its float rounding."""
    try:
        as_float = float(bound)
    except OverflowError:
        return bound
    return bound if bound <= as_float else as_float


class _Best:
    __slots__ = ("score", "index")

    def __init__(self) -> None:
        self.score: Any = None
        self.index = -1

    def offer(self, score: Any, index: int) -> None:
        if (self.index < 0 or score < self.score
                or (score == self.score and index < self.index)):
            self.score, self.index = score, index

    def beaten_by(self, bound: int) -> bool:
        """Whether every score of at least `bound` loses to the best."""
        return self.index >= 0 and _lower(bound) > self.score


def pair_all(addresses: list[dict[str, Any]], ports: list[dict[str, Any]],
             box_of: Callable[[Any], Any], score: Callable[[int, int], Any],
             weights: tuple[int, int, int, int] | None, max_scores: int = MAX_SCORES,
             tick: Callable[[int, int], None] = lambda done, scores: None
             ) -> list[tuple[Any, int] | None]:
    """(score, port index) of the best port of each address, or None for an
    address when there is no port.

    `score(a, p)` scores address a with port p; `box_of(line)` gives the box
    coordinate that calculate_score reads for a line; `tick(done, scores)` is
    called before each address (it may raise to stop the pairing) and once at
    the end, with the number of addresses.
    """
    if not ports:
        return [None] * len(addresses)
    plain = False
    if weights is not None:
        lines = set(map(_line_of, addresses))
        lines.update(map(_line_of, ports))
        starts = set(map(_start_of, addresses))
        starts.update(map(_start_of, ports))
        plain = set(map(type, lines)) | set(map(type, starts)) == {int}
    if plain:
        # The box of every line that holds an entity, read once.
        boxes = dict(zip(lines, map(box_of, lines)))
        plain = _every_score_finite(lines, starts, boxes, weights)
    if not plain:
        needed = len(addresses) * len(ports)
        if needed > max_scores:
            raise PairingLimit(needed, max_scores)
        return _pair_every(addresses, ports, score, tick)
    assert weights is not None
    return _pair_pruned(addresses, ports, boxes, score, weights, max_scores, tick)


# Scores below this stay finite floats through every rounding of their sum.
_SAFE_SCORE = 2 ** 1000


def _every_score_finite(lines: set[int], starts: set[int], boxes: dict[int, Any],
                        weights) -> bool:
    """Whether every pair's score is a number that calculate_score computes
    without an error and that is not a NaN or an infinity.

    Only then may ports be left unscored: a score that raises, or a NaN that
    the order of all pairs keeps where it comes first (no later score is
    smaller than a NaN), is an answer that pruning would not see.  Integer
    boxes give integer scores, which are always exact.  With a float box,
    every score is at most the integer bound computed here from the spans of
    the lines, starts and boxes; below _SAFE_SCORE, no conversion of an
    integer to a float overflows and no sum rounds to an infinity.  Boxes that
    are not plain numbers are left to the order of all pairs too.  `lines`
    and `starts` are those of the entities, `boxes` the box of each line.
    """
    line_mult, line_exp, box_mult, char_mult = weights
    kinds = set(map(type, boxes.values()))
    if kinds == {int}:
        return True
    if not kinds <= {int, float}:
        return False
    try:
        # A NaN or an infinity among the boxes makes the sum one.
        finite = math.isfinite(sum(boxes.values()))
    except OverflowError:  # an integer box that a float cannot hold
        finite = False
    if not finite and not all(-_SAFE_SCORE < box < _SAFE_SCORE for box in boxes.values()):
        return False
    high, low = max(boxes.values()), min(boxes.values())
    if not -_SAFE_SCORE < low <= high < _SAFE_SCORE:
        return False
    high, low = math.ceil(high), math.floor(low)
    base = line_mult * (max(lines) - min(lines))
    if base > 1 and line_exp * (base.bit_length() - 1) > _SAFE_SCORE.bit_length():
        return False  # the power alone is beyond the bound (not computed)
    # The box distance counts even with a box weight of 0: 0 times an infinite
    # distance is a NaN.
    bound = (base ** line_exp + char_mult * (max(starts) - min(starts))
             + max(box_mult, 1) * (high - low))
    return bound < _SAFE_SCORE


def _pair_every(addresses, ports, score, tick):
    results = []
    for a in range(len(addresses)):
        tick(a, a * len(ports))
        best = _Best()
        for p in range(len(ports)):
            best.offer(score(a, p), p)
        results.append((best.score, best.index))
    tick(len(addresses), len(addresses) * len(ports))
    return results


def _outward_at(row: list[int], target: int, lo: int, hi: int) -> Iterator[int]:
    """The positions of the sorted row[lo:hi], nearest to `target` first (of
    two values at one distance, the smaller first)."""
    k = bisect_left(row, target, lo, hi)
    down, up = k - 1, k
    while down >= lo or up < hi:
        if up >= hi or (down >= lo and target - row[down] <= row[up] - target):
            yield down
            down -= 1
        else:
            yield up
            up += 1


def _pair_pruned(addresses, ports, boxes, score, weights, max_scores, tick):
    line_mult, line_exp, box_mult, char_mult = weights
    # The ports by line and, on each line, one entry per start, the first port
    # there, in flat lists (a long log has a line, or more, per port):
    # lines[k] is the k-th line of a port, in order, first[k] its first port;
    # its starts, in order, are starts[lo[k]:lo[k + 1]], with the first port
    # at each in at[].
    port_lines = list(map(_line_of, ports))
    port_starts = list(map(_start_of, ports))
    order = sorted(range(len(ports)), key=lambda i: (port_lines[i], port_starts[i]))
    lines: list[int] = []
    first: list[int] = []
    lo: list[int] = []
    starts: list[int] = []
    at: list[int] = []
    line = start = None
    for index in order:  # stable: of the ports at one place, the first comes first
        if port_lines[index] != line:
            line, start = port_lines[index], None
            lines.append(line)
            first.append(index)
            lo.append(len(starts))
        elif index < first[-1]:
            first[-1] = index
        if port_starts[index] != start:
            start = port_starts[index]
            starts.append(start)
            at.append(index)
    lo.append(len(starts))
    del port_lines, port_starts, order
    scored = 0
    results = []

    def line_term(distance: int) -> int:
        return (line_mult * distance) ** line_exp

    for a, address in enumerate(addresses):
        tick(a, scored)
        a_line, a_start = address["line"], address["start"]
        a_box = boxes[a_line]
        best = _Best()

        def offer(index: int) -> None:
            nonlocal scored
            scored += 1
            if scored > max_scores:
                raise PairingLimit(None, max_scores)
            best.offer(score(a, index), index)

        def visit(k: int, line: int, term: int) -> None:
            box = boxes[line]
            if _plain_int(box) and _plain_int(a_box):
                term += box_mult * abs(box - a_box)
            if best.beaten_by(term):
                return
            if char_mult == 0:
                # Every port of the line scores the same: the first counts.
                offer(first[k])
                return
            for j in _outward_at(starts, a_start, lo[k], lo[k + 1]):
                if best.beaten_by(term + char_mult * abs(starts[j] - a_start)):
                    break  # the other side is farther still
                offer(at[j])

        for k in _outward_at(lines, a_line, 0, len(lines)):
            line = lines[k]
            term = line_term(abs(line - a_line))
            if best.beaten_by(term):
                break  # every line left is at least as far
            visit(k, line, term)
        results.append((best.score, best.index))
    tick(len(addresses), scored)
    return results


def finite(score: Any) -> bool:
    return not isinstance(score, float) or math.isfinite(score)
