// The Python extension module qolvan: argument conversion, the two call
// wrappers, their docstrings and routine table, and the module initialisation.
// It reaches the decoder only through decoder/qolvan.h.
//
// Its names, messages and routine objects follow the conventions of NumPy's
// f2py runtime on purpose, as callers know them; the file is written by hand.
//
// Reading order: integer conversion, extent check, the stream and image
// arguments, the call wrappers, docstrings and routine table, initialisation.
#define PY_SSIZE_T_CLEAN
#include "fortranobject.h"  // Python.h, NumPy's array API, the fortran type

#include <cstdint>
#include <cstring>

#include "qolvan.h"

static PyObject *qolvan_module;
static PyObject *qolvan_error;

static PyObject *new_ref(PyObject *obj) {
  Py_INCREF(obj);
  return obj;
}

/*
 * Pending exceptions as single objects
 */

// Takes the pending exception off the thread as one object, normalised and
// with its traceback attached; null if none is pending.
static PyObject *take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &tb);
  Py_DECREF(type);
  if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(tb);
  return value;
#endif
}

// Raises exc again (the reference is taken over).
static void give_exception(PyObject *exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  PyErr_Restore(new_ref(reinterpret_cast<PyObject *>(Py_TYPE(exc))), exc,
                PyException_GetTraceback(exc));
#endif
}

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
    PyErr_SetString(PyExc_OverflowError, "the value is outside the signed 32-bit range");
    return 0;
  }
  *v = int(value);
  return 1;
}

// What stands in for obj when int(obj) fails: a complex's real part, or the
// first item of a sequence that is no bytes or str. Returns 1 with a new
// reference at sub, 0 when there is none, -1 with the lookup's exception.
static int substitute_of(PyObject *obj, PyObject **sub) {
  if (PyComplex_Check(obj))
    *sub = PyObject_GetAttrString(obj, "real");
  else if (!PyBytes_Check(obj) && !PyUnicode_Check(obj) && PySequence_Check(obj))
    *sub = PySequence_GetItem(obj, 0);
  else
    return 0;
  return *sub != nullptr ? 1 : -1;
}

// The descent is bounded: a sequence that holds itself as its first item
// ends in RecursionError after kMaxDescent levels, well before the
// interpreter's own limit (near which its internals fail in odd ways).
constexpr int kMaxDescent = 64;

// Converts obj to a signed 32-bit integer at v: an int is taken as it is,
// anything else through int(obj); failing that, obj's substitute, followed
// down nested sequences. Returns 1, or 0 with the exception that ended the
// conversion pending.
static int int_from_pyobj_at(int *v, PyObject *obj, int depth) {
  if (PyLong_Check(obj)) return take_int32(v, obj);
  PyObject *num = PyNumber_Long(obj);
  if (num != nullptr) {
    const int ok = take_int32(v, num);
    Py_DECREF(num);
    return ok;
  }
  // KeyboardInterrupt, SystemExit and the like end the conversion at once.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return 0;
  // The substitute is looked up with no exception pending (a subclass's
  // __getitem__ cannot run with one); int()'s exception is put back when
  // there is none to try.
  PyObject *int_error = take_exception();
  PyObject *sub = nullptr;
  const int found = substitute_of(obj, &sub);
  if (found == 0) {
    give_exception(int_error);
    return 0;
  }
  Py_XDECREF(int_error);
  if (found < 0) return 0;
  int ok = 0;
  if (depth >= kMaxDescent) {
    PyErr_SetString(PyExc_RecursionError,
                    "sequences nested too deeply while converting an argument to int");
  } else if (Py_EnterRecursiveCall(" while converting an argument to int") == 0) {
    ok = int_from_pyobj_at(v, sub, depth + 1);
    Py_LeaveRecursiveCall();
  }
  Py_DECREF(sub);
  return ok;
}

// Converts obj to a signed 32-bit integer at v. On failure an Exception
// becomes one of the same type with errmess as its message and the original
// as its cause; what is no Exception (KeyboardInterrupt, SystemExit,
// GeneratorExit) passes through as it was raised; with nothing pending, the
// module's error object carries errmess.
static int int_from_pyobj(int *v, PyObject *obj, const char *errmess) {
  if (int_from_pyobj_at(v, obj, 0)) return 1;
  PyObject *pending = PyErr_Occurred();
  if (pending == nullptr) {
    PyErr_SetString(qolvan_error, errmess);
    return 0;
  }
  if (!PyErr_GivenExceptionMatches(pending, PyExc_Exception)) return 0;
  PyObject *cause = take_exception();
  // A type that cannot be made from a message alone (UnicodeDecodeError, a
  // class of the caller's with more arguments) gives way to its nearest base
  // that can; Exception always can.
  PyObject *exc = nullptr;
  for (PyTypeObject *type = Py_TYPE(cause); exc == nullptr && type != nullptr;
       type = type->tp_base) {
    PyErr_SetString(reinterpret_cast<PyObject *>(type), errmess);
    exc = take_exception();
    if (exc != nullptr && !PyObject_TypeCheck(exc, type)) Py_CLEAR(exc);
  }
  if (exc == nullptr) {
    give_exception(cause);
    return 0;
  }
  PyException_SetCause(exc, new_ref(cause));  // each takes a reference over
  PyException_SetContext(exc, cause);
  give_exception(exc);
  return 0;
}

/*
 * Extent check
 */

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

// Fewer axes than requested ([1,2] -> [[1],[2]]; 1 -> [[1]]): the given axes
// are matched, the first missing one takes what the element count leaves,
// any further one becomes 1.
static int fix_missing_axes(int nd, const npy_intp *shape, npy_intp arr_size, int rank,
                            npy_intp *dims) {
  npy_intp new_size = 1;
  for (int i = 0; i < nd; ++i) {
    if (fix_axis(i, shape[i], shape[i] ? shape[i] : 1, dims) != 0) return -1;
    new_size *= dims[i];
  }
  int free_axis = -1;
  for (int i = nd; i < rank; ++i) {
    if (dims[i] > 1) {
      PyErr_Format(PyExc_ValueError, "%d-th dimension must be %lld but got 0 (not defined).\n",
                   i, (long long)dims[i]);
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

// As many axes as requested: each is matched with its requested extent.
static int fix_same_axes(const npy_intp *shape, npy_intp arr_size, int rank, npy_intp *dims) {
  npy_intp new_size = 1;
  for (int i = 0; i < rank; ++i) {
    if (fix_axis(i, shape[i], shape[i], dims) != 0) return -1;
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

// More axes than requested ([[1,2]] -> [[1],[2]]): the axes longer than 1
// are matched, in order, with the requested ones; the rest fold into the
// last requested axis.
static int fix_surplus_axes(int nd, const npy_intp *shape, npy_intp arr_size, int rank,
                            npy_intp *dims) {
  int effrank = 0;
  for (int i = 0; i < nd; ++i)
    if (shape[i] > 1) ++effrank;
  if (dims[rank - 1] >= 0 && effrank > rank) {
    PyErr_Format(PyExc_ValueError, "too many axes: %d (effrank=%d), expected rank=%d\n", nd,
                 effrank, rank);
    return -1;
  }
  int j = 0;
  auto next_long_axis = [&]() -> npy_intp {
    while (j < nd && shape[j] < 2) ++j;
    return j < nd ? shape[j++] : 1;
  };
  for (int i = 0; i < rank; ++i) {
    const npy_intp d = next_long_axis();
    if (dims[i] >= 0) {
      if (d > 1 && d != dims[i]) {
        PyErr_Format(PyExc_ValueError,
                     "%d-th dimension must be fixed to %lld but got %lld (real index=%d)\n", i,
                     (long long)dims[i], (long long)d, j - 1);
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
  if (size == arr_size) return 0;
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
    PyOS_snprintf(num, sizeof num, " %lld", (long long)shape[i]);
    append(num);
  }
  append(" ]\n");
  PyErr_SetString(PyExc_ValueError, msg);
  return -1;
}

// Checks the extents of an argument (nd axes of the given shape) against the
// requested ones, filling in those requested as -1, the way every array
// argument is matched: axes of length 0 or 1 are not compared, a requested 0
// counts as 1, missing trailing axes are inferred, surplus axes of length 1
// are skipped. Returns 0, or -1 with ValueError set.
static int check_and_fix_dimensions(int nd, const npy_intp *shape, int rank, npy_intp *dims) {
  npy_intp arr_size = 1;
  for (int i = 0; i < nd; ++i) arr_size *= shape[i];
  if (rank > nd) return fix_missing_axes(nd, shape, arr_size, rank, dims);
  if (rank == nd) return fix_same_axes(shape, arr_size, rank, dims);
  return fix_surplus_axes(nd, shape, arr_size, rank, dims);
}

static int check_array_dimensions(PyArrayObject *arr, int rank, npy_intp *dims) {
  return check_and_fix_dimensions(PyArray_NDIM(arr), PyArray_DIMS(arr), rank, dims);
}

/*
 * The stream argument, cmpr
 */

// One-byte strings with the type character 'c'.
static PyArray_Descr *one_byte_strings() {
  PyArray_Descr *descr = PyArray_DescrNewFromType(NPY_STRING);
  if (descr == nullptr) return nullptr;
  PyDataType_SET_ELSIZE(descr, 1);
  descr->type = NPY_CHARLTR;
  return descr;
}

// Whether an array's items are one byte each, of one of the given kinds.
static bool is_one_byte(PyArrayObject *arr, const char *kinds) {
  PyArray_Descr *descr = PyArray_DESCR(arr);
  return PyDataType_ELSIZE(descr) == 1 && descr->kind != 0 &&
         std::strchr(kinds, descr->kind) != nullptr;
}

// obj as a NumPy array with no copy where NumPy can manage: the array itself,
// or a view of an object's buffer; a new array for sequences and the like.
static PyArrayObject *array_of(PyObject *obj) {
  if (PyArray_Check(obj)) return reinterpret_cast<PyArrayObject *>(new_ref(obj));
  return reinterpret_cast<PyArrayObject *>(PyArray_FromAny(obj, nullptr, 0, 0, 0, nullptr));
}

// obj converted into a new contiguous array of descr's type (taken over),
// NumPy's casting forced.
static PyArrayObject *cast_array(PyObject *obj, PyArray_Descr *descr) {
  if (descr == nullptr) return nullptr;
  return reinterpret_cast<PyArrayObject *>(PyArray_FromAny(
      obj, descr, 0, 0, NPY_ARRAY_CARRAY | NPY_ARRAY_FORCECAST | NPY_ARRAY_ENSURECOPY,
      nullptr));
}

// Checks an array's extents and hands it on; releases it on failure.
static PyObject *checked(PyArrayObject *arr, int rank, npy_intp *dims) {
  if (arr == nullptr) return nullptr;
  if (check_array_dimensions(arr, rank, dims) != 0) {
    Py_DECREF(arr);
    return nullptr;
  }
  return reinterpret_cast<PyObject *>(arr);
}

// cmpr of qolvan: anything that holds bytes is taken byte for byte (bytes, a
// buffer of one-byte items, an array of one-byte strings or 8-bit integers);
// a str and arrays or sequences of wider strings are cast to one-byte
// strings; what NumPy would turn into digits is refused.
static PyObject *qolvan_cmpr(const char *name, PyObject *obj, npy_intp *dims) {
  if (PyUnicode_Check(obj)) return checked(cast_array(obj, one_byte_strings()), 2, dims);
  PyArrayObject *arr = array_of(obj);
  if (arr == nullptr) return nullptr;
  if (is_one_byte(arr, "Siu")) return checked(arr, 2, dims);
  const char kind = PyArray_DESCR(arr)->kind;
  if (kind == 'S' || kind == 'U') {
    if (check_array_dimensions(arr, 2, dims) != 0) {
      Py_DECREF(arr);
      return nullptr;
    }
    PyArrayObject *cast = cast_array(reinterpret_cast<PyObject *>(arr), one_byte_strings());
    Py_DECREF(arr);
    return reinterpret_cast<PyObject *>(cast);
  }
  PyErr_Format(PyExc_TypeError,
               "%s() 2nd argument (cmpr) must hold bytes (bytes, a buffer of one-byte items, or "
               "an array of one-byte strings or 8-bit integers), not %S items",
               name, reinterpret_cast<PyObject *>(PyArray_DESCR(arr)));
  Py_DECREF(arr);
  return nullptr;
}

// cmpr of qolvan3: arrays of 8-bit integers and any buffer of one-byte items
// are taken byte for byte; anything else is converted value by value into
// signed 8-bit integers.
static PyObject *qolvan3_cmpr(PyObject *obj, npy_intp *dims) {
  if (!PyArray_Check(obj) && !PyObject_CheckBuffer(obj))
    return checked(cast_array(obj, PyArray_DescrFromType(NPY_BYTE)), 1, dims);
  PyArrayObject *arr = array_of(obj);
  if (arr == nullptr) return nullptr;
  if (is_one_byte(arr, PyArray_Check(obj) ? "iu" : "Siu")) return checked(arr, 1, dims);
  if (check_array_dimensions(arr, 1, dims) != 0) {
    Py_DECREF(arr);
    return nullptr;
  }
  PyArrayObject *cast =
      cast_array(reinterpret_cast<PyObject *>(arr), PyArray_DescrFromType(NPY_BYTE));
  Py_DECREF(arr);
  return reinterpret_cast<PyObject *>(cast);
}

// The stream argument of either routine, its extents checked: a new
// reference to the object that holds the bytes the decoder is to read,
// either a bytes object or an array of one-byte items.
static PyObject *cmpr_from_object(const char *name, int cmpr_type, PyObject *obj,
                                  npy_intp *dims) {
  const int rank = cmpr_type == NPY_STRING ? 2 : 1;
  if (PyBytes_Check(obj)) {
    const npy_intp len = PyBytes_GET_SIZE(obj);
    if (check_and_fix_dimensions(1, &len, rank, dims) != 0) return nullptr;
    return new_ref(obj);
  }
  return cmpr_type == NPY_STRING ? qolvan_cmpr(name, obj, dims) : qolvan3_cmpr(obj, dims);
}

// The bytes a stream holder offers: count bytes from data on, step bytes
// apart (1 when they lie side by side).
struct ByteRun {
  const char *data;
  npy_intp count;
  npy_intp step;
};

// An array that passed the extent check has at most one axis longer than 1
// (the requested extents beyond the first are 1), so its bytes in row-major
// order lie along that axis.
static ByteRun byte_run_of(PyObject *holder) {
  if (PyBytes_Check(holder)) return {PyBytes_AS_STRING(holder), PyBytes_GET_SIZE(holder), 1};
  PyArrayObject *arr = reinterpret_cast<PyArrayObject *>(holder);
  ByteRun run = {PyArray_BYTES(arr), PyArray_SIZE(arr), 1};
  for (int i = 0; i < PyArray_NDIM(arr); ++i)
    if (PyArray_DIM(arr, i) > 1) run.step = PyArray_STRIDE(arr, i);
  return run;
}

static bool overlaps(const char *a, npy_intp a_len, const char *b, npy_intp b_len) {
  const uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return a_len > 0 && b_len > 0 && x < y + uintptr_t(b_len) && y < x + uintptr_t(a_len);
}

// What the decoder is handed: a count of bytes, all the stream needs and
// maybe more, from data on.
struct Stream {
  const char *data;
  int64_t bytes;
  char *copy;  // a private copy, freed by the wrapper, or null
};

// Something to point at when there is nothing to read.
static const char kNoBytes[1] = {0};

// Copies the stream's bytes from a run that is not contiguous into a private
// buffer, growing it until the header walk finds the stream complete or the
// held bytes run out: at most about twice what the stream needs is copied.
// Returns 0, or -1 with MemoryError set.
static int gather_stream(const ByteRun &run, int64_t held, int mx, int my, Stream *s,
                         int64_t *need) {
  int64_t have = 0;
  for (;;) {
    const char *from = s->copy != nullptr ? s->copy : kNoBytes;
    *need = qolvan_stream_bytes(reinterpret_cast<const unsigned char *>(from), have, mx, my);
    if (*need <= have || have == held) break;
    int64_t want = *need > 2 * have ? *need : 2 * have;
    if (want > held) want = held;
    char *grown = static_cast<char *>(PyMem_Realloc(s->copy, size_t(want)));
    if (grown == nullptr) {
      PyErr_NoMemory();
      return -1;
    }
    s->copy = grown;
    for (int64_t i = have; i < want; ++i) grown[i] = run.data[i * run.step];
    have = want;
  }
  s->data = s->copy != nullptr ? s->copy : kNoBytes;
  s->bytes = have;
  return 0;
}

// Finds the bytes the decoder reads for an mx by my image from the first
// held bytes of the run, read where they lie when they are contiguous and
// clear of the image's memory, else from a private copy of the bytes the
// stream needs. A stream too short for the image is refused. Returns 0 with
// the bytes the stream needs in *need, or -1 with an exception set.
static int stream_for_image(const char *name, const ByteRun &run, int64_t held, int mx, int my,
                            PyArrayObject *img, Stream *s, int64_t *need_out) {
  int64_t need = 0;
  if (run.count > 1 && run.step != 1) {
    if (gather_stream(run, held, mx, my, s, &need) != 0) return -1;
  } else {
    s->data = held > 0 ? run.data : kNoBytes;
    s->bytes = held;
    need = qolvan_stream_bytes(reinterpret_cast<const unsigned char *>(s->data), held, mx, my);
  }
  if (need > s->bytes) {
    PyErr_Format(PyExc_ValueError,
                 "%s() 2nd argument (cmpr) is too short: the stream of a %d by %d "
                 "image needs at least %lld byte%s, got %lld",
                 name, mx, my, (long long)need, need == 1 ? "" : "s", (long long)held);
    return -1;
  }
  if (s->copy == nullptr &&
      overlaps(s->data, npy_intp(need), PyArray_BYTES(img), PyArray_NBYTES(img))) {
    s->copy = static_cast<char *>(PyMem_Malloc(size_t(need)));
    if (s->copy == nullptr) {
      PyErr_NoMemory();
      return -1;
    }
    std::memcpy(s->copy, s->data, size_t(need));
    s->data = s->copy;
    s->bytes = need;
  }
  *need_out = need;
  return 0;
}

/*
 * The image argument, img
 */

// Whether a NumPy array can be filled as it is: 32-bit integers, signed or
// unsigned, column-major, aligned, writeable, in the machine's byte order.
static bool can_fill_in_place(PyArrayObject *arr) {
  PyArray_Descr *have = PyArray_DESCR(arr);
  return PyDataType_ISINTEGER(have) && PyDataType_ELSIZE(have) == 4 &&
         PyArray_IS_F_CONTIGUOUS(arr) && PyArray_ISALIGNED(arr) && PyArray_ISWRITEABLE(arr) &&
         have->byteorder != '>';
}

// img as the array the decoder fills, of extents dims (mx, my): a NumPy array
// that qualifies is handed back itself, with a new reference; anything else
// is converted into a new column-major signed 32-bit array, so that neither
// the object given nor any memory behind it is written. Returns null with an
// exception set on failure.
static PyArrayObject *img_from_object(PyObject *obj, npy_intp *dims) {
  if (PyArray_Check(obj)) {
    PyArrayObject *arr = reinterpret_cast<PyArrayObject *>(obj);
    if (check_array_dimensions(arr, 2, dims) != 0) return nullptr;
    if (can_fill_in_place(arr)) return reinterpret_cast<PyArrayObject *>(new_ref(obj));
    PyObject *copy = PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(NPY_INT),
                                          PyArray_NDIM(arr), PyArray_DIMS(arr), nullptr, nullptr,
                                          1, nullptr);
    if (copy == nullptr) return nullptr;
    if (PyArray_CopyInto(reinterpret_cast<PyArrayObject *>(copy), arr) != 0) {
      Py_DECREF(copy);
      return nullptr;
    }
    return reinterpret_cast<PyArrayObject *>(copy);
  }
  PyObject *made = PyArray_FromAny(obj, PyArray_DescrFromType(NPY_INT), 0, 0,
                                   NPY_ARRAY_FARRAY | NPY_ARRAY_FORCECAST, nullptr);
  if (made == nullptr) return nullptr;
  // Unless NumPy made an array of its own that nothing else sees, the
  // memory may be the object's (a view of its buffer, an array its
  // __array__ hands out, whatever that was told about copies): copy it.
  if (!PyArray_CHKFLAGS(reinterpret_cast<PyArrayObject *>(made), NPY_ARRAY_OWNDATA) ||
      Py_REFCNT(made) != 1) {
    PyObject *copy = PyArray_NewCopy(reinterpret_cast<PyArrayObject *>(made), NPY_FORTRANORDER);
    Py_DECREF(made);
    if (copy == nullptr) return nullptr;
    made = copy;
  }
  return reinterpret_cast<PyArrayObject *>(
      checked(reinterpret_cast<PyArrayObject *>(made), 2, dims));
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
  int cmpr_type, cmpr_rank;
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
  PyObject *capi_cmpr_tmp = nullptr;  // what holds the stream's bytes: ours
  PyArrayObject *capi_img_tmp = nullptr;
  PyObject *capi_buildvalue = nullptr;
  Stream stream = {kNoBytes, 0, nullptr};
  ByteRun run;
  int64_t held = 0;
  int32_t n_read = 0;
  int64_t need = 0;  // what the stream needs, by the check's walk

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
  capi_cmpr_tmp = cmpr_from_object(r.name, r.cmpr_type, cmpr_capi, cmpr_Dims);
  if (capi_cmpr_tmp == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(qolvan_error, r.cmpr_mess);
    goto cleanup;
  }
  img_Dims[0] = mx;
  img_Dims[1] = my;
  capi_img_tmp = img_from_object(img_capi, img_Dims);
  if (capi_img_tmp == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(qolvan_error, r.img_mess);
    goto cleanup;
  }
  // The routine never gets an n beyond the bytes it is handed, and a stream
  // too short for the image is refused before anything is written. The bytes
  // are looked at only now: converting img may have run Python code.
  run = byte_run_of(capi_cmpr_tmp);
  held = run.count < n ? run.count : n;
  if (stream_for_image(r.name, run, held, mx, my, capi_img_tmp, &stream, &need) != 0)
    goto cleanup;
  n_read = int32_t(stream.bytes);
  // The routine takes the check's walk as its own, so that the headers are
  // walked once a call.
  qolvan_expect_walked(stream.data, n_read, mx, my, need);

  f2py_func(&n_read, reinterpret_cast<const Byte *>(stream.data), &mx, &my,
            static_cast<int32_t *>(PyArray_DATA(capi_img_tmp)));
  if (!PyErr_Occurred()) {
    capi_buildvalue = reinterpret_cast<PyObject *>(capi_img_tmp);
    capi_img_tmp = nullptr;
  }

cleanup:
  Py_XDECREF(capi_img_tmp);
  Py_XDECREF(capi_cmpr_tmp);
  PyMem_Free(stream.copy);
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

// The extension API version CPython 3 has had throughout (its
// PYTHON_API_VERSION).
constexpr int kPythonApiVersion = 1013;

PyMODINIT_FUNC PyInit_qolvan(void) {
  qolvan_module = PyModule_Create2(&moduledef, kPythonApiVersion);
  Py_SET_TYPE(&PyFortran_Type, &PyType_Type);
  if (_import_array() < 0) {
    PyErr_Print();
    PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
    Py_CLEAR(qolvan_module);
    return nullptr;
  }
  // The module's creation is reported here, after NumPy's import: a failed
  // one left no module and its exception pending.
  if (!qolvan_module || PyErr_Occurred()) {
    PyErr_SetString(PyExc_ImportError, "can't initialize module qolvan (failed to import numpy)");
    Py_CLEAR(qolvan_module);
    return nullptr;
  }
  if (fill_module(qolvan_module) != 0) {
    Py_CLEAR(qolvan_module);
    return nullptr;
  }
  return qolvan_module;
}
