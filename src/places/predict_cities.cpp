// predict_cities(header_text, all_text)
// The provinces that a document names: first from its header (province tokens
// as written, district tokens through their province), else from the province
// tokens of its whole text; with a confidence of 1 for each.
//
// Native path when both texts are exact strs and the functions that the
// statements call the module's own (native_applies): the token tests then run
// on the folded names of the table (table.hpp).
#include "places/table.hpp"

namespace places {
namespace {

using core::Ref;

core::Name s_space{" "};
core::Name s_open{"("};
core::Name s_close{")"};
core::Name s_slash{"/"};
core::Name s_backslash{"\\"};

// str.split's "no limit" for PyUnicode_Split.
constexpr Py_ssize_t kAllSplits = -1;

// The header's separators, in the order of its splits.
const core::Name* const kHeaderSeparators[] = {&s_space, &s_open, &s_close, &s_slash,
                                               &s_backslash};
constexpr int kHeaderSeparatorCount = sizeof kHeaderSeparators / sizeof kHeaderSeparators[0];

// The confidence given to every province found.
constexpr int kConfidence = 1;

int append_found(PyObject* sehirler, PyObject* sehirler_conf, PyObject* name) {
  if (PyList_Append(sehirler, name) < 0) return -1;
  return PyList_Append(sehirler_conf, core::small_int(kConfidence));
}

// Whether the body pass takes `token`: neither the token as written nor its
// case-folded form is among the names collected so far. 1, 0, or -1 with an
// exception set.
int body_takes(PyObject* sehirler, PyObject* token) {
  int in = PySequence_Contains(sehirler, token);
  if (in != 0) return in < 0 ? -1 : 0;
  Ref folded = Ref::steal(PyObject_CallMethodNoArgs(token, s_casefold));
  if (!folded) return -1;
  in = PySequence_Contains(sehirler, folded.get());
  if (in < 0) return -1;
  return in ? 0 : 1;
}

int call_truth(PyObject* name, PyObject* arg) {
  Ref r = Ref::steal(core::call_global(name, &arg, 1));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

// The functions that the statements call, directly or through each other, are
// the module's own.
bool own_functions() {
  using core::FuncId;
  return core::still_bound(s_is_city_in_illerList, FuncId::is_city_in_illerList) &&
         core::still_bound(s_is_city_in_ilcelerList, FuncId::is_city_in_ilcelerList) &&
         core::still_bound(s_find_il_for_ilce, FuncId::find_il_for_ilce) &&
         core::still_bound(s_read_iller_list, FuncId::read_iller_list) &&
         core::still_bound(s_read_ilceler_list, FuncId::read_ilceler_list) &&
         core::still_bound(s_normalize, FuncId::normalize_turkish_characters);
}

// Both texts exact str, the module's own functions bound under their names and
// the table's cells exact str: the token tests run on the folded sets. The
// functions are checked before the table is read (with one of them rebound,
// the statements may never read it) and again after: the statements read the
// globals and `df` again for every token, and reading the table here runs pandas,
// which may rebind any of them (after that nothing runs Python code that
// could rebind them, short of the cyclic GC).
// Done, Declined, or Error with the exception that reading the table raised.
core::Native native_applies(PyObject* header_text, PyObject* all_text, table::View& view) {
  if (!PyUnicode_CheckExact(header_text) || !PyUnicode_CheckExact(all_text) || !own_functions())
    return core::Native::Declined;
  // The statements compare the header with "" first, which readies it; the
  // text is readied where it is split.
  if (core::ready(header_text) < 0) return core::Native::Error;
  const core::Native read = table::refresh(table::kIl | table::kIlce | table::kTolist | table::kIterrows, view);
  if (read != core::Native::Done) return read;
  if (!own_functions()) return core::Native::Declined;
  // A plain namespace (own_functions checked it): the lookup runs no code.
  Ref df = Ref::steal(core::lookup_global(s_df));
  if (!df) {
    if (!PyErr_ExceptionMatches(PyExc_NameError)) return core::Native::Error;
    PyErr_Clear();
    return core::Native::Declined;
  }
  return df.get() == view.df.get() ? core::Native::Done : core::Native::Declined;
}

// The header's tokens: its splits at the five separators, in order, then
// de-duplicated through a set (whose iteration order the caller follows).
PyObject* header_token_set_exact(PyObject* header_text) {
  Ref tokens = Ref::steal(PyList_New(0));
  if (!tokens) return nullptr;
  for (const core::Name* sep : kHeaderSeparators) {
    Ref parts = Ref::steal(PyUnicode_Split(header_text, *sep, kAllSplits));
    if (!parts) return nullptr;
    Py_ssize_t end = PyList_GET_SIZE(tokens.get());
    if (PyList_SetSlice(tokens.get(), end, end, parts.get()) < 0) return nullptr;
  }
  return PySet_New(tokens.get());
}

PyObject* native_prediction(const table::View& view, PyObject* header_text,
                            PyObject* all_text) {
  Ref sehirler = Ref::steal(PyList_New(0));
  Ref sehirler_conf = Ref::steal(PyList_New(0));
  if (!sehirler || !sehirler_conf) return nullptr;
  PyObject* provinces = view.provinces.get();
  PyObject* districts = view.districts.get();

  if (PyUnicode_GET_LENGTH(header_text) != 0) {
    Ref tokens = Ref::steal(header_token_set_exact(header_text));
    if (!tokens) return nullptr;
    Ref it = Ref::steal(PyObject_GetIter(tokens.get()));
    if (!it) return nullptr;
    while (PyObject* raw = PyIter_Next(it.get())) {
      Ref token = Ref::steal(raw);
      PyObject* text = token.get();
      Ref folded = Ref::steal(fold_native(text));
      if (!folded) return nullptr;
      int is_province = PySet_Contains(provinces, folded.get());
      if (is_province < 0) return nullptr;
      if (is_province) {
        if (append_found(sehirler.get(), sehirler_conf.get(), text) < 0) return nullptr;
        continue;
      }
      int is_district = PySet_Contains(districts, folded.get());
      if (is_district < 0) return nullptr;
      if (!is_district) continue;
      Ref il = Ref::borrow(table::province_of(view, folded.get()));
      if (!il) {
        if (PyErr_Occurred()) return nullptr;
        continue;
      }
      if (PyUnicode_GET_LENGTH(il.get()) != 0 &&
          append_found(sehirler.get(), sehirler_conf.get(), il.get()) < 0) {
        return nullptr;
      }
    }
  }

  if (PyList_GET_SIZE(sehirler.get()) == 0) {
    Ref tokens = Ref::steal(PyUnicode_Split(all_text, s_space, kAllSplits));
    if (!tokens) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tokens.get()); ++i) {
      Ref token = Ref::borrow(PyList_GET_ITEM(tokens.get(), i));
      PyObject* text_ = token.get();
      Ref folded = Ref::steal(fold_native(text_));
      if (!folded) return nullptr;
      int is_province = PySet_Contains(provinces, folded.get());
      if (is_province < 0) return nullptr;
      if (!is_province) continue;
      int takes = body_takes(sehirler.get(), text_);
      if (takes < 0) return nullptr;
      if (takes && append_found(sehirler.get(), sehirler_conf.get(), text_) < 0) return nullptr;
    }
  }
  return PyTuple_Pack(2, sehirler.get(), sehirler_conf.get());
}

// The statements on Python objects, every function called through its global.
PyObject* faithful(PyObject* header_text, PyObject* all_text) {
  Ref sehirler = Ref::steal(PyList_New(0));
  Ref sehirler_conf = Ref::steal(PyList_New(0));
  if (!sehirler || !sehirler_conf) return nullptr;

  Ref ne = Ref::steal(PyObject_RichCompare(header_text, s_empty, Py_NE));
  if (!ne) return nullptr;
  int header_given = PyObject_IsTrue(ne.get());
  if (header_given < 0) return nullptr;
  if (header_given) {
    Ref header_text_list =
        Ref::steal(PyObject_CallMethodOneArg(header_text, s_split, *kHeaderSeparators[0]));
    if (!header_text_list) return nullptr;
    for (int k = 1; k < kHeaderSeparatorCount; ++k) {
      // header_text_list.extend(header_text.split(sep)): the method is looked
      // up before its argument is computed.
      Ref extend = Ref::steal(PyObject_GetAttr(header_text_list.get(), s_extend));
      if (!extend) return nullptr;
      Ref parts =
          Ref::steal(PyObject_CallMethodOneArg(header_text, s_split, *kHeaderSeparators[k]));
      if (!parts) return nullptr;
      Ref done = Ref::steal(PyObject_CallOneArg(extend.get(), parts.get()));
      if (!done) return nullptr;
    }
    Ref distinct = Ref::steal(PySet_New(header_text_list.get()));
    if (!distinct) return nullptr;
    header_text_list = Ref::steal(PySequence_List(distinct.get()));
    if (!header_text_list) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(header_text_list.get()); ++i) {
      Ref text = Ref::borrow(PyList_GET_ITEM(header_text_list.get(), i));
      int is_province = call_truth(s_is_city_in_illerList, text.get());
      if (is_province < 0) return nullptr;
      if (is_province) {
        if (append_found(sehirler.get(), sehirler_conf.get(), text.get()) < 0) return nullptr;
        continue;
      }
      int is_district = call_truth(s_is_city_in_ilcelerList, text.get());
      if (is_district < 0) return nullptr;
      if (!is_district) continue;
      PyObject* text_arg = text.get();
      Ref il = Ref::steal(core::call_global(s_find_il_for_ilce, &text_arg, 1));
      if (!il) return nullptr;
      Ref il_ne = Ref::steal(PyObject_RichCompare(il.get(), s_empty, Py_NE));
      if (!il_ne) return nullptr;
      int found = PyObject_IsTrue(il_ne.get());
      if (found < 0) return nullptr;
      if (found && append_found(sehirler.get(), sehirler_conf.get(), il.get()) < 0) return nullptr;
    }
  }

  if (PyList_GET_SIZE(sehirler.get()) == 0) {
    Ref tokens = Ref::steal(PyObject_CallMethodOneArg(all_text, s_split, s_space));
    if (!tokens) return nullptr;
    Ref it = Ref::steal(PyObject_GetIter(tokens.get()));
    if (!it) return nullptr;
    while (PyObject* raw = PyIter_Next(it.get())) {
      Ref text_ = Ref::steal(raw);
      int is_province = call_truth(s_is_city_in_illerList, text_.get());
      if (is_province < 0) return nullptr;
      if (!is_province) continue;
      int takes = body_takes(sehirler.get(), text_.get());
      if (takes < 0) return nullptr;
      if (takes && append_found(sehirler.get(), sehirler_conf.get(), text_.get()) < 0)
        return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return PyTuple_Pack(2, sehirler.get(), sehirler_conf.get());
}

core::Native native(PyObject* header_text, PyObject* all_text, Ref& out) {
  table::View view;
  const core::Native applies = native_applies(header_text, all_text, view);
  if (applies != core::Native::Done) return applies;
  out = Ref::steal(native_prediction(view, header_text, all_text));
  return out ? core::Native::Done : core::Native::Error;
}

}  // namespace

PyObject* predict_cities(PyObject* const* args) {
  Ref out;
  return core::answer(core::Path::predict_cities, native(args[0], args[1], out), out,
                      [args] { return faithful(args[0], args[1]); });
}

}  // namespace places
