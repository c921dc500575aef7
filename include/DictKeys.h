// The str keys of the time-series and lookup-table dictionaries, made once when the interpreter
// starts, so that a lookup on every call neither builds nor hashes a new string.
#pragma once

#include <Python.h>

#include <string>

struct DictKey {
  const char* name;            // the key's text, for messages
  PyObject* object = nullptr;  // the interned str; kept for the process's life, never released
};

namespace DictKeys {

extern DictKey time_basis;
extern DictKey data_type;
extern DictKey timestamps;
extern DictKey data;
extern DictKey table_dim;
extern DictKey row_labels;
extern DictKey col_labels;
extern DictKey layer_labels;

// Makes the keys not made yet; every lookup below needs them made. On the interpreter's thread.
// False with error_message set (and the Python error reported) when one cannot be made.
bool Make(std::string& error_message);

}  // namespace DictKeys

// The borrowed value for key, or null when absent; never leaves a Python error pending.
inline PyObject* LookupKey(PyObject* dictionary, const DictKey& key) {
  PyObject* value = PyDict_GetItemWithError(dictionary, key.object);
  if (!value && PyErr_Occurred()) PyErr_Clear();
  return value;
}
