// The Python extension module qolvan: argument conversion, the two call
// wrappers, their docstrings and routine table, and the module initialisation.
// It reaches the decoder only through decoder/qolvan.h.
//
// Reading order: integer conversion, array conversion and extent check, the
// call wrappers, docstrings and routine table, initialisation.
#define PY_SSIZE_T_CLEAN
#include "fortranobject.h"  // Python.h, NumPy's array API, the fortran type

#include <cstdint>
#include <cstring>

#include "qolvan.h"

static PyObject *qolvan_module;
static PyObject *qolvan_error;

/*
 * Integer conversion
 */

// Stores an int's value at v when it lies in the signed 32-bit range; else
// leaves OverflowError pending.
static int take_int32(int *v, PyObject *num) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(num, &overflow);
  if (overflow == 0 && value == -1 && PyErr_Occurred()) return 0;
  if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) {
    PyErr_SetNone(PyExc_OverflowError);
    return 0;
  }
  *v = int(value);
  return 1;
}

// Converts obj to a signed 32-bit integer at v: an int is taken as it is,
// anything else through int(obj); failing that, a complex's real part, or a
// sequence's first item, followed down nested sequences. On failure the
// exception pending keeps its type and gets errmess as its message.
//
// The descent is bounded: a sequence that holds itself as its first item
// ends in RecursionError after kMaxDescent levels, well before the
// interpreter's own limit (near which its internals fail in odd ways).
constexpr int kMaxDescent = 64;

static int int_from_pyobj_at(int *v, PyObject *obj, const char *errmess, int depth) {
  if (PyLong_Check(obj)) {
    if (take_int32(v, obj)) return 1;
  } else {
    PyObject *num = PyNumber_Long(obj);
    if (num != nullptr) {
      const int ok = take_int32(v, num);
      Py_DECREF(num);
      if (ok) return 1;
    } else {
      // The substitute is looked up with no exception pending (a subclass's
      // __getitem__ cannot run with one); int()'s exception is kept for
      // when there is no substitute to try.
      PyObject *type, *value, *tb;
      PyErr_Fetch(&type, &value, &tb);
      PyObject *sub = nullptr;
      bool tried = true;
      if (PyComplex_Check(obj))
        sub = PyObject_GetAttrString(obj, "real");
      else if (!PyBytes_Check(obj) && !PyUnicode_Check(obj) && PySequence_Check(obj))
        sub = PySequence_GetItem(obj, 0);
      else
        tried = false;
      if (tried && (sub != nullptr || PyErr_Occurred())) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
      } else {
        PyErr_Restore(type, value, tb);
      }
      if (sub != nullptr) {
        int ok = 0;
        if (depth >= kMaxDescent) {
          PyErr_SetNone(PyExc_RecursionError);
        } else if (Py_EnterRecursiveCall(" while converting an argument to int") == 0) {
          ok = int_from_pyobj_at(v, sub, errmess, depth + 1);
          Py_LeaveRecursiveCall();
        }
        Py_DECREF(sub);
        if (ok) return 1;
      }
    }
  }
  PyObject *type = PyErr_Occurred();
  if (type == nullptr) type = qolvan_error;
  Py_INCREF(type);
  PyErr_SetString(type, errmess);
  Py_DECREF(type);
  return 0;
}

static int int_from_pyobj(int *v, PyObject *obj, const char *errmess) {
  return int_from_pyobj_at(v, obj, errmess, 0);
}

/*
 * Array conversion
 */

// Request bits for an array argument.
constexpr int kIntentIn = 1;
constexpr int kIntentOut = 4;      // the array handed back is also the result
constexpr int kIntentRowMajor = 64;  // without it: column-major

// Matches axis i of the array, of extent d, with the requested extent
// dims[i]: a requested -1 takes `unset` (d, or d made at least 1), a
// requested 0 counts as 1, and extents above 1 must agree.
static int fix_axis(int i, npy_intp d, npy_intp unset, npy_intp *dims) {
  if (dims[i] < 0) {
    dims[i] = unset;
    return 0;
  }
  if (d > 1 && dims[i] != d) {
    PyErr_Format(PyExc_ValueError, "%d-th dimension must be fixed to %lld but got %lld\n", i,
                 (long long)dims[i], (long long)d);
    return -1;
  }
  if (dims[i] == 0) dims[i] = 1;
  return 0;
}

// Checks an array's extents against the requested ones, filling in those
// requested as -1, the way every array argument is matched: axes of length 0
// or 1 are not compared, a requested 0 counts as 1, missing trailing axes are
// inferred, surplus axes of length 1 are skipped. Returns 0, or -1 with
// ValueError set.
static int check_and_fix_dimensions(PyArrayObject *arr, int rank, npy_intp *dims) {
  const int nd = PyArray_NDIM(arr);
  const npy_intp arr_size = nd ? PyArray_SIZE(arr) : 1;
  if (rank > nd) {  // [1,2] -> [[1],[2]]; 1 -> [[1]]
    npy_intp new_size = 1;
    for (int i = 0; i < nd; ++i) {
      const npy_intp d = PyArray_DIM(arr, i);
      if (fix_axis(i, d, d ? d : 1, dims) != 0) return -1;
      new_size *= dims[i];
    }
    int free_axis = -1;
    for (int i = nd; i < rank; ++i) {
      if (dims[i] > 1) {
        PyErr_Format(PyExc_ValueError,
                     "%d-th dimension must be %lld but got 0 (not defined).\n", i,
                     (long long)dims[i]);
        return -1;
      }
      if (free_axis < 0)
        free_axis = i;
      else
        dims[i] = 1;
    }
    if (free_axis >= 0) {
      dims[free_axis] = arr_size / new_size;
      new_size *= dims[free_axis];
    }
    if (new_size != arr_size) {
      PyErr_Format(PyExc_ValueError,
                   "unexpected array size: new_size=%lld, got array with "
                   "arr_size=%lld (maybe too many free indices)\n",
                   (long long)new_size, (long long)arr_size);
      return -1;
    }
    return 0;
  }
  if (rank == nd) {
    npy_intp new_size = 1;
    for (int i = 0; i < rank; ++i) {
      const npy_intp d = PyArray_DIM(arr, i);
      if (fix_axis(i, d, d, dims) != 0) return -1;
      new_size *= dims[i];
    }
    if (new_size != arr_size) {
      PyErr_Format(PyExc_ValueError,
                   "unexpected array size: new_size=%lld, got array with arr_size=%lld\n",
                   (long long)new_size, (long long)arr_size);
      return -1;
    }
    return 0;
  }
  // More axes than requested: [[1,2]] -> [[1],[2]]. The axes longer than 1
  // are matched, in order, with the requested ones; the rest fold into the
  // last requested axis.
  int effrank = 0;
  for (int i = 0; i < nd; ++i)
    if (PyArray_DIM(arr, i) > 1) ++effrank;
  if (dims[rank - 1] >= 0 && effrank > rank) {
    PyErr_Format(PyExc_ValueError, "too many axes: %d (effrank=%d), expected rank=%d\n",
                 nd, effrank, rank);
    return -1;
  }
  int j = 0;
  auto next_long_axis = [&]() -> npy_intp {
    while (j < nd && PyArray_DIM(arr, j) < 2) ++j;
    return j < nd ? PyArray_DIM(arr, j++) : 1;
  };
  for (int i = 0; i < rank; ++i) {
    const npy_intp d = next_long_axis();
    if (dims[i] >= 0) {
      if (d > 1 && d != dims[i]) {
        PyErr_Format(PyExc_ValueError,
                     "%d-th dimension must be fixed to %lld but got %lld (real index=%d)\n",
                     i, (long long)dims[i], (long long)d, j - 1);
        return -1;
      }
      if (dims[i] == 0) dims[i] = 1;
    } else {
      dims[i] = d;
    }
  }
  for (int i = rank; i < nd; ++i) dims[rank - 1] *= next_long_axis();
  npy_intp size = 1;
  for (int i = 0; i < rank; ++i) size *= dims[i];
  if (size != arr_size) {
    char msg[512];
    size_t len = 0;
    auto append = [&](const char *text) {
      const size_t room = sizeof msg - len;
      const int wrote = PyOS_snprintf(msg + len, room, "%s", text);
      if (wrote > 0) len += size_t(wrote) < room ? size_t(wrote) : room - 1;
    };
    char num[64];
    PyOS_snprintf(num, sizeof num, "%lld", (long long)size);
    append("unexpected array size: size=");
    append(num);
    PyOS_snprintf(num, sizeof num, ", arr_size=%lld, rank=%d, effrank=%d, arr.nd=%d, dims=[",
                  (long long)arr_size, rank, effrank, nd);
    append(num);
    for (int i = 0; i < rank; ++i) {
      PyOS_snprintf(num, sizeof num, " %lld", (long long)dims[i]);
      append(num);
    }
    append(" ], arr.dims=[");
    for (int i = 0; i < nd; ++i) {
      PyOS_snprintf(num, sizeof num, " %lld", (long long)PyArray_DIM(arr, i));
      append(num);
    }
    append(" ]\n");
    PyErr_SetString(PyExc_ValueError, msg);
    return -1;
  }
  return 0;
}

// The element type an array argument is requested in.
static PyArray_Descr *requested_descr(int type_num) {
  if (type_num != NPY_STRING) return PyArray_DescrFromType(type_num);
  // One-byte strings with the type character 'c'.
  PyArray_Descr *descr = PyArray_DescrNewFromType(NPY_STRING);
  if (descr == nullptr) return nullptr;
  PyDataType_SET_ELSIZE(descr, 1);
  descr->type = NPY_CHARLTR;
  return descr;
}

// Whether a given array can be handed to the routine as it is.
static bool can_hand_over(PyArrayObject *arr, int type_num, int intent) {
  if (type_num == NPY_STRING) return false;  // one-byte strings are always copied
  PyArray_Descr *want = PyArray_DescrFromType(type_num);
  PyArray_Descr *have = PyArray_DESCR(arr);
  const bool same_kind = PyDataType_ISINTEGER(want) && PyDataType_ISINTEGER(have);
  const bool same_size = PyDataType_ELSIZE(want) == PyDataType_ELSIZE(have);
  Py_DECREF(want);
  const bool contiguous = (intent & kIntentRowMajor) ? PyArray_IS_C_CONTIGUOUS(arr)
                                                     : PyArray_IS_F_CONTIGUOUS(arr);
  return same_kind && same_size && contiguous && PyArray_ISALIGNED(arr) &&
         PyArray_ISWRITEABLE(arr) && have->byteorder != '>';
}

// Converts obj into an array of the requested type and extents. A NumPy
// array that qualifies is handed back itself (with a new reference when the
// request has kIntentOut, borrowed otherwise); anything else becomes a new
// array, obj untouched. On failure returns null with an exception set.
static PyArrayObject *array_from_object(int type_num, npy_intp *dims, int rank,
                                        int intent, PyObject *obj) {
  const bool row_major = intent & kIntentRowMajor;
  if (PyArray_Check(obj)) {
    PyArrayObject *arr = reinterpret_cast<PyArrayObject *>(obj);
    if (check_and_fix_dimensions(arr, rank, dims) != 0) return nullptr;
    if (can_hand_over(arr, type_num, intent)) {
      if (intent & kIntentOut) Py_INCREF(arr);
      return arr;
    }
    PyArray_Descr *descr = requested_descr(type_num);
    if (descr == nullptr) return nullptr;
    PyObject *copy = PyArray_NewFromDescr(&PyArray_Type, descr, PyArray_NDIM(arr),
                                          PyArray_DIMS(arr), nullptr, nullptr,
                                          row_major ? 0 : 1, nullptr);
    if (copy == nullptr) return nullptr;
    if (PyArray_CopyInto(reinterpret_cast<PyArrayObject *>(copy), arr) != 0) {
      Py_DECREF(copy);
      return nullptr;
    }
    return reinterpret_cast<PyArrayObject *>(copy);
  }
  PyObject *made;
  if (type_num == NPY_STRING && PyBytes_Check(obj)) {
    // A bytes object of n bytes is n one-byte strings.
    npy_intp len = PyBytes_GET_SIZE(obj);
    PyArray_Descr *descr = requested_descr(type_num);
    if (descr == nullptr) return nullptr;
    made = PyArray_NewFromDescr(&PyArray_Type, descr, 1, &len, nullptr, nullptr, 0, nullptr);
    if (made != nullptr && len > 0)
      std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject *>(made)),
                  PyBytes_AS_STRING(obj), size_t(len));
  } else {
    PyArray_Descr *descr = requested_descr(type_num);
    if (descr == nullptr) return nullptr;
    made = PyArray_FromAny(obj, descr, 0, 0,
                           (row_major ? NPY_ARRAY_CARRAY : NPY_ARRAY_FARRAY) |
                               NPY_ARRAY_FORCECAST,
                           nullptr);
  }
  if (made == nullptr) return nullptr;
  PyArrayObject *arr = reinterpret_cast<PyArrayObject *>(made);
  if (check_and_fix_dimensions(arr, rank, dims) != 0) {
    Py_DECREF(arr);
    return nullptr;
  }
  return arr;
}

/*
 * Call wrappers
 */

// An unpacking entry, for cmpr declared as one-byte characters or as
// signed 8-bit integers.
template <typename Byte>
using unpack_func = void (*)(const int32_t *, const Byte *, const int32_t *,
                             const int32_t *, int32_t *);

// What tells the two wrappers apart.
struct Routine {
  const char *format;  // for PyArg_ParseTupleAndKeywords
  const char *name;    // as the messages show it
  const char *n_mess, *mx_mess, *my_mess, *cmpr_mess, *img_mess;
  int cmpr_type, cmpr_rank, cmpr_intent;
};

// One of the scalars n, mx, my: converted by int_from_pyobj, then refused
// when negative, which no count or extent can be.
static int count_from_pyobj(int *v, PyObject *obj, const char *errmess, const char *routine,
                            const char *argument) {
  if (!int_from_pyobj(v, obj, errmess)) return 0;
  if (*v < 0) {
    PyErr_Format(PyExc_ValueError, "%s() %s must not be negative", routine, argument);
    return 0;
  }
  return 1;
}

template <typename Byte>
static PyObject *call_wrapper(const Routine &r, PyObject *capi_args,
                              PyObject *capi_keywds, unpack_func<Byte> f2py_func) {
  static const char *capi_kwlist[] = {"n", "cmpr", "mx", "my", "img", nullptr};
  PyObject *n_capi = Py_None, *cmpr_capi = Py_None, *mx_capi = Py_None,
           *my_capi = Py_None, *img_capi = Py_None;
  int n = 0, mx = 0, my = 0;
  npy_intp cmpr_Dims[2] = {-1, -1};
  npy_intp img_Dims[2] = {-1, -1};
  PyArrayObject *capi_cmpr_tmp = nullptr, *capi_img_tmp = nullptr;
  PyObject *capi_buildvalue = nullptr;
  int64_t held = 0, need = 0;

  if (!PyArg_ParseTupleAndKeywords(capi_args, capi_keywds, r.format,
                                   const_cast<char **>(capi_kwlist), &n_capi,
                                   &cmpr_capi, &mx_capi, &my_capi, &img_capi))
    return nullptr;
  // Scalars first, all three before either array; a negative count or extent
  // and an image beyond 2^31 - 1 pixels are refused before anything else.
  if (!count_from_pyobj(&n, n_capi, r.n_mess, r.name, "1st argument (n)") ||
      !count_from_pyobj(&mx, mx_capi, r.mx_mess, r.name, "3rd argument (mx)") ||
      !count_from_pyobj(&my, my_capi, r.my_mess, r.name, "4th argument (my)"))
    return nullptr;
  if (int64_t(mx) * int64_t(my) > INT32_MAX) {
    PyErr_Format(PyExc_ValueError,
                 "%s() image of %d by %d pixels is too large: mx*my must not exceed "
                 "2147483647",
                 r.name, mx, my);
    return nullptr;
  }

  cmpr_Dims[0] = n;
  if (r.cmpr_rank == 2) cmpr_Dims[1] = 1;
  capi_cmpr_tmp = array_from_object(r.cmpr_type, cmpr_Dims, r.cmpr_rank,
                                    r.cmpr_intent, cmpr_capi);
  if (capi_cmpr_tmp == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(qolvan_error, r.cmpr_mess);
    return nullptr;
  }
  img_Dims[0] = mx;
  img_Dims[1] = my;
  capi_img_tmp = array_from_object(NPY_INT, img_Dims, 2, kIntentIn | kIntentOut, img_capi);
  if (capi_img_tmp == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(qolvan_error, r.img_mess);
    goto cleanup;
  }
  // The routine never gets an n beyond the bytes the array holds, and a
  // stream too short for the image is refused before anything is written.
  held = int64_t(PyArray_NBYTES(capi_cmpr_tmp));
  if (held > n) held = n;
  need = qolvan_stream_bytes(static_cast<const unsigned char *>(PyArray_DATA(capi_cmpr_tmp)),
                             held, mx, my);
  if (need > held) {
    PyErr_Format(PyExc_ValueError,
                 "%s() 2nd argument (cmpr) is too short: the stream of a %d by %d "
                 "image needs at least %lld bytes, got %lld",
                 r.name, mx, my, (long long)need, (long long)held);
    Py_DECREF(capi_img_tmp);
    goto cleanup;
  }
  n = int(held);

  f2py_func(&n, static_cast<const Byte *>(PyArray_DATA(capi_cmpr_tmp)), &mx, &my,
            static_cast<int32_t *>(PyArray_DATA(capi_img_tmp)));
  if (PyErr_Occurred())
    Py_DECREF(capi_img_tmp);
  else
    capi_buildvalue = reinterpret_cast<PyObject *>(capi_img_tmp);

cleanup:
  // A cmpr handed over as it is comes without a reference of our own.
  if (reinterpret_cast<PyObject *>(capi_cmpr_tmp) != cmpr_capi) Py_DECREF(capi_cmpr_tmp);
  return capi_buildvalue;
}

static const Routine kQolvan = {
    "OOOOO:qolvan.qolvan",
    "qolvan.qolvan",
    "qolvan.qolvan() 1st argument (n) can't be converted to int",
    "qolvan.qolvan() 3rd argument (mx) can't be converted to int",
    "qolvan.qolvan() 4th argument (my) can't be converted to int",
    "failed in converting 2nd argument `cmpr' of qolvan.qolvan to C/Fortran array",
    "failed in converting 5th argument `img' of qolvan.qolvan to C/Fortran array",
    NPY_STRING,
    2,
    kIntentIn | kIntentRowMajor,
};

static const Routine kQolvan3 = {
    "OOOOO:qolvan.qolvan3",
    "qolvan.qolvan3",
    "qolvan.qolvan3() 1st argument (n) can't be converted to int",
    "qolvan.qolvan3() 3rd argument (mx) can't be converted to int",
    "qolvan.qolvan3() 4th argument (my) can't be converted to int",
    "failed in converting 2nd argument `cmpr' of qolvan.qolvan3 to C/Fortran array",
    "failed in converting 5th argument `img' of qolvan.qolvan3 to C/Fortran array",
    NPY_BYTE,
    1,
    kIntentIn,
};

// The runtime's call handler passes each row's routine address untyped.
static PyObject *f2py_rout_qolvan_qolvan(PyObject *, PyObject *capi_args,
                                         PyObject *capi_keywds, void *f2py_func) {
  return call_wrapper(kQolvan, capi_args, capi_keywds,
                      reinterpret_cast<unpack_func<char>>(f2py_func));
}

static PyObject *f2py_rout_qolvan_qolvan3(PyObject *, PyObject *capi_args,
                                          PyObject *capi_keywds, void *f2py_func) {
  return call_wrapper(kQolvan3, capi_args, capi_keywds,
                      reinterpret_cast<unpack_func<int8_t>>(f2py_func));
}

/*
 * Docstrings and routine table
 */

static char doc_f2py_rout_qolvan_qolvan[] =
    "img = qolvan(n,cmpr,mx,my,img)\n\n"
    "Wrapper for ``qolvan``.\n\n"
    "Parameters\n----------\n"
    "n : input int\n"
    "cmpr : input rank-2 array('S') with bounds (n,1)\n"
    "mx : input int\n"
    "my : input int\n"
    "img : input rank-2 array('i') with bounds (mx,my)\n\n"
    "Returns\n-------\n"
    "img : rank-2 array('i') with bounds (mx,my)";

static char doc_f2py_rout_qolvan_qolvan3[] =
    "img = qolvan3(n,cmpr,mx,my,img)\n\n"
    "Wrapper for ``qolvan3``.\n\n"
    "Parameters\n----------\n"
    "n : input int\n"
    "cmpr : input rank-1 array('b') with bounds (n)\n"
    "mx : input int\n"
    "my : input int\n"
    "img : input rank-2 array('i') with bounds (mx,my)\n\n"
    "Returns\n-------\n"
    "img : rank-2 array('i') with bounds (mx,my)";

static char module_doc[] =
    "This module 'qolvan' is auto-generated with f2py (version:2).\n"
    "Functions:\n"
    "  img = qolvan(n,cmpr,mx,my,img)\n"
    "  img = qolvan3(n,cmpr,mx,my,img)\n"
    ".";

// The routine table: one row per routine, then an end row with no name. It
// is filled at initialisation rather than written out as an initialiser, so
// that it compiles against runtime headers whose record has gained fields.
static FortranDataDef f2py_routine_defs[3];

// The runtime keeps routine and wrapper addresses under generic pointer
// types; its call handler casts them back to what they are.
template <typename F>
static void set_routine_row(FortranDataDef &row, const char *name, F *entry,
                            PyObject *(*wrapper)(PyObject *, PyObject *, PyObject *, void *),
                            char *doc) {
  row = FortranDataDef{};
  row.name = const_cast<char *>(name);
  row.rank = -1;
  row.dims.d[0] = -1;
  row.type = 0;
  row.data = reinterpret_cast<char *>(entry);
  row.func = reinterpret_cast<f2py_init_func>(reinterpret_cast<void (*)(void)>(wrapper));
  row.doc = doc;
}

static void fill_routine_defs() {
  set_routine_row(f2py_routine_defs[0], "qolvan", &qolvan, f2py_rout_qolvan_qolvan,
                  doc_f2py_rout_qolvan_qolvan);
  set_routine_row(f2py_routine_defs[1], "qolvan3", &qolvan3, f2py_rout_qolvan_qolvan3,
                  doc_f2py_rout_qolvan_qolvan3);
  f2py_routine_defs[2] = FortranDataDef{};
}

/*
 * Initialisation
 */

static PyMethodDef f2py_module_methods[] = {{nullptr, nullptr, 0, nullptr}};

static struct PyModuleDef moduledef = {
    PyModuleDef_HEAD_INIT, "qolvan", nullptr, -1, f2py_module_methods,
    nullptr,               nullptr,  nullptr, nullptr,
};

// Fills the module dictionary; returns 0, or -1 with an exception set.
static int fill_module(PyObject *m) {
  PyObject *d = PyModule_GetDict(m);
  PyObject *s = PyBytes_FromString("$Revision: $");
  if (s == nullptr || PyDict_SetItemString(d, "__version__", s) != 0) {
    Py_XDECREF(s);
    return -1;
  }
  Py_DECREF(s);
  s = PyUnicode_FromString(module_doc);
  if (s == nullptr || PyDict_SetItemString(d, "__doc__", s) != 0) {
    Py_XDECREF(s);
    return -1;
  }
  Py_DECREF(s);
  // The error object is kept here only, not in the dictionary.
  qolvan_error = PyErr_NewException("qolvan.error", nullptr, nullptr);
  if (qolvan_error == nullptr) return -1;
  fill_routine_defs();
  for (FortranDataDef *def = f2py_routine_defs; def->name != nullptr; ++def) {
    PyObject *routine = PyFortranObject_NewAsAttr(def);
    if (routine == nullptr) return -1;
    // A routine object starts with an empty attribute dictionary: no
    // __name__, so its repr is "<fortran object>".
    PyObject *attrs = reinterpret_cast<PyFortranObject *>(routine)->dict;
    if (attrs != nullptr && PyDict_GetItemString(attrs, "__name__") != nullptr &&
        PyDict_DelItemString(attrs, "__name__") != 0) {
      Py_DECREF(routine);
      return -1;
    }
    const int failed = PyDict_SetItemString(d, def->name, routine);
    Py_DECREF(routine);
    if (failed) return -1;
  }
  return 0;
}

PyMODINIT_FUNC PyInit_qolvan(void) {
  PyObject *m = qolvan_module = PyModule_Create2(&moduledef, 1013);
  Py_SET_TYPE(&PyFortran_Type, &PyType_Type);
  if (_import_array() < 0) {
    PyErr_Print();
    PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
    Py_XDECREF(m);
    return nullptr;
  }
  if (PyErr_Occurred()) {
    PyErr_SetString(PyExc_ImportError, "can't initialize module qolvan (failed to import numpy)");
    Py_XDECREF(m);
    return nullptr;
  }
  if (fill_module(m) != 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
