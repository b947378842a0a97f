// Entity records: where they are made (new_record, new_extracted_record, and
// the templates they copy, all in entities/records.cpp), and item access and
// label comparison with the Python semantics, read directly where the objects
// are the exact built-in types.
#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "core/compat.hpp"
#include "core/globals.hpp"
#include "core/items.hpp"
#include "core/text.hpp"
#include "entities/patterns.hpp"

namespace entities {

// The keys of the entity records.
namespace keys {
inline core::Name label("label");
inline core::Name text("text");
inline core::Name score("score");
inline core::Name line("line");
inline core::Name start("start");
inline core::Name end("end");
}  // namespace keys

// The key orders of the records the entity functions make.
using KeyOrder5 = const core::Name* const[5];
using KeyOrder6 = const core::Name* const[6];
// RegExp_Predict's records.
inline constexpr KeyOrder5 kExtractedKeys = {&keys::label, &keys::score, &keys::text, &keys::start, &keys::end};
// check_entity's records of a whole or split address, and replace_chars's.
inline constexpr KeyOrder6 kCheckedKeys = {&keys::label, &keys::text, &keys::score, &keys::line, &keys::start, &keys::end};
// check_entity's records of a re-extraction.
inline constexpr KeyOrder6 kReextractedKeys = {&keys::label, &keys::text, &keys::line, &keys::score, &keys::start, &keys::end};

// The template of the records of `order` (kCheckedKeys or kReextractedKeys):
// a dict of those keys, bound to None, made as a dict display makes it, built
// at import (prepare_records, entities/records.cpp) where copying it is
// cheaper than making a record key by key (from 3.11 on: the display's table
// of six keys is one size up from a new dict's, which inserting would grow);
// null otherwise. Borrowed.
#if PY_VERSION_HEX >= 0x030B0000
PyObject* record_template(const core::Name* const* order) noexcept;
#else
inline PyObject* record_template(const core::Name* const*) noexcept { return nullptr; }
#endif

// A new record: order[i] -> values[i] in turn, the dict that the statements'
// dict display makes (the same key table kind and size, so that it takes the
// native paths that the statements' records take). New reference, or nullptr
// with an exception set.
template <size_t N>
PyObject* new_record(const core::Name* const (&order)[N], PyObject* const (&values)[N]) {
  PyObject* tmpl = record_template(order);
  core::Ref rec = core::Ref::steal(tmpl != nullptr ? PyDict_Copy(tmpl)
                                                   : core::compat::new_display_dict(static_cast<Py_ssize_t>(N)));
  if (!rec) return nullptr;
  for (size_t i = 0; i < N; ++i) {
    if (PyDict_SetItem(rec.get(), order[i]->get(), values[i]) < 0) return nullptr;
  }
  return rec.release();
}

// A new record of RegExp_Predict's native path, {"label": the label of
// `pattern`, "score": 1, "text": text, "start": start, "end": end}, copied
// from the pattern's template made at import (prepare_records): copying a
// dict's key table is cheaper than inserting five keys one by one. New
// reference, or nullptr with an exception set.
PyObject* new_extracted_record(Pattern pattern, PyObject* text, PyObject* start, PyObject* end);

using core::get_item;

// `mapping[key]` for each key of `names` in turn, into `values`: 0, or -1 with
// an exception set at the first read that fails (the reads after it are not
// made).
inline int get_items(PyObject* mapping, std::initializer_list<const core::Name*> names,
                     core::Ref* values) {
  for (const core::Name* name : names) {
    *values = core::Ref::steal(get_item(mapping, name->get()));
    if (!*values) return -1;
    ++values;
  }
  return 0;
}

// Python's `value == name` followed by its truth: 1, 0, or -1 with an exception.
// `name` is one of the interned constants.
inline int equals(PyObject* value, PyObject* name) {
  if (value == name) {
    if (PyUnicode_CheckExact(value)) return 1;
  } else if (PyUnicode_CheckExact(value)) {
    // two exact strs are equal exactly when their code points are
    if (core::ready(value) < 0) return -1;
    return PyUnicode_GET_LENGTH(value) == PyUnicode_GET_LENGTH(name) &&
           PyUnicode_KIND(value) == PyUnicode_KIND(name) &&
           memcmp(PyUnicode_DATA(value), PyUnicode_DATA(name),
                  static_cast<size_t>(PyUnicode_GET_LENGTH(name)) * PyUnicode_KIND(name)) == 0;
  }
  core::Ref r = core::Ref::steal(PyObject_RichCompare(value, name, Py_EQ));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

}  // namespace entities
