// The quiet read of a column; see quiet_read.hpp and below.
#include "places/quiet_read.hpp"

#include <utility>
#include <vector>

namespace places::table::detail {
namespace {

// The quiet read of a column. The district lookup's statements walk the
// frame's rows and never index the frame; reading a column by df[name] runs
// pandas' Python code (DataFrame.__getitem__ and what it calls) that they
// never run, with its own failures: on 3.10 a Python function run for the
// 1024th time allocates its inline caches and, when that allocation fails,
// ends in SystemError rather than MemoryError. So the lookup finds the cells
// of a column that an earlier read found in an object array of the frame's
// blocks again through pandas' own C-level attributes alone, running no
// Python code: the frame's manager (`_mgr`, from the frame's dict), its
// `blocks` and `axes`, and every block's `values` and `_mgr_locs`
// (placement), each compared by identity with what the read saw. While all
// are the same objects, the column is the same part of the same array:
// pandas makes a new block, placement, axis or manager to change which cells
// a column has, and a cell set in place is in the array itself, compared
// with the snapshot as always. Anything else reads the column by df[name].
//
// Per column, a tuple: (array read, the string array that holds it or None,
// df, manager, blocks, columns axis, rows axis, then block, values, placement
// for every block). Strong references: an object compared by identity cannot
// have been freed and its address reused meanwhile. Replaced whole (the
// last frame read is kept alive until then); the one in place when the
// process exits is never released, like the snapshot.
PyObject* g_quiet[kSlotCount] = {nullptr, nullptr};
constexpr Py_ssize_t kQuietHead = 2;

// obj.name through the C-level data descriptor (a getset or member
// descriptor) that `owner`, a pandas or numpy C type, defines, called
// directly: no Python code runs. A new reference, or null (no exception)
// where the type's attribute is anything else.
PyObject* c_attribute(PyObject* obj, PyObject* name, PyObject* owner) noexcept {
  if (owner == nullptr) return nullptr;
  PyObject* d = core::compat::type_lookup(Py_TYPE(obj), name);
  if (d == nullptr || (Py_TYPE(d) != &PyGetSetDescr_Type && Py_TYPE(d) != &PyMemberDescr_Type) ||
      reinterpret_cast<PyObject*>(PyDescr_TYPE(d)) != owner) {
    return nullptr;
  }
  PyObject* v = Py_TYPE(d)->tp_descr_get(d, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj)));
  if (v == nullptr) PyErr_Clear();
  return v;
}

// Calls visit(object) for the objects of df's layout in the order of the
// quiet tuple (df onwards); false when one cannot be read as above or visit
// says stop. Runs no Python code.
template <class Visit>
bool walk_layout(PyObject* df, Visit&& visit) noexcept {
  const Types& t = g_types;
  if (t.manager_base == nullptr || t.block_base == nullptr) return false;
  // The frame's own attribute (in its dict), which nothing of its class
  // shadows; the generic lookup calls no __getattr__.
  if (core::compat::type_lookup(Py_TYPE(df), s_mgr) != nullptr) return false;
  Ref mgr = Ref::steal(PyObject_GenericGetAttr(df, s_mgr));
  if (!mgr) {
    PyErr_Clear();
    return false;
  }
  if (!visit(df) || !visit(mgr.get())) return false;
  Ref blocks = Ref::steal(c_attribute(mgr.get(), s_blocks, t.manager_base));
  Ref axes = Ref::steal(c_attribute(mgr.get(), s_axes, t.manager_base));
  constexpr Py_ssize_t kAxes = 2;
  if (!blocks || !axes || !PyTuple_CheckExact(blocks.get()) || !PyList_CheckExact(axes.get()) ||
      PyList_GET_SIZE(axes.get()) != kAxes) {
    return false;
  }
  if (!visit(blocks.get())) return false;
  for (Py_ssize_t i = 0; i < kAxes; ++i)
    if (!visit(PyList_GET_ITEM(axes.get(), i))) return false;
  for (Py_ssize_t b = 0; b < PyTuple_GET_SIZE(blocks.get()); ++b) {
    PyObject* block = PyTuple_GET_ITEM(blocks.get(), b);
    Ref values = Ref::steal(c_attribute(block, s_block_values, t.block_base));
    Ref locs = Ref::steal(c_attribute(block, s_mgr_locs, t.block_base));
    if (!values || !locs) return false;
    if (!visit(block) || !visit(values.get()) || !visit(locs.get())) return false;
  }
  return true;
}

}  // namespace

// The array of column `slot` when the quiet tuple stands for df's layout as
// it is now (borrowed from the tuple), else null. Runs no Python code.
PyObject* quiet_array(Slot slot, PyObject* df) noexcept {
  PyObject* q = g_quiet[slot];
  if (q == nullptr) return nullptr;
  const Py_ssize_t n = PyTuple_GET_SIZE(q);
  Py_ssize_t i = kQuietHead;
  const bool same = walk_layout(df, [&](PyObject* o) { return i < n && PyTuple_GET_ITEM(q, i++) == o; });
  if (!same || i != n) return nullptr;
  PyObject* array = PyTuple_GET_ITEM(q, 0);
  PyObject* owner = PyTuple_GET_ITEM(q, 1);
  if (owner != Py_None) {
    // The string array may be given another ndarray (in place).
    if (!known_string_array(Py_TYPE(owner))) return nullptr;
    Ref inner = Ref::steal(c_attribute(owner, s_inner_ndarray, g_types.ndarray_backed));
    if (inner.get() != array) return nullptr;
  }
  return array;
}

// After df[name] read the column in place (`cells`): its layout kept for the
// quiet read, where the array read is the values of one of df's blocks (or
// the values' own string array holds it, or the array is a view of them or
// of the array they view).
// Runs no Python code until every object is held; a failure keeps nothing.
// The tuple it replaces goes to `retired`, for the caller to release when it
// is done (it may hold the last reference to an earlier frame, whose release
// may run Python code).
void remember_quiet(Slot slot, PyObject* df, const Cells& cells, Ref& retired) noexcept {
  PyObject* array = cells.source();
  if (array == nullptr) return;
  PyObject* owner = cells.owner();
  PyObject* held = owner != nullptr ? owner : array;
  Ref base;
  if (owner == nullptr) base = Ref::steal(c_attribute(array, s_base, g_types.ndarray));
  std::vector<Ref> layout;
  bool belongs = false;
  try {
    // The walk's objects: df, manager, blocks, two axes, then per block
    // block, values, placement.
    constexpr Py_ssize_t kFirstBlock = 5;
    Py_ssize_t k = 0;
    const bool read = walk_layout(df, [&](PyObject* o) {
      if (k >= kFirstBlock && (k - kFirstBlock) % 3 == 1 && !belongs) {
        // numpy gives a view the array that owns the memory as its base,
        // which is the values' own base where the values are a view too.
        if (o == held || (base && o == base.get())) {
          belongs = true;
        } else if (base) {
          Ref values_base = Ref::steal(c_attribute(o, s_base, g_types.ndarray));
          belongs = values_base && values_base.get() == base.get();
        }
      }
      ++k;
      layout.push_back(Ref::borrow(o));
      return true;
    });
    if (!read || !belongs) return;
  } catch (...) {
    // A degrading catch (core/cpp_exceptions.hpp lists them): no memory for
    // the layout's vector, nothing is noted and df[name] serves again.
    return;
  }
  const Py_ssize_t n = kQuietHead + static_cast<Py_ssize_t>(layout.size());
  Ref q = Ref::steal(PyTuple_New(n));
  if (!q) {
    PyErr_Clear();
    return;
  }
  PyTuple_SET_ITEM(q.get(), 0, core::new_ref(array));
  PyTuple_SET_ITEM(q.get(), 1, core::new_ref(owner != nullptr ? owner : Py_None));
  for (size_t i = 0; i < layout.size(); ++i)
    PyTuple_SET_ITEM(q.get(), kQuietHead + static_cast<Py_ssize_t>(i), layout[i].release());
  retired = Ref::steal(std::exchange(g_quiet[slot], q.release()));
}

}  // namespace places::table::detail
