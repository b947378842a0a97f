// The templates of the six-key records (entities/record_items.hpp).
#include "entities/prepare.hpp"
#include "entities/record_items.hpp"

namespace entities {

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
  return 0;
}

}  // namespace entities
