// The settings file and the province table, read once at import:
//   config = configparser.ConfigParser()
//   config.read("sarnovite_quenlark_v3.ini")
//   sarnovite_path = config["default"]["SARNOVITE_PATH"]
//   <weight> = int(config["default"]["<WEIGHT>"])      (nine times)
//   csv_file = sarnovite_path + "\utils\iller_ilceler.csv"
//   df = pd.read_csv(csv_file, encoding="utf-8", delimiter=";")
#include "module/module_body.hpp"
#include "core/globals.hpp"

namespace frame {

using namespace core;

namespace {

// Replays the import-time statements through the C API, with the module namespace as the link
// between them: a block binds its result in dict, and later blocks fetch it back by name through
// lookup_global. The blocks therefore depend on their order, and dict has to be the namespace that
// lookup_global searches. configparser and pd must be reachable by name beforehand. The first
// failure ends the run with -1 and the Python exception set, leaving the names bound so far in
// place.
Name s_configparser("configparser");
Name s_ConfigParser("ConfigParser");
Name s_config("config");
Name s_read("read");
Name s_settings_file("sarnovite_quenlark_v3.ini");
Name s_default("default");
Name s_SARNOVITE_PATH("SARNOVITE_PATH");
Name s_sarnovite_path("sarnovite_path");
Name s_csv_suffix("\\utils\\iller_ilceler.csv");
Name s_csv_file("csv_file");
Name s_pd("pd");
Name s_read_csv("read_csv");
Name s_utf8("utf-8");
Name s_semicolon(";");
Name s_encoding("encoding");
Name s_delimiter("delimiter");
Name s_df("df");

struct IntegerSetting {
  Name key;
  Name global;
};

// Array order is the order of reading and binding, so it decides which missing or malformed
// setting is reported first.
IntegerSetting g_integer_settings[] = {
    {Name("MULTIPLIER_THRESHOLD"), Name("multiplier_threshold")},
    {Name("LINE_SCORE_MULTIPLIER_1"), Name("line_score_multiplier_1")},
    {Name("LINE_SCORE_MULTIPLIER_2"), Name("line_score_multiplier_2")},
    {Name("BBOX_SCORE_MULTIPLIER_1"), Name("bbox_score_multiplier_1")},
    {Name("BBOX_SCORE_MULTIPLIER_2"), Name("bbox_score_multiplier_2")},
    {Name("LINE_SCORE_EXPONENT_1"), Name("line_score_exponent_1")},
    {Name("LINE_SCORE_EXPONENT_2"), Name("line_score_exponent_2")},
    {Name("CHAR_SCORE_MULTIPLIER_1"), Name("char_score_multiplier_1")},
    {Name("CHAR_SCORE_MULTIPLIER_2"), Name("char_score_multiplier_2")},
};

// config["default"][key], with config looked up afresh. New reference or nullptr.
PyObject* read_setting(PyObject* key) {
  Ref config = Ref::steal(lookup_global(s_config));
  if (!config) return nullptr;
  Ref section = Ref::steal(PyObject_GetItem(config.get(), s_default));
  if (!section) return nullptr;
  return PyObject_GetItem(section.get(), key);
}

}  // namespace

int run_settings_statements(PyObject* dict) {
  // config = configparser.ConfigParser()
  {
    Ref module = Ref::steal(lookup_global(s_configparser));
    if (!module) return -1;
    Ref cls = Ref::steal(PyObject_GetAttr(module.get(), s_ConfigParser));
    if (!cls) return -1;
    Ref config = Ref::steal(PyObject_CallNoArgs(cls.get()));
    // The null test comes first, so bind never receives a null value and the pending exception
    // survives.
    if (!config || bind(dict, s_config, config.get()) < 0) return -1;
  }
  // config.read("sarnovite_quenlark_v3.ini"): the list of files read is not
  // used; a missing file shows at the next statement.
  {
    Ref config = Ref::steal(lookup_global(s_config));
    if (!config) return -1;
    Ref read = Ref::steal(PyObject_GetAttr(config.get(), s_read));
    if (!read) return -1;
    Ref files = Ref::steal(PyObject_CallOneArg(read.get(), s_settings_file));
    if (!files) return -1;
  }
  // sarnovite_path = config["default"]["SARNOVITE_PATH"]
  {
    Ref path = Ref::steal(read_setting(s_SARNOVITE_PATH));
    if (!path || bind(dict, s_sarnovite_path, path.get()) < 0) return -1;
  }
  // <weight> = int(config["default"]["<WEIGHT>"]), nine times: each reads the
  // section and the setting anew.
  for (IntegerSetting& setting : g_integer_settings) {
    Ref text = Ref::steal(read_setting(setting.key));
    if (!text) return -1;
    // Converts as int() does: the text " 12 " gives 12, while "1.5" raises ValueError and stops
    // the import.
    Ref value = Ref::steal(PyNumber_Long(text.get()));
    if (!value || bind(dict, setting.global, value.get()) < 0) return -1;
  }
  // csv_file = sarnovite_path + "\utils\iller_ilceler.csv"
  {
    Ref path = Ref::steal(lookup_global(s_sarnovite_path));
    if (!path) return -1;
    // Generic addition, so the operand types decide the outcome as they would for + in Python.
    Ref csv_file = Ref::steal(PyNumber_Add(path.get(), s_csv_suffix));
    if (!csv_file || bind(dict, s_csv_file, csv_file.get()) < 0) return -1;
  }
  // df = pd.read_csv(csv_file, encoding="utf-8", delimiter=";")
  {
    Ref pd = Ref::steal(lookup_global(s_pd));
    if (!pd) return -1;
    Ref read_csv = Ref::steal(PyObject_GetAttr(pd.get(), s_read_csv));
    if (!read_csv) return -1;
    // Fetched after the read_csv attribute, as Python evaluates the callee before its arguments;
    // this settles which error appears first.
    Ref csv_file = Ref::steal(lookup_global(s_csv_file));
    if (!csv_file) return -1;
    Ref kwnames = Ref::steal(PyTuple_Pack(2, s_encoding.get(), s_delimiter.get()));
    if (!kwnames) return -1;
    PyObject* args[] = {csv_file.get(), s_utf8.get(), s_semicolon.get()};
    // The count 1 covers positional arguments only: args[0] is the path, and args[1] and args[2]
    // pair with encoding and delimiter in kwnames. Reordering either side would swap the values.
    Ref df = Ref::steal(PyObject_Vectorcall(read_csv.get(), args, 1, kwnames.get()));
    if (!df || bind(dict, s_df, df.get()) < 0) return -1;
  }
  return 0;
}

}  // namespace frame
