/* The floor of each benchmarked function: the least work that returns the same
 * result, measured in the same run as the module.  Every function here gets the
 * answer precomputed (spans, indices, kept runs, folded names) and only reads its
 * inputs and builds the result objects, the cheapest exact way this C API allows:
 * records copied from a template dict per label with interned keys, lists made at
 * their final size, a str shared where the same token repeats.  The benchmarks
 * check that each floor returns a result equal to the module's.
 *
 * Built by bench/common.py for the running interpreter; never installed. */

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdint.h>
#include <string.h>

static PyObject *k_label, *k_score, *k_text, *k_start, *k_end, *k_line, *k_bbox;
static PyObject *zero, *one, *empty;
/* The records of check_entity and replace_chars in their two key orders, with
 * None for each value. */
static PyObject *address_record, *found_record;
static long w_threshold, w_line[2], w_bbox[2], w_exp[2], w_char[2];

/* call(*args): a bare C call that returns None. */
static PyObject *floor_call(PyObject *self, PyObject *const *args, Py_ssize_t n) {
  (void)self, (void)args, (void)n;
  Py_RETURN_NONE;
}

/* The largest code point of the text, read over its storage at its own width:
 * one pass over every code unit, which vectorises to a maximum a vector. */
#define MAX_UNIT(T, data, n, out)                             \
  do {                                                        \
    const T *p_ = (const T *)(data);                          \
    T m_ = 0;                                                 \
    for (Py_ssize_t i_ = 0; i_ < (n); i_++) m_ = p_[i_] > m_ ? p_[i_] : m_; \
    (out) = m_;                                               \
  } while (0)

/* The text's largest code point; the GIL is released for a long text. */
static Py_UCS4 read_text(PyObject *text) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  const void *data = PyUnicode_DATA(text);
  Py_UCS4 largest = 0;
  PyThreadState *released = n >= 1 << 14 ? PyEval_SaveThread() : NULL;
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND: MAX_UNIT(Py_UCS1, data, n, largest); break;
    case PyUnicode_2BYTE_KIND: MAX_UNIT(Py_UCS2, data, n, largest); break;
    default: MAX_UNIT(Py_UCS4, data, n, largest); break;
  }
  if (released != NULL) PyEval_RestoreThread(released);
  return largest;
}

/* Where predict leaves what its read found, so that the read is not optimised away. */
static volatile Py_UCS4 last_read;

static int want_args(Py_ssize_t nargs, Py_ssize_t wanted) {
  if (nargs == wanted) return 1;
  PyErr_Format(PyExc_TypeError, "%zd arguments are wanted, not %zd", wanted, nargs);
  return 0;
}

static int check_str(PyObject *o) {
  if (PyUnicode_CheckExact(o) && PyUnicode_READY(o) == 0) return 1;
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "an exact str is wanted");
  return 0;
}

/* read(text): the text read once (the GIL released); returns its largest code point. */
static PyObject *floor_read(PyObject *self, PyObject *text) {
  (void)self;
  if (!check_str(text)) return NULL;
  return PyLong_FromLong((long)read_text(text));
}

/* An int64 array handed over in a bytes object: rows of `width` numbers. */
static const int64_t *rows_of(PyObject *b, Py_ssize_t width, Py_ssize_t *count) {
  if (!PyBytes_CheckExact(b) || PyBytes_GET_SIZE(b) % (width * 8) != 0) {
    PyErr_SetString(PyExc_TypeError, "rows of int64 in a bytes object are wanted");
    return NULL;
  }
  *count = PyBytes_GET_SIZE(b) / (width * 8);
  return (const int64_t *)PyBytes_AS_STRING(b);
}

/* A new record: a copy of `template` with its text, start and end set. */
static PyObject *record(PyObject *template, PyObject *text, Py_ssize_t start, Py_ssize_t end) {
  PyObject *rec = PyDict_Copy(template);
  PyObject *s = PyLong_FromSsize_t(start), *e = PyLong_FromSsize_t(end);
  if (rec == NULL || s == NULL || e == NULL || PyDict_SetItem(rec, k_text, text) < 0 ||
      PyDict_SetItem(rec, k_start, s) < 0 || PyDict_SetItem(rec, k_end, e) < 0)
    Py_CLEAR(rec);
  Py_XDECREF(s);
  Py_XDECREF(e);
  return rec;
}

/* predict(text, spans, templates): RegExp_Predict's records from precomputed
 * spans, after one read of the text.  `spans` holds rows (template index, start,
 * end, index of an earlier record with the same text or -1); `templates` is a
 * tuple of dicts {"label": label, "score": 1, "text": None, "start": None,
 * "end": None}. */
static PyObject *floor_predict(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
  (void)self;
  Py_ssize_t n;
  const int64_t *row;
  if (!want_args(nargs, 3) || !check_str(args[0]) || !(row = rows_of(args[1], 4, &n))) return NULL;
  PyObject *text = args[0], *templates = args[2];
  last_read = read_text(text);
  PyObject *out = PyList_New(n);
  if (out == NULL) return NULL;
  for (Py_ssize_t i = 0; i < n; i++, row += 4) {
    PyObject *token;
    if (row[3] >= 0) {
      token = PyDict_GetItem(PyList_GET_ITEM(out, row[3]), k_text);
      Py_INCREF(token);
    } else if ((token = PyUnicode_Substring(text, row[1], row[2])) == NULL) {
      goto error;
    }
    PyObject *rec = record(PyTuple_GET_ITEM(templates, row[0]), token, row[1], row[2]);
    Py_DECREF(token);
    if (rec == NULL) goto error;
    PyList_SET_ITEM(out, i, rec);
  }
  return out;
error:
  Py_DECREF(out);
  return NULL;
}

/* `record[key]`, borrowed, or NULL with KeyError. */
static PyObject *item(PyObject *record, PyObject *key) {
  PyObject *v = PyDict_GetItemWithError(record, key);
  if (v == NULL && !PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
  return v;
}

/* A record of six items: a copy of `template` (the six keys in their order) with
 * its values set in that order. */
static PyObject *record6(PyObject *template, PyObject *const *values) {
  PyObject *rec = PyDict_Copy(template);
  Py_ssize_t pos = 0;
  PyObject *key, *ignored;
  for (int i = 0; rec != NULL && PyDict_Next(template, &pos, &key, &ignored); i++)
    if (PyDict_SetItem(rec, key, values[i]) < 0) Py_CLEAR(rec);
  return rec;
}

/* The items of an entity record that the results take, borrowed, and its start
 * as a number. */
typedef struct {
  PyObject *label, *text, *score, *line, *start;
  Py_ssize_t at;
} Entity;

static int read_entity(PyObject *entity, Entity *e) {
  if (!(e->label = item(entity, k_label)) || !(e->text = item(entity, k_text)) ||
      !(e->score = item(entity, k_score)) || !(e->line = item(entity, k_line)) ||
      !(e->start = item(entity, k_start)) || !check_str(e->text))
    return -1;
  e->at = PyLong_AsSsize_t(e->start);
  return e->at == -1 && PyErr_Occurred() ? -1 : 0;
}

/* check_entity(entity, answer, labels): the records that stand in place of one
 * record, from `answer`, rows (label index, lo, hi, form): each is the entity's
 * text[lo:hi] at start + lo.  Form 0 is the address's record (label, text, score,
 * line, start, end with the entity's score), form 1 a record found again inside
 * the text (label, text, line, score, start, end with score 1), form 2 the
 * entity's own items under the address's keys. */
static PyObject *floor_check_entity(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
  (void)self;
  Py_ssize_t n;
  const int64_t *row;
  if (!want_args(nargs, 3) || !(row = rows_of(args[1], 4, &n))) return NULL;
  Entity e;
  PyObject *labels = args[2], *end;
  if (read_entity(args[0], &e) < 0 || !(end = item(args[0], k_end))) return NULL;
  PyObject *out = PyList_New(n);
  if (out == NULL) return NULL;
  for (Py_ssize_t i = 0; i < n; i++, row += 4) {
    PyObject *label = PyTuple_GET_ITEM(labels, row[0]), *rec;
    if (row[3] == 2) {
      PyObject *values[6] = {label, e.text, e.score, e.line, e.start, end};
      rec = record6(address_record, values);
    } else {
      PyObject *sub = PyUnicode_Substring(e.text, row[1], row[2]);
      PyObject *a = PyLong_FromSsize_t(e.at + row[1]), *b = PyLong_FromSsize_t(e.at + row[2]);
      rec = NULL;
      if (sub && a && b) {
        PyObject *address[6] = {label, sub, e.score, e.line, a, b};
        PyObject *found[6] = {label, sub, e.line, one, a, b};
        rec = row[3] == 0 ? record6(address_record, address) : record6(found_record, found);
      }
      Py_XDECREF(sub);
      Py_XDECREF(a);
      Py_XDECREF(b);
    }
    if (rec == NULL) {
      Py_DECREF(out);
      return NULL;
    }
    PyList_SET_ITEM(out, i, rec);
  }
  return out;
}

/* replace_chars(entity, runs): the cleaned copy of a record; `runs` holds the
 * (lo, hi) runs of its text that the clean-up keeps, all ASCII.  One run over the
 * whole text keeps the text itself, as re.sub does when it removes nothing. */
static PyObject *floor_replace_chars(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
  (void)self;
  Py_ssize_t n;
  const int64_t *run;
  if (!want_args(nargs, 2) || !(run = rows_of(args[1], 2, &n))) return NULL;
  Entity e;
  if (read_entity(args[0], &e) < 0) return NULL;
  PyObject *result;
  if (n == 1 && run[0] == 0 && run[1] == PyUnicode_GET_LENGTH(e.text)) {
    result = e.text;
    Py_INCREF(result);
  } else {
    Py_ssize_t len = 0;
    for (Py_ssize_t i = 0; i < n; i++) len += run[2 * i + 1] - run[2 * i];
    if ((result = PyUnicode_New(len, 127)) == NULL) return NULL;
    Py_UCS1 *dst = PyUnicode_1BYTE_DATA(result);
    int kind = PyUnicode_KIND(e.text);
    const void *src = PyUnicode_DATA(e.text);
    for (Py_ssize_t i = 0; i < n; i++)
      for (Py_ssize_t j = run[2 * i]; j < run[2 * i + 1]; j++)
        *dst++ = (Py_UCS1)PyUnicode_READ(kind, src, j);
  }
  PyObject *end = PyLong_FromSsize_t(e.at + PyUnicode_GET_LENGTH(result));
  PyObject *rec = NULL;
  if (end != NULL) {
    PyObject *values[6] = {e.label, result, e.score, e.line, e.start, end};
    rec = record6(address_record, values);
  }
  Py_DECREF(result);
  Py_XDECREF(end);
  return rec;
}

/* set_weights(threshold, line1, line2, bbox1, bbox2, exp1, exp2, char1, char2):
 * the settings calculate_score reads. */
static PyObject *floor_set_weights(PyObject *self, PyObject *args) {
  (void)self;
  if (!PyArg_ParseTuple(args, "lllllllll", &w_threshold, &w_line[0], &w_line[1], &w_bbox[0],
                        &w_bbox[1], &w_exp[0], &w_exp[1], &w_char[0], &w_char[1]))
    return NULL;
  Py_RETURN_NONE;
}

static int as_long(PyObject *record, PyObject *key, long *out) {
  PyObject *v = item(record, key);
  if (v == NULL) return -1;
  *out = PyLong_AsLong(v);
  return *out == -1 && PyErr_Occurred() ? -1 : 0;
}

/* The top corner of a line record's box, borrowed; the int 0 for index -1. */
static PyObject *corner(PyObject *lines, Py_ssize_t index) {
  if (index < 0) return zero;
  PyObject *bbox = item(PyList_GET_ITEM(lines, index), k_bbox);
  if (bbox == NULL) return NULL;
  if (!PyList_CheckExact(bbox) || PyList_GET_SIZE(bbox) < 2) {
    PyErr_SetString(PyExc_TypeError, "a box list of at least two items is wanted");
    return NULL;
  }
  return PyList_GET_ITEM(bbox, 1);
}

/* calculate_score(ent1, ent2, lines, index1, index2, len_ip_addresses): the pair
 * score, with the two line records found at the precomputed indices. */
static PyObject *floor_calculate_score(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
  (void)self;
  if (!want_args(nargs, 6)) return NULL;
  long l1, l2, s1, s2, k;
  Py_ssize_t i1 = PyLong_AsSsize_t(args[3]), i2 = PyLong_AsSsize_t(args[4]);
  if (as_long(args[0], k_line, &l1) || as_long(args[1], k_line, &l2) ||
      as_long(args[0], k_start, &s1) || as_long(args[1], k_start, &s2) || PyErr_Occurred())
    return NULL;
  if ((k = PyLong_AsLong(args[5])) == -1 && PyErr_Occurred()) return NULL;
  PyObject *y1 = corner(args[2], i1), *y2 = corner(args[2], i2);
  if (y1 == NULL || y2 == NULL) return NULL;
  int w = k < w_threshold ? 1 : 0;
  long base = w_line[w] * labs(l1 - l2), line_score = 1;
  for (long e = 0; e < w_exp[w]; e++)
    if (__builtin_mul_overflow(line_score, base, &line_score))
      return PyErr_Format(PyExc_OverflowError, "line score out of range");
  long ints = line_score + w_char[w] * labs(s1 - s2);
  if (PyFloat_CheckExact(y1) || PyFloat_CheckExact(y2)) {
    double bbox = w_bbox[w] * fabs(PyFloat_AsDouble(y1) - PyFloat_AsDouble(y2));
    return PyFloat_FromDouble((double)ints + bbox);
  }
  long a = PyLong_AsLong(y1), b = PyLong_AsLong(y2);
  if (PyErr_Occurred()) return NULL;
  return PyLong_FromLong(ints + w_bbox[w] * labs(a - b));
}

/* table_lookup(df, columns, table, folded): the columns read through the frame's
 * own subscript, then the precomputed answer: `folded in table` for a set, or
 * table.get(folded, "") for a dict. */
static PyObject *floor_table_lookup(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
  (void)self;
  if (!want_args(nargs, 4)) return NULL;
  if (!PyTuple_CheckExact(args[1]))
    return PyErr_Format(PyExc_TypeError, "a tuple of columns is wanted");
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args[1]); i++) {
    PyObject *column = PyObject_GetItem(args[0], PyTuple_GET_ITEM(args[1], i));
    if (column == NULL) return NULL;
    Py_DECREF(column);
  }
  if (PyDict_CheckExact(args[2])) {
    PyObject *v = PyDict_GetItemWithError(args[2], args[3]);
    if (v == NULL && PyErr_Occurred()) return NULL;
    v = v != NULL ? v : empty;
    Py_INCREF(v);
    return v;
  }
  int found = PySet_Contains(args[2], args[3]);
  return found < 0 ? NULL : PyBool_FromLong(found);
}

/* table_list(df, column, answer): the column read through the frame's own subscript,
 * then the precomputed list as a new list of the same items. */
static PyObject *floor_table_list(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
  (void)self;
  if (!want_args(nargs, 3)) return NULL;
  if (!PyList_CheckExact(args[2])) return PyErr_Format(PyExc_TypeError, "a list is wanted");
  PyObject *column = PyObject_GetItem(args[0], args[1]);
  if (column == NULL) return NULL;
  Py_DECREF(column);
  return PyList_GetSlice(args[2], 0, PyList_GET_SIZE(args[2]));
}

/* answer(texts, answer): each str of the tuple `texts` read over its storage, then the
 * known answer as a new object of what the function returns: a str as it is, a tuple of
 * lists as a new tuple of new lists of the same items. */
static PyObject *floor_answer(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
  (void)self;
  if (!want_args(nargs, 2)) return NULL;
  if (!PyTuple_CheckExact(args[0]))
    return PyErr_Format(PyExc_TypeError, "a tuple of texts is wanted");
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args[0]); i++) {
    if (!check_str(PyTuple_GET_ITEM(args[0], i))) return NULL;
    last_read = read_text(PyTuple_GET_ITEM(args[0], i));
  }
  PyObject *answer = args[1];
  if (PyUnicode_CheckExact(answer)) {
    Py_INCREF(answer);
    return answer;
  }
  if (!PyTuple_CheckExact(answer))
    return PyErr_Format(PyExc_TypeError, "a str or a tuple of lists is wanted");
  PyObject *out = PyTuple_New(PyTuple_GET_SIZE(answer));
  for (Py_ssize_t i = 0; out != NULL && i < PyTuple_GET_SIZE(answer); i++) {
    PyObject *list = PyTuple_GET_ITEM(answer, i);
    PyObject *copy = PyList_CheckExact(list) ? PyList_GetSlice(list, 0, PyList_GET_SIZE(list)) : NULL;
    if (copy == NULL) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "a tuple of lists is wanted");
      Py_CLEAR(out);
      break;
    }
    PyTuple_SET_ITEM(out, i, copy);
  }
  return out;
}

static PyMethodDef floor_methods[] = {
    {"answer", (PyCFunction)(void (*)(void))floor_answer, METH_FASTCALL, NULL},
    {"call", (PyCFunction)(void (*)(void))floor_call, METH_FASTCALL, NULL},
    {"table_list", (PyCFunction)(void (*)(void))floor_table_list, METH_FASTCALL, NULL},
    {"read", floor_read, METH_O, NULL},
    {"predict", (PyCFunction)(void (*)(void))floor_predict, METH_FASTCALL, NULL},
    {"check_entity", (PyCFunction)(void (*)(void))floor_check_entity, METH_FASTCALL, NULL},
    {"replace_chars", (PyCFunction)(void (*)(void))floor_replace_chars, METH_FASTCALL, NULL},
    {"set_weights", floor_set_weights, METH_VARARGS, NULL},
    {"calculate_score", (PyCFunction)(void (*)(void))floor_calculate_score, METH_FASTCALL, NULL},
    {"table_lookup", (PyCFunction)(void (*)(void))floor_table_lookup, METH_FASTCALL, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef floor_module = {PyModuleDef_HEAD_INIT, "_uq_floor", NULL, -1,
                                          floor_methods};

PyMODINIT_FUNC PyInit__uq_floor(void) {
  struct { PyObject **slot; const char *name; } keys[] = {
      {&k_label, "label"}, {&k_score, "score"}, {&k_text, "text"}, {&k_start, "start"},
      {&k_end, "end"}, {&k_line, "line"}, {&k_bbox, "bbox"}};
  for (size_t i = 0; i < sizeof keys / sizeof keys[0]; i++)
    if ((*keys[i].slot = PyUnicode_InternFromString(keys[i].name)) == NULL) return NULL;
  if (!(zero = PyLong_FromLong(0)) || !(one = PyLong_FromLong(1)) || !(empty = PyUnicode_New(0, 0)))
    return NULL;
  address_record = Py_BuildValue("{OOOOOOOOOOOO}", k_label, Py_None, k_text, Py_None, k_score,
                               Py_None, k_line, Py_None, k_start, Py_None, k_end, Py_None);
  found_record = Py_BuildValue("{OOOOOOOOOOOO}", k_label, Py_None, k_text, Py_None, k_line,
                             Py_None, k_score, Py_None, k_start, Py_None, k_end, Py_None);
  if (address_record == NULL || found_record == NULL) return NULL;
  return PyModule_Create(&floor_module);
}
