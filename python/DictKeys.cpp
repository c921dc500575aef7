/*
 * Holds the Python strings used as dictionary keys, which are null until Make creates them once
 * and keeps them.
 */
#include "DictKeys.h"

#include "Logger.h"
#include "PythonError.h"

namespace DictKeys {

DictKey time_basis{"time_basis"};
DictKey data_type{"data_type"};
DictKey timestamps{"timestamps"};
DictKey data{"data"};
DictKey table_dim{"table_dim"};
DictKey row_labels{"row_labels"};
DictKey col_labels{"col_labels"};
DictKey layer_labels{"layer_labels"};

bool Make(std::string& error_message) {
  for (DictKey* key : {&time_basis, &data_type, &timestamps, &data, &table_dim, &row_labels, &col_labels, &layer_labels}) {
    // Keys made earlier are kept, so a call after a failure goes on with the missing ones.
    if (key->object) continue;
    key->object = PyUnicode_InternFromString(key->name);
    if (!key->object) {
      ReportPythonException();
      error_message = "Error: Could not create the dictionary keys.";
      LogError(error_message);
      return false;
    }
  }
  return true;
}

}  // namespace DictKeys
