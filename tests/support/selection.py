"""Which collected tests a suite runs."""

from __future__ import annotations


def model_runs(items) -> list:
    """The runs of paired tests that are the plain-Python model's: those given
    "model" for one of their parameters (the `impl`, `impl_name`, `small_impl`
    and `mod` fixtures, and the tests that name the two themselves)."""
    return [item for item in items
            if (callspec := getattr(item, "callspec", None)) is not None
            and any(isinstance(v, str) and v == "model" for v in callspec.params.values())]
