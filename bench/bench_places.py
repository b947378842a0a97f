"""Place names: the module against the plain-Python model on the real table
(81 provinces, 973 districts): the two name lists, the two membership tests, the district lookup,
and predict_cities on address-like headers and on a body of about 2,000 tokens.
Prints the time per call and the ratios.

The floor of a membership test or a district lookup is the read of the columns
it needs through pandas (`df["İl"]`, as every call must, so that an edited table
is seen at once) and a C lookup of the token's precomputed folded form among the
table's precomputed folded names (floor.table_lookup); that of a name list, the
read of its column and a new list of the known answer (floor.table_list).  That of predict_cities and
of normalize_turkish_characters reads the texts and returns the known answer as new
lists, or the known str (floor.answer)."""

from __future__ import annotations

import random

from common import compare, load_both, load_floor, print_markdown

HEADERS = [
    "Caferağa Mah. Moda Cad. No:12 Kadıköy/İSTANBUL",
    "Kızılay Mah. Atatürk Blv. No:45 ÇANKAYA / ANKARA",
    "Alsancak Mah. 1453 Sok. No:8 D:3 KONAK\\İZMİR",
    "FATURA ADRESİ: Nilüfer (BURSA) Görükle Mah.",
    "Merkez Mah. Cumhuriyet Cad. No:1 Seyhan/Adana",
    "Yenişehir Mah. Gazi Cad. Keçiören / Ankara Türkiye",
    "Sahil Yolu No:3 Trabzon Ortahisar",
    "Organize Sanayi Bölgesi 4. Cadde Kayseri/Melikgazi",
    "Cumhuriyet Başsavcılığı Soruşturma Bürosu Eyüpsultan",
    "İstiklal Cad. No:100 Beyoğlu İSTANBUL",
]

WORDS = ("fatura tarih toplam KDV adres no 12 TL abone hat numarası kayıt talebi erişim "
         "bağlantı kullanıcı sunucu istemci oturum başlangıç bitiş trafik Müdürlüğü "
         "Cumhuriyet soruşturma dosya esas log kaydı Merkez Moda Mah. Cad.").split()


def body(r: random.Random, n: int) -> str:
    """About n tokens of a document's whole text with a few place names in it."""
    places = ["Ankara", "İSTANBUL", "izmir", "Kadıköy", "Çankaya", "Bursa,", "TRABZON"]
    return " ".join(r.choice(places) if r.random() < 0.02 else r.choice(WORDS) for _ in range(n))


def main() -> None:
    native, model = load_both()
    r = random.Random(7)
    provinces = sorted(set(native.df["İl"].tolist()))
    districts = sorted(set(native.df["İlçe"].tolist()))
    tokens = (r.sample(provinces, 10) + [p.upper() for p in r.sample(provinces, 5)]
              + r.sample(districts, 10) + ["Mah.", "No:12", "Fatura", "", "Türkiye"])
    lookups = r.sample(districts, 10) + [d.upper() for d in r.sample(districts, 5)] + ["Moda"]
    text = body(r, 2000)

    fold = model.normalize_turkish_characters
    province_of: dict[str, str] = {}
    for province, district in zip(native.df["İl"], native.df["İlçe"]):
        province_of.setdefault(fold(district), province)
    floor = load_floor()
    membership = {"İl": {fold(x) for x in model.read_iller_list()},
                  "İlçe": {fold(x) for x in model.read_ilceler_list()}}

    def each(f, items, *extra):
        return lambda: [f(x, *extra) for x in items]

    def on_table(columns, table, items):
        """floor.table_lookup on each item's precomputed folded form."""
        args = [(native.df, columns, table, fold(x)) for x in items]
        return lambda: [floor.table_lookup(*a) for a in args]

    for name, column, target in (("is_city_in_illerList", "İl", "≥ 200×"),
                                 ("is_city_in_ilcelerList", "İlçe", "≥ 300×")):
        compare(f"`{name}`, {len(tokens)} tokens", each(getattr(native, name), tokens),
                model_fn=each(getattr(model, name), tokens),
                floor_fn=on_table((column,), membership[column], tokens),
                calls=len(tokens), target=target)
    for name, column in (("read_iller_list", "İl"), ("read_ilceler_list", "İlçe")):
        answer = getattr(model, name)()
        compare(f"`{name}`", getattr(native, name), model_fn=getattr(model, name),
                floor_fn=lambda column=column, answer=answer: floor.table_list(native.df, column, answer),
                target="≥ 10×")
    compare(f"`find_il_for_ilce`, {len(lookups)} districts", each(native.find_il_for_ilce, lookups),
            model_fn=each(model.find_il_for_ilce, lookups),
            floor_fn=on_table(("İlçe", "İl"), province_of, lookups), calls=len(lookups),
            target="≥ 1000×")
    def answered(f, calls):
        """floor.answer on each call's texts and the answer f gives for it."""
        args = [(texts, f(*texts)) for texts in calls]
        return lambda: [floor.answer(*a) for a in args]

    body_answer = native.predict_cities("", text)
    compare(f"`predict_cities`, {len(HEADERS)} address headers",
            each(native.predict_cities, HEADERS, ""),
            model_fn=each(model.predict_cities, HEADERS, ""),
            floor_fn=answered(native.predict_cities, [(h, "") for h in HEADERS]), calls=len(HEADERS),
            target="≥ 1000×")
    compare(f"`predict_cities`, empty header, body of {len(text.split(' '))} tokens",
            lambda: native.predict_cities("", text), model_fn=lambda: model.predict_cities("", text),
            floor_fn=lambda: floor.answer(("", text), body_answer), target="≥ 1000×")
    compare(f"`normalize_turkish_characters`, {len(tokens)} tokens",
            each(native.normalize_turkish_characters, tokens),
            model_fn=each(model.normalize_turkish_characters, tokens),
            floor_fn=answered(native.normalize_turkish_characters, [(t,) for t in tokens]),
            calls=len(tokens))
    print_markdown()


if __name__ == "__main__":
    main()
