"""Place names: the module against the plain-Python model on the real table
(81 provinces, 973 districts): the two membership tests, the district lookup,
and predict_cities on address-like headers and on a body of about 2,000 tokens.
Prints the time per call and the ratio model/module."""

from __future__ import annotations

import random

from common import best_time, fmt_time, load_both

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


def compare(name, native_fn, model_fn, calls):
    if native_fn() != model_fn():
        raise SystemExit(f"{name}: module and model disagree")
    t_native = best_time(native_fn) / calls
    t_model = best_time(model_fn, min_time=0.5, repeat=3) / calls
    print(f"{name:<56} model {fmt_time(t_model):>10}  module {fmt_time(t_native):>10}  "
          f"ratio {t_model / t_native:8.1f}x", flush=True)


def main() -> None:
    native, model = load_both()
    r = random.Random(7)
    provinces = sorted(set(native.df["İl"].tolist()))
    districts = sorted(set(native.df["İlçe"].tolist()))
    tokens = (r.sample(provinces, 10) + [p.upper() for p in r.sample(provinces, 5)]
              + r.sample(districts, 10) + ["Mah.", "No:12", "Fatura", "", "Türkiye"])
    lookups = r.sample(districts, 10) + [d.upper() for d in r.sample(districts, 5)] + ["Moda"]
    text = body(r, 2000)

    def each(f, items):
        return lambda: [f(x) for x in items]

    compare(f"is_city_in_illerList, {len(tokens)} tokens",
            each(native.is_city_in_illerList, tokens), each(model.is_city_in_illerList, tokens),
            len(tokens))
    compare(f"is_city_in_ilcelerList, {len(tokens)} tokens",
            each(native.is_city_in_ilcelerList, tokens), each(model.is_city_in_ilcelerList, tokens),
            len(tokens))
    compare(f"find_il_for_ilce, {len(lookups)} districts",
            each(native.find_il_for_ilce, lookups), each(model.find_il_for_ilce, lookups),
            len(lookups))
    compare(f"predict_cities, {len(HEADERS)} address headers",
            lambda: [native.predict_cities(h, "") for h in HEADERS],
            lambda: [model.predict_cities(h, "") for h in HEADERS], len(HEADERS))
    compare(f"predict_cities, empty header, body of {len(text.split(' '))} tokens",
            lambda: native.predict_cities("", text), lambda: model.predict_cities("", text), 1)
    compare("normalize_turkish_characters, 25 tokens",
            each(native.normalize_turkish_characters, tokens),
            each(model.normalize_turkish_characters, tokens), len(tokens))


if __name__ == "__main__":
    main()
