"""Plain-Python reference model of utils_quenlark_v3_3 (see model.py)."""
