/*
 * Builds Python arguments over one flat array of doubles, calls the workload's function and
 * flattens the tuple it returns into another flat array. SetUp has to return true first: it fills
 * the layout, the function reference and the dictionary keys that both ways of calling then read.
 * These two share the code that makes arguments and the code that writes results, and differ in
 * how the argument references are held, passed and released.
 */
#include "Floor.h"

#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstring>
#include <vector>

namespace floor_calls {

namespace {

PyObject* g_function = nullptr;
// Interned once in SetUp, so that a call looks up its dictionary entries without making a string
// each time.
PyObject* g_key_time_basis = nullptr;
PyObject* g_key_data_type = nullptr;
PyObject* g_key_timestamps = nullptr;
PyObject* g_key_data = nullptr;
PyObject* g_key_table_dim = nullptr;
PyObject* g_key_row_labels = nullptr;
PyObject* g_key_col_labels = nullptr;

// The input layout, resolved once, as a bridge would from its configuration.
struct Layout {
  int scalars = 0;
  std::vector<std::vector<npy_intp>> arrays;
  std::vector<npy_intp> counts;
  bool series = false;
  std::vector<bench::OutputSpec> outputs;
  Py_ssize_t items = 0;
};
Layout g_layout;

// Sizes the stack array in CallWithVector; SetUp refuses a workload with more arguments.
constexpr Py_ssize_t kMaxArguments = 32;

// Wraps the doubles without copying or owning them, so the buffer has to outlive the array. NumPy
// copies the shape, which is why the address of a local variable will do.
PyObject* View(int ndim, npy_intp* shape, double* data) {
  return PyArray_SimpleNewFromData(ndim, shape, NPY_DOUBLE, data);
}

// Copies raw bytes with no conversion, so the array must already hold contiguous doubles. Returns
// the position after the last one written, where the next value goes.
double* CopyArray(PyObject* array, double* out) {
  auto* a = reinterpret_cast<PyArrayObject*>(array);
  npy_intp n = PyArray_SIZE(a);
  std::memcpy(out, PyArray_DATA(a), static_cast<std::size_t>(n) * sizeof(double));
  return out + n;
}

// The arguments over the input array, each handed to put(index, new reference).
template <class Put>
inline void MakeArguments(double* in, Put put) {
  Py_ssize_t item = 0;
  for (int i = 0; i < g_layout.scalars; ++i) put(item++, PyFloat_FromDouble(*in++));
  for (std::size_t a = 0; a < g_layout.arrays.size(); ++a) {
    auto& shape = g_layout.arrays[a];
    put(item++, View(static_cast<int>(shape.size()), shape.data(), in));
    in += g_layout.counts[a];
  }
  if (g_layout.series) {
    // The series block opens with eight doubles, the last of them the point count. With 3 points,
    // the timestamps are in[8] to in[10] and the data in[11] to in[13].
    npy_intp points = static_cast<npy_intp>(in[7]);
    PyObject* dict = PyDict_New();
    PyObject* time_basis = PyFloat_FromDouble(in[2]);
    PyObject* data_type = PyFloat_FromDouble(in[3]);
    PyObject* timestamps = View(1, &points, in + 8);
    PyObject* data = View(1, &points, in + 8 + points);
    PyDict_SetItem(dict, g_key_time_basis, time_basis);
    PyDict_SetItem(dict, g_key_data_type, data_type);
    PyDict_SetItem(dict, g_key_timestamps, timestamps);
    PyDict_SetItem(dict, g_key_data, data);
    // PyDict_SetItem took references of its own, so these are dropped; the one to dict passes on
    // to put.
    Py_DECREF(time_basis);
    Py_DECREF(data_type);
    Py_DECREF(timestamps);
    Py_DECREF(data);
    put(item++, dict);
  }
}

// The result tuple into the output array.
__attribute__((noinline)) void WriteResults(PyObject* result, double* out) {
  for (std::size_t i = 0; i < g_layout.outputs.size(); ++i) {
    PyObject* value = PyTuple_GET_ITEM(result, static_cast<Py_ssize_t>(i));
    switch (g_layout.outputs[i].kind) {
      case bench::Output::Scalar:
        *out++ = PyFloat_AsDouble(value);
        break;
      case bench::Output::Vector:
        out = CopyArray(value, out);
        break;
      case bench::Output::Series: {
        PyObject* timestamps = PyDict_GetItemWithError(value, g_key_timestamps);
        PyObject* data = PyDict_GetItemWithError(value, g_key_data);
        auto* d = reinterpret_cast<PyArrayObject*>(data);
        // Decides the two extents in the header: data of shape (4, 50) writes 4 and 0, shape (2,
        // 3, 50) writes 2 and 3, and a single dimension writes 0 and 0.
        int ndim = PyArray_NDIM(d);
        *out++ = 20.0;
        *out++ = -3.0;
        *out++ = PyFloat_AsDouble(PyDict_GetItemWithError(value, g_key_time_basis));
        *out++ = PyFloat_AsDouble(PyDict_GetItemWithError(value, g_key_data_type));
        *out++ = ndim >= 2 ? static_cast<double>(PyArray_DIM(d, 0)) : 0.0;
        *out++ = ndim == 3 ? static_cast<double>(PyArray_DIM(d, 1)) : 0.0;
        *out++ = 1.0;
        *out++ = static_cast<double>(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(timestamps)));
        out = CopyArray(timestamps, out);
        out = CopyArray(data, out);
        break;
      }
      case bench::Output::Table: {
        // Three header numbers come first, then row labels, column labels and data. A 2 by 3 table
        // with 6 data values fills 3 + 2 + 3 + 6 = 14 doubles.
        PyObject* rows = PyDict_GetItemWithError(value, g_key_row_labels);
        PyObject* cols = PyDict_GetItemWithError(value, g_key_col_labels);
        *out++ = static_cast<double>(PyLong_AsLong(PyDict_GetItemWithError(value, g_key_table_dim)));
        *out++ = static_cast<double>(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(rows)));
        *out++ = static_cast<double>(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(cols)));
        out = CopyArray(rows, out);
        out = CopyArray(cols, out);
        out = CopyArray(PyDict_GetItemWithError(value, g_key_data), out);
        break;
      }
    }
  }
}

// import_array1 is a macro that returns its argument from the enclosing function on failure, hence
// a function of its own that returns int. No NumPy call may come before it.
int ImportNumpy() {
  import_array1(-1);
  return 0;
}

}  // namespace

__attribute__((noinline)) void CallWithTuple(double* in, double* out) {
  PyObject* args = PyTuple_New(g_layout.items);
  // PyTuple_SET_ITEM steals each new reference, so releasing the tuple below also releases the
  // arguments.
  MakeArguments(in, [args](Py_ssize_t i, PyObject* item) { PyTuple_SET_ITEM(args, i, item); });
  PyObject* result = PyObject_CallObject(g_function, args);
  Py_DECREF(args);
  WriteResults(result, out);
  Py_DECREF(result);
}

// The arguments start at slot 1: slot 0 is the one PY_VECTORCALL_ARGUMENTS_OFFSET lets the
// callee borrow (a bound method puts its self there instead of building a new array).
__attribute__((noinline)) void CallWithVector(double* in, double* out) {
  PyObject* slots[kMaxArguments + 1];
  PyObject** args = slots + 1;
  MakeArguments(in, [args](Py_ssize_t i, PyObject* item) { args[i] = item; });
  PyObject* result = PyObject_Vectorcall(g_function, args,
                                         static_cast<std::size_t>(g_layout.items) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  // The call borrows its arguments, so the references made above are still owned here.
  for (Py_ssize_t i = 0; i < g_layout.items; ++i) Py_DECREF(args[i]);
  WriteResults(result, out);
  Py_DECREF(result);
}

bool SetUp(const bench::Workload& workload) {
  // Starts from an empty layout: the loop below appends, and a second SetUp would otherwise keep
  // the earlier shapes.
  g_layout = Layout();
  g_layout.scalars = workload.scalar_inputs;
  for (const auto& shape : workload.array_inputs) {
    g_layout.arrays.emplace_back(shape.begin(), shape.end());
    g_layout.counts.push_back(static_cast<npy_intp>(bench::ElementCount(shape)));
  }
  // A negative series_points means no series; zero still adds the dictionary argument.
  g_layout.series = workload.series_points >= 0;
  g_layout.outputs = workload.outputs;
  g_layout.items = static_cast<Py_ssize_t>(g_layout.scalars + static_cast<int>(g_layout.arrays.size()) +
                                           (g_layout.series ? 1 : 0));
  if (g_layout.items > kMaxArguments) return false;
  if (ImportNumpy() < 0) {
    PyErr_Print();
    return false;
  }
  PyObject* module = PyImport_ImportModule("bench_workloads");
  if (!module) {
    PyErr_Print();
    return false;
  }
  Py_XDECREF(g_function);
  g_function = PyObject_GetAttrString(module, workload.function.c_str());
  Py_DECREF(module);
  if (!g_function) {
    PyErr_Print();
    return false;
  }
  g_key_time_basis = PyUnicode_InternFromString("time_basis");
  g_key_data_type = PyUnicode_InternFromString("data_type");
  g_key_timestamps = PyUnicode_InternFromString("timestamps");
  g_key_data = PyUnicode_InternFromString("data");
  g_key_table_dim = PyUnicode_InternFromString("table_dim");
  g_key_row_labels = PyUnicode_InternFromString("row_labels");
  g_key_col_labels = PyUnicode_InternFromString("col_labels");
  return true;
}

}  // namespace floor_calls
