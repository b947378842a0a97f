# Plain-Python model of utils_quenlark_v3_3.
#
# The module body and the eleven functions written as ordinary Python, one
# statement per step of the native module, with the same global names, the
# same binding order and the same local names.  It is the oracle of the
# differential tests and the baseline of the benchmarks.  Like the native
# module it reads "sarnovite_quenlark_v3.ini" from the working directory and
# the province table named there when it is imported.
#
# This file deliberately has no docstring and binds no helper names, so that
# its namespace holds exactly the globals of the native module (after the
# attributes that the import system sets).

import re
import pandas as pd
from typing import Pattern
import configparser

RE_IP_ADDRESS = re.compile(r"\b(?<![,+:;])(?:(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])[\.\,]){3}(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])(?![,+:;])\b")
RE_PORT_NUMBER = re.compile(r"\b(?<![.,+:;])(6553[0-5]|655[0-2][0-9]|65[0-4][0-9]{2}|6[0-4][0-9]{3}|[1-5][0-9]{4}|[1-9][0-9]{2,3})(?![.,+:;])\b")
RE_DATE = re.compile(r"\b(?<![.\|\\])(?:(?:[1-9]|[0-2]\d|[3][0-1])[-\.\/\\:](?:[0]\d|\d|[1][0-2])[-.\/\\:](?:19\d{2}|20\d{2})(?![.\|\\]))\b|\b(?<![.\|\\])(?:(?:[0]\d|\d|[1][0-2])[-.\/\\:](?:[0-2]\d|[3][0-1])[-\.\/\\:](?:19\d{2}|20\d{2})(?![.\|\\]))\b|\b(?<![.\|\\])(?:(?:19\d{2}|20\d{2})[-\.\/\\:](?:[0]\d|\d|[1][0-2])[-.\/\\:](?:[0-2]\d|[3][0-1])(?![.\|\\]))\b|\b(?<![.\|\\])(?:(?:19\d{2}|20\d{2})[-.\/\\:](?:[0-2]\d|[3][0-1])[-\.\/\\:](?:[0]\d|\d|[1][0-2])(?![.\|\\]))\b")
RE_TIME = re.compile(r"\b(?<![.\|\\])(?:(?:(?:0[0-9]|1[0-1])(?:[:;\.][0-5][0-9]))(?:[:;\.][0-5][0-9])?(?:\.\d{1,3})?(?:(?:\s?\(?[ APMapm]\)?){2,7})?)(?![.\|\\])\b|\b(?<![.\|\\])(?:(?:(?:[01][0-9]|2[0-3])(?:[:;\.][0-5][0-9]))(?:[:;\.][0-5][0-9])?(?:\.\d{1,3})?)(?![.\|\\])\b")
RE_TIME_ZONE = re.compile(r"\b(?:(?:UTC|utc)(?:(?:[+-](?:(?:0{0,1}[1-9])|(?:1[0-2])))){0,1})\b")

config = configparser.ConfigParser()
config.read("sarnovite_quenlark_v3.ini")
sarnovite_path = config["default"]["SARNOVITE_PATH"]
multiplier_threshold = int(config["default"]["MULTIPLIER_THRESHOLD"])
line_score_multiplier_1 = int(config["default"]["LINE_SCORE_MULTIPLIER_1"])
line_score_multiplier_2 = int(config["default"]["LINE_SCORE_MULTIPLIER_2"])
bbox_score_multiplier_1 = int(config["default"]["BBOX_SCORE_MULTIPLIER_1"])
bbox_score_multiplier_2 = int(config["default"]["BBOX_SCORE_MULTIPLIER_2"])
line_score_exponent_1 = int(config["default"]["LINE_SCORE_EXPONENT_1"])
line_score_exponent_2 = int(config["default"]["LINE_SCORE_EXPONENT_2"])
char_score_multiplier_1 = int(config["default"]["CHAR_SCORE_MULTIPLIER_1"])
char_score_multiplier_2 = int(config["default"]["CHAR_SCORE_MULTIPLIER_2"])
csv_file = sarnovite_path + "\\utils\\iller_ilceler.csv"
df = pd.read_csv(csv_file, encoding="utf-8", delimiter=";")


# replace_chars(entity): a copy of the record with its text cleaned by the
# character class of its label and its end recomputed from the old start.
def replace_chars(entity):
    entity_label = entity["label"]
    entity_text = entity["text"]
    entity_start = entity["start"]
    if entity_label == "ip address":
        pattern = r"[^0-9.,:]"
        result = re.sub(pattern, "", entity_text)
    elif entity_label == "ip port":
        pattern = r"[^0-9.,:]"
        result = re.sub(pattern, "", entity_text)
    elif entity_label == "time":
        pattern = r"[^0-9.,:UTCutcAMPamp( )+-/\\]"
        result = re.sub(pattern, "", entity_text)
    elif entity_label == "time_zone":
        pattern = r"[^0-9.,:UTCutcAMPamp( )+-/\\]"
        result = re.sub(pattern, "", entity_text)
    elif entity_label == "date":
        pattern = r"[^0-9.,:UTCutcAMPamp( )+-/\\]"
        result = re.sub(pattern, "", entity_text)
        # A date may come with the dash of a range or a list in front of it.
        if len(result) > 1 and result[0] == "-":
            result = result[1:]
    else:
        result = entity_text
    new_entity_end = entity_start + len(result)
    corrected_entity = {
        "label": entity_label,
        "text": result,
        "score": entity["score"],
        "line": entity["line"],
        "start": entity["start"],
        "end": new_entity_end,
    }
    return corrected_entity


# check_entity(entity): the records that stand in place of one host record:
# the address rebuilt, an address and a port split at a colon, a bare port,
# or the dates, times, time zones or ports found again inside its text.
def check_entity(entity):
    enlarged_entity_list = []
    entity_label = entity["label"]
    entity_text = entity["text"]
    entity_start = entity["start"]
    entity_end = entity["end"]
    if entity_label == "ip address":
        if RE_IP_ADDRESS.findall(entity_text) != []:
            new_entity_label = entity_label
            enlarged_entity_list.append({
                "label": new_entity_label,
                "text": entity_text,
                "score": entity["score"],
                "line": entity["line"],
                "start": entity["start"],
                "end": entity_end,
            })
        elif ":" in entity_text:
            entity_split = entity_text.split(":")
            if RE_IP_ADDRESS.findall(entity_split[0]) != []:
                enlarged_entity_list.append({
                    "label": "ip address",
                    "text": entity_split[0],
                    "score": entity["score"],
                    "line": entity["line"],
                    "start": entity["start"],
                    "end": entity["start"] + len(entity_split[0]),
                })
            if RE_PORT_NUMBER.findall(entity_split[1]) != []:
                enlarged_entity_list.append({
                    "label": "ip port",
                    "text": entity_split[1],
                    "score": entity["score"],
                    "line": entity["line"],
                    "start": entity["start"] + len(entity_split[0]) + 1,
                    "end": entity["start"] + len(entity_split[0]) + 1 + len(entity_split[1]),
                })
        elif RE_PORT_NUMBER.findall(entity_text) != []:
            port_text_list = RE_PORT_NUMBER.findall(entity_text)
            ind = entity_text.find(port_text_list[0])
            enlarged_entity_list.append({
                "label": "ip port",
                "text": port_text_list[0],
                "score": entity["score"],
                "line": entity["line"],
                "start": entity["start"] + ind,
                "end": entity["start"] + ind + len(port_text_list[0]),
            })
    elif entity_label == "date" or entity_label == "time" or entity_label == "time_zone":
        entity_list = RegExp_Predict(entity_text, ["date", "time", "time_zone"])
        if entity_list != []:
            for entity_ in entity_list:
                enlarged_entity_list.append({
                    "label": entity_["label"],
                    "text": entity_["text"],
                    "line": entity["line"],
                    "score": entity_["score"],
                    "start": entity_["start"] + entity_start,
                    "end": entity_["start"] + entity_start + len(entity_["text"]),
                })
    elif entity_label == "ip port":
        entity_list = RegExp_Predict(entity_text, ["ip port"])
        if entity_list != []:
            for entity_ in entity_list:
                enlarged_entity_list.append({
                    "label": entity_["label"],
                    "text": entity_["text"],
                    "line": entity["line"],
                    "score": entity_["score"],
                    "start": entity_["start"] + entity_start,
                    "end": entity_["start"] + entity_start + len(entity_["text"]),
                })
    return enlarged_entity_list


# RegExp_Predict(input_text, regex_labels): every match of the five patterns
# as an entity record, placed at the first occurrence of its text that no
# earlier token has masked, filtered by the wanted labels.
def RegExp_Predict(input_text, regex_labels):
    regex_output = []
    ip_address_list = RE_IP_ADDRESS.findall(input_text)
    for token in ip_address_list:
        regex_output.append((token, "ip address"))
    date_list = RE_DATE.findall(input_text)
    for token in date_list:
        regex_output.append((token, "date"))
    time_list = RE_TIME.findall(input_text)
    for token in time_list:
        regex_output.append((token, "time"))
    time_zone_list = RE_TIME_ZONE.findall(input_text)
    for token in time_zone_list:
        regex_output.append((token, "time_zone"))
    port_number_list = RE_PORT_NUMBER.findall(input_text)
    for token in port_number_list:
        regex_output.append((token, "ip port"))

    new_text = input_text
    regex_list = []
    for token_tuple in regex_output:
        token = token_tuple[0]
        label = token_tuple[1]
        len_token = len(token)
        dummy_text = new_text
        if token in dummy_text:
            start = dummy_text.find(token)
            end = start + len_token
            # Masking keeps the length, so offsets stay those of input_text.
            new_text = dummy_text.replace(token, "*" * len_token, 1)
            regex_list.append({
                "label": label,
                "score": 1,
                "text": token,
                "start": start,
                "end": end,
            })

    RegEx_tokens_selected = []
    for token_dict in regex_list:
        if token_dict["label"] in regex_labels:
            RegEx_tokens_selected.append(token_dict)
    return RegEx_tokens_selected


# calculate_score(ent1, ent2, lines_dict, len_ip_addresses): layout distance
# of two records: weighted line, line-box and character distances.
def calculate_score(ent1, ent2, lines_dict, len_ip_addresses):
    line_1 = ent1["line"]
    line_2 = ent2["line"]
    bbox_corner_1 = 0
    bbox_corner_2 = 0
    for item in lines_dict:
        if item.get("line_num") == line_1:
            bbox_corner_1 = item.get("bbox")[1]
        if item.get("line_num") == line_2:
            bbox_corner_2 = item.get("bbox")[1]
    if len_ip_addresses < multiplier_threshold:
        line_score = (line_score_multiplier_2 * abs(ent1["line"] - ent2["line"])) ** line_score_exponent_2
        bbox_score = bbox_score_multiplier_2 * abs(bbox_corner_1 - bbox_corner_2)
        char_score = char_score_multiplier_2 * abs(ent1["start"] - ent2["start"])
    else:
        line_score = (line_score_multiplier_1 * abs(ent1["line"] - ent2["line"])) ** line_score_exponent_1
        bbox_score = bbox_score_multiplier_1 * abs(bbox_corner_1 - bbox_corner_2)
        char_score = char_score_multiplier_1 * abs(ent1["start"] - ent2["start"])
    score = line_score + char_score + bbox_score
    return score


# find_il_for_ilce(ilce): the province cell of the first table row whose
# district has the same folded form as ilce, or "".
def find_il_for_ilce(ilce):
    for ind, row in df.iterrows():
        row_text_normalized = normalize_turkish_characters(row["İlçe"])
        ilce_normalized = normalize_turkish_characters(ilce)
        if row_text_normalized == ilce_normalized:
            il = row["İl"]
            return il
    return ""


# read_iller_list(): the distinct province names in code-point order, each
# followed by its case-folded form.
def read_iller_list():
    iller = df["İl"].tolist()
    iller = list(set(iller))
    iller.sort()
    illerList = []
    for item in iller:
        illerList.append(item)
        illerList.append(item.casefold())
    return illerList


# read_ilceler_list(): the same for the district names.
def read_ilceler_list():
    ilceler = df["İlçe"].tolist()
    ilceler = list(set(ilceler))
    ilceler.sort()
    ilcelerList = []
    for item in ilceler:
        ilcelerList.append(item)
        ilcelerList.append(item.casefold())
    return ilcelerList


# normalize_turkish_characters(s): the twelve Turkish letters replaced by
# their ASCII base letters, then lower-cased.  Translating first makes the
# capital I with dot above a plain i instead of i + U+0307.
def normalize_turkish_characters(s):
    turkish_char_map = str.maketrans("çğıöşüÇĞİÖŞÜ", "cgiosuCGIOSU")
    return s.translate(turkish_char_map).lower()


# is_city_in_illerList(city_name): whether the folded token equals the
# folded form of an entry of the province name list.
def is_city_in_illerList(city_name):
    city_list = read_iller_list()
    normalized_city_name = normalize_turkish_characters(city_name)
    normalized_city_list = [normalize_turkish_characters(city) for city in city_list]
    return normalized_city_name in normalized_city_list


# is_city_in_ilcelerList(city_name): the same against the district list.
def is_city_in_ilcelerList(city_name):
    city_list = read_ilceler_list()
    normalized_city_name = normalize_turkish_characters(city_name)
    normalized_city_list = [normalize_turkish_characters(city) for city in city_list]
    return normalized_city_name in normalized_city_list


# predict_cities(header_text, all_text): the provinces named in the header
# (directly or through a district), or else those named in the whole text,
# with a confidence of 1 each.
def predict_cities(header_text, all_text):
    sehirler = []
    sehirler_conf = []
    if header_text != "":
        header_text_list = header_text.split(" ")
        header_text_list.extend(header_text.split("("))
        header_text_list.extend(header_text.split(")"))
        header_text_list.extend(header_text.split("/"))
        header_text_list.extend(header_text.split("\\"))
        header_text_list = list(set(header_text_list))
        for text in header_text_list:
            if is_city_in_illerList(text):
                sehirler.append(text)
                sehirler_conf.append(1)
            elif is_city_in_ilcelerList(text):
                il = find_il_for_ilce(text)
                if il != "":
                    sehirler.append(il)
                    sehirler_conf.append(1)
    if sehirler == []:
        for text_ in all_text.split(" "):
            # The body pass names each province once: a province token is
            # added only when neither the token as written nor its
            # case-folded form is already among the tokens this pass has
            # collected (sehirler is empty when the pass starts and receives
            # only tokens as written).  The province test comes first; the
            # two look-ups are made only for a token that passes it.
            if is_city_in_illerList(text_):
                if text_ not in sehirler and text_.casefold() not in sehirler:
                    sehirler.append(text_)
                    sehirler_conf.append(1)
    return (sehirler, sehirler_conf)


__test__ = {}
