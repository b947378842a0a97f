// The module body, run by the exec step: imports, the five compiled patterns, the
// settings and province table, the eleven functions, __test__.
#include "module/module_body.hpp"

#include "entities/pattern_names.hpp"
#include "entities/patterns.hpp"
#include "entities/prepare.hpp"
#include "entities/standard_re.hpp"
#include "places/prepare.hpp"
#include "module/function_object.hpp"
#include "core/messages.hpp"
#include "core/state.hpp"

namespace frame {

using namespace core;

namespace {

Name s_re("re");
Name s_pandas("pandas");
Name s_pd("pd");
Name s_typing("typing");
Name s_Pattern("Pattern");
Name s_configparser("configparser");
Name s_compile("compile");
Name s_spec("__spec__");
Name s_initializing("_initializing");
Name s_name("__name__");
Name s_test("__test__");

// Code objects of the functions, for introspection; made once per process.
PyObject* g_codes[kFunctionCount] = {};

void keep(Imported which, PyObject* obj) {
  core::replace_ref(state::imported_objects[static_cast<int>(which)], core::xnew_ref(obj));
}

// True when sys.modules holds `name` and its spec does not report it as initialising.
// New reference in *out, or 0 with nothing found; -1 with an exception set.
int already_imported(PyObject* name, PyObject** out) {
  *out = nullptr;
  PyObject* modules = PyImport_GetModuleDict();
  Ref mod;
  if (PyDict_CheckExact(modules)) {
    mod = Ref::borrow(PyDict_GetItemWithError(modules, name));
    if (!mod) return PyErr_Occurred() ? -1 : 0;
  } else {
    mod = Ref::steal(PyObject_GetItem(modules, name));
    if (!mod) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
      PyErr_Clear();
      return 0;
    }
  }
  Ref spec = Ref::steal(PyObject_GetAttr(mod.get(), s_spec));
  if (!spec) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
  } else {
    Ref init = Ref::steal(PyObject_GetAttr(spec.get(), s_initializing));
    if (!init) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
      PyErr_Clear();
    } else {
      int truth = PyObject_IsTrue(init.get());
      if (truth < 0) return -1;
      if (truth) return 0;
    }
  }
  *out = mod.release();
  return 1;
}

// import <name>: the module already in sys.modules, else the interpreter's import.
PyObject* import_module(PyObject* dict, PyObject* name) {
  PyObject* mod = nullptr;
  int found = already_imported(name, &mod);
  if (found < 0) return nullptr;
  if (found) return mod;
  Ref locals = Ref::steal(PyDict_New());
  if (!locals) return nullptr;
  return PyImport_ImportModuleLevelObject(name, dict, locals.get(), nullptr, 0);
}

// from typing import Pattern
PyObject* import_pattern(PyObject* dict) {
  Ref locals = Ref::steal(PyDict_New());
  if (!locals) return nullptr;
  Ref fromlist = Ref::steal(PyTuple_Pack(1, s_Pattern.get()));
  if (!fromlist) return nullptr;
  Ref typing = Ref::steal(
      PyImport_ImportModuleLevelObject(s_typing, dict, locals.get(), fromlist.get(), 0));
  if (!typing) return nullptr;
  PyObject* value = PyObject_GetAttr(typing.get(), s_Pattern);
  if (value != nullptr) return value;
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    Ref modname = Ref::steal(PyObject_GetAttr(typing.get(), s_name));
    if (modname && PyUnicode_Check(modname.get())) {
      Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", modname.get(), s_Pattern.get()));
      if (full) {
        PyObject* sub = PyImport_GetModule(full.get());
        if (sub != nullptr) return sub;
      }
    }
  }
  PyErr_Clear();
  PyErr_Format(PyExc_ImportError, msg::kCannotImportName, s_Pattern.get());
  return nullptr;
}

// <global> = re.compile(<text>) for one pattern row. The pattern is kept for
// the native paths only when it is the standard library's compiled pattern of
// the text.
int compile_pattern(PyObject* dict, const entities::patterns::Row& row) {
  const char* text = row.text;
  Ref re = Ref::steal(lookup_global(s_re));
  if (!re) return -1;
  Ref compile = Ref::steal(PyObject_GetAttr(re.get(), s_compile));
  if (!compile) return -1;
  Ref pattern_text = Ref::steal(PyUnicode_FromString(text));
  if (!pattern_text) return -1;
  // re.compile hands out what re's cache holds: the pattern stands for its
  // text only when its program is that of a compile past the cache, which the
  // call itself makes when the standard compile meets no entry for the text.
  const bool misses = entities::standard_re::compile_misses_cache(re.get(), compile.get(), pattern_text.get());
  Ref compiled = Ref::steal(PyObject_CallOneArg(compile.get(), pattern_text.get()));
  if (!compiled) return -1;
  int standard = entities::standard_re::is_standard_pattern(compiled.get(), text, row.groups) ? 1 : 0;
  if (standard && !misses) standard = entities::standard_re::same_program(compiled.get(), pattern_text.get());
  if (standard < 0) return -1;
  keep(row.slot, standard ? compiled.get() : nullptr);
  return bind(dict, entities::patterns::names(row.pattern).global, compiled.get());
}

// An empty code object given the function's parameters and local names by
// code.replace(); the compiler is not used, as it does not survive every failed
// allocation. New reference, or nullptr with an exception set.
PyObject* make_code_object(const FunctionSpec& spec) {
  Ref names = Ref::steal(PyList_New(0));
  if (!names) return nullptr;
  for (int i = 0; i < spec.nparams; ++i) {
    Ref p = Ref::steal(PyUnicode_InternFromString(spec.params[i]));
    if (!p || PyList_Append(names.get(), p.get()) < 0) return nullptr;
  }
  Ref local_text = Ref::steal(PyUnicode_FromString(spec.local_names));
  if (!local_text) return nullptr;
  Ref locals = Ref::steal(PyUnicode_Split(local_text.get(), nullptr, -1));
  if (!locals) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(locals.get()); ++i) {
    PyObject* name = PyList_GET_ITEM(locals.get(), i);
    core::add_ref(name);
    PyUnicode_InternInPlace(&name);
    Ref interned = Ref::steal(name);
    if (PyList_Append(names.get(), interned.get()) < 0) return nullptr;
  }
  Ref varnames = Ref::steal(PyList_AsTuple(names.get()));
  if (!varnames) return nullptr;
  Ref empty = Ref::steal(reinterpret_cast<PyObject*>(
      PyCode_NewEmpty("<utils_quenlark_v3_3>", spec.name, 1)));
  if (!empty) return nullptr;
  Ref replace = Ref::steal(PyObject_GetAttrString(empty.get(), "replace"));
  if (!replace) return nullptr;
  Ref argcount = Ref::steal(PyLong_FromLong(spec.nparams));
  if (!argcount) return nullptr;
  Ref nlocals = Ref::steal(PyLong_FromSsize_t(PyTuple_GET_SIZE(varnames.get())));
  if (!nlocals) return nullptr;
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "co_argcount", argcount.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "co_nlocals", nlocals.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "co_varnames", varnames.get()) < 0) {
    return nullptr;
  }
  Ref noargs = Ref::steal(PyTuple_New(0));
  if (!noargs) return nullptr;
  return PyObject_Call(replace.get(), noargs.get(), kwargs.get());
}

}  // namespace

int build_code_objects() {
  for (const FunctionSpec& spec : kFunctions) {
    PyObject*& slot = g_codes[static_cast<int>(spec.id)];
    if (slot != nullptr) continue;
    slot = make_code_object(spec);
    if (slot == nullptr) return -1;
  }
  return 0;
}

int bind(PyObject* dict, PyObject* name, PyObject* value) {
  return PyDict_SetItem(dict, name, value);
}

int run_module_body(PyObject* dict) {
  // import re; import pandas as pd; from typing import Pattern; import configparser
  Ref re = Ref::steal(import_module(dict, s_re));
  if (!re || bind(dict, s_re, re.get()) < 0) return -1;
  keep(Imported::Re, re.get());
  // re.sub and the hook behind it, when they are the standard ones, for the
  // guard of the native clean-up.
  entities::standard_re::record(re.get());
  if (entities::standard_re::keep_cleanup_classes() < 0) return -1;
  Ref pd = Ref::steal(import_module(dict, s_pandas));
  if (!pd || bind(dict, s_pd, pd.get()) < 0) return -1;
  keep(Imported::Pd, pd.get());
  Ref pattern = Ref::steal(import_pattern(dict));
  if (!pattern || bind(dict, s_Pattern, pattern.get()) < 0) return -1;
  Ref configparser = Ref::steal(import_module(dict, s_configparser));
  if (!configparser || bind(dict, s_configparser, configparser.get()) < 0) return -1;

  // The five compiled patterns, in the rows' order: RE_<NAME> = re.compile(<text>).
  for (const entities::patterns::Row& row : entities::patterns::kRows) {
    if (compile_pattern(dict, row) < 0) return -1;
  }

  // The module's own matcher for the same five texts, used while they stay
  // bound, and what the entity functions keep between calls.
  if (entities::prepare() < 0) return -1;
  places::prepare();  // the pandas types of the table's native reads; never fails the import

  // The settings file and the province table.
  if (run_settings_statements(dict) < 0) return -1;

  // The eleven functions, in binding order.
  for (const FunctionSpec& spec : kFunctions) {
    PyObject* code = g_codes[static_cast<int>(spec.id)];
    Ref fn = Ref::steal(new_function(spec, code, dict));
    if (!fn) return -1;
    Ref name = Ref::steal(PyUnicode_InternFromString(spec.name));
    if (!name || bind(dict, name.get(), fn.get()) < 0) return -1;
    core::replace_ref(state::functions[static_cast<int>(spec.id)], fn.release());
    state::function_specs[static_cast<int>(spec.id)] = &spec;
  }

  // __test__ = {}
  Ref test = Ref::steal(PyDict_New());
  if (!test || bind(dict, s_test, test.get()) < 0) return -1;
  return 0;
}

}  // namespace frame
