// The templates of the records (entities/record_items.hpp): one per key order
// of six keys, and one per pattern of RegExp_Predict's five-key records.
#include "entities/pattern_names.hpp"
#include "entities/prepare.hpp"
#include "entities/record_items.hpp"

namespace entities {

namespace {

// One record per pattern with the five keys in order and its label, copied
// for each new record. Built at import; a call only reads them.
PyObject* g_extracted_templates[kPatternCount] = {};

PyObject* label_of(Pattern p) { return patterns::names(p).label.get(); }

// The five-key templates. 0, or -1 with an exception set.
int prepare_extracted() {
  for (int i = 0; i < kPatternCount; ++i) {
    const Pattern p = static_cast<Pattern>(i);
    PyObject*& slot = g_extracted_templates[i];
    if (slot != nullptr) continue;
    // Where the interpreter's copies of a dict of shared keys are the smaller,
    // the templates share one key table, and so do the records copied from
    // them; a record that gets a key added or deleted gets a table of its own,
    // as any dict of shared keys does.
    PyObject* keys[5], *values[5] = {label_of(p), core::small_int(1), Py_None, Py_None, Py_None};
    for (size_t k = 0; k < 5; ++k) keys[k] = kExtractedKeys[k]->get();
    slot = core::compat::new_shared_keys_dict(keys, values, 5);
    if (slot == nullptr && PyErr_Occurred()) return -1;
    if (slot == nullptr) slot = new_record(kExtractedKeys, {label_of(p), core::small_int(1), Py_None, Py_None, Py_None});
    if (slot == nullptr) return -1;
  }
  return 0;
}

}  // namespace

PyObject* new_extracted_record(Pattern pattern, PyObject* text, PyObject* start, PyObject* end) {
  core::Ref record = core::Ref::steal(PyDict_Copy(g_extracted_templates[static_cast<int>(pattern)]));
  if (!record) return nullptr;
  if (PyDict_SetItem(record.get(), keys::text, text) < 0 || PyDict_SetItem(record.get(), keys::start, start) < 0 ||
      PyDict_SetItem(record.get(), keys::end, end) < 0) {
    return nullptr;
  }
  return record.release();
}

#if PY_VERSION_HEX >= 0x030B0000
namespace {

// One template per key order of six keys, made at import; null where copying
// one is not the cheaper way (before 3.11 a presized dict is the display's).
constexpr const core::Name* const* kTemplateOrders[2] = {kCheckedKeys, kReextractedKeys};
PyObject* g_six_key_templates[2] = {};

}  // namespace

PyObject* record_template(const core::Name* const* order) noexcept {
  for (int i = 0; i < 2; ++i) {
    if (order == kTemplateOrders[i]) return g_six_key_templates[i];
  }
  return nullptr;
}
#endif

int prepare_records() {
#if PY_VERSION_HEX >= 0x030B0000
  for (int i = 0; i < 2; ++i) {
    PyObject*& slot = g_six_key_templates[i];
    if (slot != nullptr) continue;
    core::Ref t = core::Ref::steal(core::compat::new_display_dict(6));
    if (!t) return -1;
    for (int k = 0; k < 6; ++k) {
      if (PyDict_SetItem(t.get(), kTemplateOrders[i][k]->get(), Py_None) < 0) return -1;
    }
    slot = t.release();
  }
#endif
  return prepare_extracted();
}

}  // namespace entities
