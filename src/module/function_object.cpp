// Function objects of the module: names, module name, globals, code object, no
// docstring and no defaults; vectorcall with the module's argument binding; pickled
// by reference through their qualified name.
#include "module/function_object.hpp"

#include <cstddef>
#include <new>

#include "module/bind_args.hpp"
#include "core/compat.hpp"
#include "core/state.hpp"

namespace frame {

using namespace core;

namespace {

// Each instance owns one reference to every object field from name to annotations; dict and
// annotations stay null until something needs them.
struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  // Not owned: new_function stores the address of its argument, so the spec must outlive the
  // object, as the static kFunctions rows do.
  const FunctionSpec* spec;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* globals;
  PyObject* code;
  PyObject* dict;
  PyObject* annotations;
  PyObject* weakreflist;
};

FunctionObject* as_function(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  const FunctionSpec& spec = *as_function(self)->spec;
  PyObject* bound[4] = {nullptr, nullptr, nullptr, nullptr};
  switch (bind_arguments(spec, args, PyVectorcall_NARGS(nargsf), kwnames, bound)) {
    case BindResult::Ok: {
      PyObject* result = core::invoke(spec, bound);
      core::drop_set_aside_refs();  // what the caches gave up during the call
      return result;
    }
    case BindResult::ErrorWithEntry:
      add_traceback(spec.traceback_name);
      return nullptr;
    case BindResult::ErrorNoEntry:
      return nullptr;
  }
  return nullptr;
}

void function_dealloc(PyObject* self) {
  FunctionObject* f = as_function(self);
  // Untracking comes first so that the collector cannot traverse an object whose fields are
  // already being released.
  PyObject_GC_UnTrack(self);
  if (f->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
  core::clear_ref(f->name);
  core::clear_ref(f->qualname);
  core::clear_ref(f->module);
  core::clear_ref(f->globals);
  core::clear_ref(f->code);
  core::clear_ref(f->dict);
  core::clear_ref(f->annotations);
  PyObject_GC_Del(self);
}

// The functions are bound in the same namespace dict that they hold as globals, which makes a
// reference cycle; visiting globals lets the collector see it.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
  FunctionObject* f = as_function(self);
  Py_VISIT(f->globals);
  Py_VISIT(f->dict);
  Py_VISIT(f->annotations);
  Py_VISIT(f->code);
  return 0;
}

// Breaks cycles but leaves code and the three strings in place, because their getters return them
// without a null check. get_globals does check, and gives None after this has run.
int function_clear(PyObject* self) {
  FunctionObject* f = as_function(self);
  core::clear_ref(f->globals);
  core::clear_ref(f->dict);
  core::clear_ref(f->annotations);
  return 0;
}

PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Read from a class or an instance, a function is itself, unbound, as it always
// was: a host that stores one as a class attribute calls it with the arguments it
// passes. Having the slot makes the function a routine to inspect (a method
// descriptor: inspect.isroutine), so that pydoc and help() show its name and
// signature instead of the help of this type.
PyObject* function_descr_get(PyObject* self, PyObject*, PyObject*) { return core::new_ref(self); }

// A string result tells pickle to store a reference to a global of that name, so loading looks the
// function up in its module instead of rebuilding it.
PyObject* function_reduce(PyObject* self, PyObject*) {
  return core::new_ref(as_function(self)->qualname);
}

PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_name(PyObject* self, void*) { return core::new_ref(as_function(self)->name); }
int set_name(PyObject* self, PyObject* value, void*) {
  // A null value means `del f.__name__`; refusing it keeps the field non-null for get_name. Calls
  // and traceback entries use the spec, so renaming does not affect them.
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
    return -1;
  }
  core::replace_ref(as_function(self)->name, core::new_ref(value));
  return 0;
}
PyObject* get_qualname(PyObject* self, void*) { return core::new_ref(as_function(self)->qualname); }
int set_qualname(PyObject* self, PyObject* value, void*) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
    return -1;
  }
  core::replace_ref(as_function(self)->qualname, core::new_ref(value));
  return 0;
}
PyObject* get_module(PyObject* self, void*) { return core::new_ref(as_function(self)->module); }
PyObject* get_globals(PyObject* self, void*) {
  PyObject* g = as_function(self)->globals;
  if (g == nullptr) Py_RETURN_NONE;
  return core::new_ref(g);
}
PyObject* get_code(PyObject* self, void*) { return core::new_ref(as_function(self)->code); }
PyObject* get_annotations(PyObject* self, void*) {
  FunctionObject* f = as_function(self);
  // The dict is made on first read and kept, so changes made through the returned object are still
  // there on the next read.
  if (f->annotations == nullptr) {
    f->annotations = PyDict_New();
    if (f->annotations == nullptr) return nullptr;
  }
  return core::new_ref(f->annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) {
  if (value != nullptr && value != Py_None && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  // Deleting the attribute or assigning None both reset the field to null, and the next read then
  // starts with a new empty dict.
  core::replace_ref(as_function(self)->annotations, (value == nullptr || value == Py_None) ? nullptr : core::new_ref(value));
  return 0;
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_none, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Filled in by ready_function_type(); zero until then.
PyTypeObject FunctionType{};

// Entries the type's dict is made for: more than the readying adds.
constexpr Py_ssize_t kTypeDictRoom = 32;

}  // namespace

int ready_function_type() {
  if (FunctionType.tp_flags & Py_TPFLAGS_READY) return 0;
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&FunctionType), 1);
  FunctionType.tp_name = "utils_quenlark_v3_3.function";
  FunctionType.tp_basicsize = sizeof(FunctionObject);
  FunctionType.tp_dealloc = function_dealloc;
  FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
  FunctionType.tp_repr = function_repr;
  FunctionType.tp_call = PyVectorcall_Call;
  FunctionType.tp_getattro = PyObject_GenericGetAttr;
  FunctionType.tp_setattro = PyObject_GenericSetAttr;
  FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
  FunctionType.tp_traverse = function_traverse;
  FunctionType.tp_clear = function_clear;
  FunctionType.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
  FunctionType.tp_methods = function_methods;
  FunctionType.tp_getset = function_getset;
  FunctionType.tp_dictoffset = offsetof(FunctionObject, dict);
  FunctionType.tp_descr_get = function_descr_get;
  // The type's dict, made here with room for everything the readying puts in
  // it (the method, the ten descriptors, the slots' wrappers and the few entries
  // of its own), so that the readying never grows it: a dict that fails to grow
  // for want of memory there is still filled on as if it had grown (3.13.0), and
  // the next insertion reads past its entries. A readying that failed keeps the dict,
  // which a later import's readying fills on; everything else it redoes.
  if (FunctionType.tp_dict == nullptr) {
    FunctionType.tp_dict = core::compat::new_dict_presized(kTypeDictRoom);
    if (FunctionType.tp_dict == nullptr) return -1;
  }
  return PyType_Ready(&FunctionType);
}

PyObject* new_function(const FunctionSpec& spec, PyObject* code, PyObject* globals) {
  Ref name = Ref::steal(PyUnicode_InternFromString(spec.name));
  if (!name) return nullptr;
  Ref module = Ref::steal(PyUnicode_InternFromString(state::kModuleName));
  if (!module) return nullptr;
  // The allocation leaves the fields after the header uninitialised, so each one is set before the
  // object is tracked and a collection can traverse it.
  FunctionObject* f = PyObject_GC_New(FunctionObject, &FunctionType);
  if (f == nullptr) return nullptr;
  f->vectorcall = function_vectorcall;
  f->spec = &spec;
  // Both fields start as the same string but need a reference each: one is added here, and the
  // next line hands over the one held by the local.
  f->name = core::new_ref(name.get());
  f->qualname = name.release();
  f->module = module.release();
  f->globals = core::new_ref(globals);
  f->code = core::new_ref(code);
  f->dict = nullptr;
  f->annotations = nullptr;
  f->weakreflist = nullptr;
  PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
  return reinterpret_cast<PyObject*>(f);
}

}  // namespace frame
