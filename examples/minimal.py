"""The least a host does with utils_quenlark_v3_3: one call of each family.

    python -m utils_quenlark_v3_3_installation quenlark-installation
    python examples/minimal.py quenlark-installation
"""
import argparse
import os
import sys

parser = argparse.ArgumentParser(
    prog="minimal.py", description="One call of each family of utils_quenlark_v3_3.",
    epilog="Make an installation folder with: python -m utils_quenlark_v3_3_installation FOLDER")
parser.add_argument("installation", nargs="?", default="quenlark-installation",
                    help="the installation folder (default: %(default)s)")
folder = parser.parse_args().installation
if not os.path.isdir(folder):
    sys.exit(f"error: no installation folder {folder!r} (make one with:"
             f" python -m utils_quenlark_v3_3_installation {folder})")
os.chdir(folder)
import utils_quenlark_v3_3 as uq  # noqa: E402  (reads its settings from this folder)

line = "Server 192.168.1.10 port 443 at 12.05.2023 14:30 UTC+3"
lines = [{"line_num": 1, "bbox": [10, 120, 300, 140], "text": line}]

# Entities: find them, give each its line, validate and split, clean up.
entities = []
for record in uq.RegExp_Predict(line, ["ip address", "ip port", "date", "time", "time_zone"]):
    record["line"] = 1
    entities += [uq.replace_chars(checked) for checked in uq.check_entity(record)]
print([(e["label"], e["text"]) for e in entities])

# Pair score: how far apart two entities lie (smaller is nearer).
address = next(e for e in entities if e["label"] == "ip address")
port = next(e for e in entities if e["label"] == "ip port")
print("score:", uq.calculate_score(address, port, lines, 1))

# Places: fold Turkish letters, name a district's province, find provinces.
print(uq.normalize_turkish_characters("KEÇİÖREN"), uq.find_il_for_ilce("Çankaya"))
print(uq.predict_cities("T.C. ANKARA VALİLİĞİ", line))
