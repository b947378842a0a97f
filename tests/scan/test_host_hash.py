"""The slots of the keyed hash that places a page's line numbers in the index
of calculate_score (core/host_hash.hpp, scoring/line_index.cpp), through
the probe.

The index probes linearly and keeps a page whose numbers it cannot place
within 32 slots of their own as "walk it", so that the lines are then found by
the straight walk at every call: correct, only slow. Pages of consecutive
numbers are what hosts pass. Under multiply-shift alone about one secret in a
hundred puts such a page into a few tight clusters, and in such a process the
index of an ordinary page was never kept (seen as a rare failure of
tests/test_native_paths.py). Each page below is placed as the index places it,
under many secrets and under multipliers that cluster a run of numbers for
multiply-shift, and the furthest a line lands from its own slot must stay
well inside the bound."""

from __future__ import annotations

import random

import pytest

from support import probe_build

# The index's bound on the distance of a line from its own slot.
MAX_PROBE = 32

PAGES = [
    pytest.param(list(range(100)), id="0-99"),
    pytest.param(list(range(1, 41)), id="1-40"),
    pytest.param(list(range(0, 3000, 10)), id="step-10"),
    pytest.param(list(range(-60, 60)), id="around-0"),
    pytest.param(list(range(1 << 40, (1 << 40) + 500)), id="far-500"),
]

# Multipliers under which multiply-shift maps a run of numbers into two, three
# or four clusters, or one (with the offsets that keep a run's low bits apart).
CLUSTERING = [(1 << 63) + 1, 1, 3, 0x5555555555555555, 0xAAAAAAAAAAAAAAAB, 0x4000000000000001,
              0xC000000000000001]


@pytest.fixture(scope="session")
def probe():
    return probe_build.load_probe()


def _longest_distance(slots: list[int], size: int) -> int:
    """The furthest any key lands from its own slot when the keys are placed in
    order by linear probing in a table of `size` slots (all keys distinct)."""
    taken = [False] * size
    worst = 0
    for s in slots:
        d = 0
        while taken[(s + d) % size]:
            d += 1
        taken[(s + d) % size] = True
        worst = max(worst, d)
    return worst


def _table(n: int) -> tuple[int, int]:
    """The index's table for n lines: its size and the shift of the hash."""
    size = 8
    while size < 4 * n:
        size *= 2
    return size, 64 - (size.bit_length() - 1)


@pytest.mark.parametrize("page", PAGES)
def test_pages_spread_under_every_secret(probe, page):
    size, shift = _table(len(page))
    rng = random.Random(20270102)
    secrets = [(m, o) for m in CLUSTERING for o in (0, 0x7F, rng.getrandbits(64))]
    secrets += [(rng.getrandbits(64) | 1, rng.getrandbits(64)) for _ in range(600)]
    worst = {}
    for multiplier, offset in secrets:
        slots = probe.host_slots(multiplier, offset, shift, page)
        assert all(0 <= s < size for s in slots)
        worst[(hex(multiplier), hex(offset))] = _longest_distance(slots, size)
    far = {k: d for k, d in worst.items() if d > MAX_PROBE // 2}
    assert not far, far
