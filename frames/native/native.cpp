// qolvan_frames._native: the frame reader's decode without the interpreter
// lock, the stream's length, and the runtime report.
//
// Every call takes buffer exports of the stream and of the image for its
// whole length, so that neither can be resized or freed while the decoder
// runs with the lock released; the header walk checks the stream's length
// before any pixel is written. Plain CPython C API: no NumPy headers.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#define QOLVAN_FRAMES_POSIX 1
#endif

#include "qolvan.h"
#include "runtime.h"

namespace {

/*
 * Arguments
 */

// An extent: an integer (an int or what has __index__; no float, no str),
// 0 to 2^31 - 1. Returns 1, or 0 with an exception naming the argument.
int take_extent(PyObject *obj, const char *name, int32_t *v) {
  if (!PyIndex_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s must be an integer, not %.100s", name, Py_TYPE(obj)->tp_name);
    return 0;
  }
  PyObject *num = PyNumber_Index(obj);
  if (num == nullptr) return 0;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(num, &overflow);
  Py_DECREF(num);
  if (overflow == 0 && value == -1 && PyErr_Occurred()) return 0;
  if (overflow < 0 || (overflow == 0 && value < 0)) {
    PyErr_Format(PyExc_ValueError, "%s must not be negative, got %S", name, obj);
    return 0;
  }
  if (overflow > 0 || value > INT32_MAX) {
    PyErr_Format(PyExc_ValueError, "%s must be at most 2147483647, got %S", name, obj);
    return 0;
  }
  *v = int32_t(value);
  return 1;
}

int take_extents(PyObject *mx_obj, PyObject *my_obj, int32_t *mx, int32_t *my) {
  if (!take_extent(mx_obj, "mx", mx) || !take_extent(my_obj, "my", my)) return 0;
  if (int64_t(*mx) * int64_t(*my) > INT32_MAX) {
    PyErr_Format(PyExc_ValueError,
                 "an image of %d by %d pixels is too large: mx*my must not exceed 2147483647",
                 int(*mx), int(*my));
    return 0;
  }
  return 1;
}

// A buffer export that is released when it goes out of scope.
struct Export {
  Py_buffer view{};
  bool held = false;
  Export() = default;
  Export(const Export &) = delete;
  Export &operator=(const Export &) = delete;
  ~Export() {
    if (held) PyBuffer_Release(&view);
  }
};

// The stream: any contiguous buffer, taken as bytes (read only).
int take_source(PyObject *obj, Export *e) {
  if (PyObject_GetBuffer(obj, &e->view, PyBUF_SIMPLE) != 0) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_BufferError) &&
        !PyErr_ExceptionMatches(PyExc_ValueError))
      return 0;
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "source must be a contiguous bytes-like buffer, not %.100s",
                 Py_TYPE(obj)->tp_name);
    return 0;
  }
  e->held = true;
  return 1;
}

// Whether a buffer format names 32-bit signed integers in native order.
bool is_int32_format(const char *format, Py_ssize_t itemsize) {
  if (format == nullptr || itemsize != 4) return false;
  if (*format == '@' || *format == '=') ++format;
#if PY_BIG_ENDIAN
  if (*format == '>' || *format == '!') ++format;
#else
  if (*format == '<') ++format;
#endif
  return (format[0] == 'i' || format[0] == 'l') && format[1] == '\0';
}

// The image: a writeable, aligned, column-major buffer of int32 of extents
// (mx, my).
int take_image(PyObject *obj, int32_t mx, int32_t my, Export *e) {
  static const char kWant[] =
      "img must be a writeable, aligned, column-major int32 array of extents (%d, %d)";
  if (PyObject_GetBuffer(obj, &e->view, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_BufferError) &&
        !PyErr_ExceptionMatches(PyExc_ValueError))
      return 0;
    PyErr_Clear();
    PyErr_Format(PyExc_ValueError, kWant, int(mx), int(my));
    return 0;
  }
  e->held = true;
  const Py_buffer &v = e->view;
  const bool ok = v.ndim == 2 && v.shape[0] == mx && v.shape[1] == my &&
                  is_int32_format(v.format, v.itemsize) && PyBuffer_IsContiguous(&v, 'F') &&
                  reinterpret_cast<uintptr_t>(v.buf) % alignof(int32_t) == 0;
  if (!ok) {
    PyErr_Format(PyExc_ValueError, kWant, int(mx), int(my));
    return 0;
  }
  return 1;
}

/*
 * The stream's length
 */

const unsigned char kNothing[1] = {0};

// The bytes the stream of an mx by my image needs, walked with the lock
// released; the buffer stays exported meanwhile.
int64_t walk(const Py_buffer &src, int32_t mx, int32_t my) {
  const unsigned char *data =
      src.len > 0 ? static_cast<const unsigned char *>(src.buf) : kNothing;
  int64_t need = 0;
  Py_BEGIN_ALLOW_THREADS
  need = qolvan_stream_bytes(data, int64_t(src.len), mx, my);
  Py_END_ALLOW_THREADS
  return need;
}

void set_short(int64_t need, Py_ssize_t have, int32_t mx, int32_t my) {
  PyErr_Format(PyExc_ValueError,
               "the stream is too short: an image of %d by %d needs at least %lld byte%s, got %zd",
               int(mx), int(my), (long long)need, need == 1 ? "" : "s", have);
}

PyObject *stream_bytes(PyObject *, PyObject *args, PyObject *kwargs) {
  static const char *kwlist[] = {"source", "mx", "my", nullptr};
  PyObject *source, *mx_obj, *my_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:stream_bytes", const_cast<char **>(kwlist),
                                   &source, &mx_obj, &my_obj))
    return nullptr;
  int32_t mx = 0, my = 0;
  if (!take_extents(mx_obj, my_obj, &mx, &my)) return nullptr;
  Export src;
  if (!take_source(source, &src)) return nullptr;
  const int64_t need = walk(src.view, mx, my);
  if (need > src.view.len) {
    set_short(need, src.view.len, mx, my);
    return nullptr;
  }
  return PyLong_FromLongLong(need);
}

/*
 * The decode
 */

bool overlaps(const void *a, Py_ssize_t a_len, const void *b, Py_ssize_t b_len) {
  const uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return a_len > 0 && b_len > 0 && x < y + uintptr_t(b_len) && y < x + uintptr_t(a_len);
}

PyObject *decode(PyObject *, PyObject *args, PyObject *kwargs) {
  static const char *kwlist[] = {"source", "mx", "my", "img", "slack", nullptr};
  PyObject *source, *mx_obj, *my_obj, *img_obj, *slack_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|$O:decode", const_cast<char **>(kwlist),
                                   &source, &mx_obj, &my_obj, &img_obj, &slack_obj))
    return nullptr;
  int32_t mx = 0, my = 0;
  if (!take_extents(mx_obj, my_obj, &mx, &my)) return nullptr;
  // With a slack, a source that holds more than that many bytes beyond what
  // its stream needs is refused too.
  long long slack = -1;
  if (slack_obj != Py_None) {
    slack = PyLong_Check(slack_obj) ? PyLong_AsLongLong(slack_obj) : -1;
    if (slack == -1 && PyErr_Occurred()) return nullptr;
    if (slack < 0) {
      PyErr_Format(PyExc_ValueError, "slack must be None or a count of bytes, got %R", slack_obj);
      return nullptr;
    }
  }
  Export src, img;
  if (!take_source(source, &src) || !take_image(img_obj, mx, my, &img)) return nullptr;
  if (int64_t(mx) * int64_t(my) == 0) return PyLong_FromLong(0);

  // One release of the lock for the walk, the checks and the decode; the
  // exports hold both buffers meanwhile. What went wrong is reported after.
  const unsigned char *data =
      src.view.len > 0 ? static_cast<const unsigned char *>(src.view.buf) : kNothing;
  const Py_ssize_t held = src.view.len;
  int32_t *pixels = static_cast<int32_t *>(img.view.buf);
  enum { kDecoded, kShort, kLong, kHuge, kNoMemory } outcome = kDecoded;
  int64_t need = 0;
  Py_BEGIN_ALLOW_THREADS
  need = qolvan_stream_bytes(data, int64_t(held), mx, my);
  if (need > held)
    outcome = kShort;
  else if (slack >= 0 && held - need > slack)
    outcome = kLong;
  else if (need > INT32_MAX)
    outcome = kHuge;
  if (outcome == kDecoded) {
    // The decoder reads the stream while it writes the image: a stream that
    // lies in the image's memory is decoded from a copy.
    unsigned char *copy = nullptr;
    if (overlaps(data, Py_ssize_t(need), pixels, img.view.len)) {
      copy = static_cast<unsigned char *>(PyMem_RawMalloc(size_t(need)));
      if (copy != nullptr) std::memcpy(copy, data, size_t(need));
    }
    if (copy == nullptr && overlaps(data, Py_ssize_t(need), pixels, img.view.len)) {
      outcome = kNoMemory;
    } else {
      // The walk made above stands in for the decode's own.
      qolvan_unpack_walked(int32_t(need), copy != nullptr ? copy : data, mx, my, need, pixels);
    }
    PyMem_RawFree(copy);
  }
  Py_END_ALLOW_THREADS
  switch (outcome) {
    case kDecoded:
      return PyLong_FromLongLong(need);
    case kShort:
      set_short(need, held, mx, my);
      return nullptr;
    case kLong:
      PyErr_Format(PyExc_ValueError,
                   "%zd bytes found, but the stream of an image of %d by %d needs %lld "
                   "(more than %lld over)",
                   held, int(mx), int(my), (long long)need, slack);
      return nullptr;
    case kHuge:
      PyErr_Format(PyExc_ValueError,
                   "the stream of %lld bytes is longer than the decoder takes (2147483647)",
                   (long long)need);
      return nullptr;
    case kNoMemory:
      break;
  }
  return PyErr_NoMemory();
}

/*
 * File reads
 */

#ifdef QOLVAN_FRAMES_POSIX
// What a read of a whole file (or a part) into a buffer came to.
struct FileRead {
  int error = 0;        // errno of the failing call, or 0
  int stream = -1;      // a pipe or the like, left open for the caller to
                        // read as a stream; nothing read
  int64_t want = 0;     // the bytes asked for that the file holds
  int64_t got = -1;     // the bytes read; -1 when the buffer is too small
};

// Opens, sizes, reads and closes the file with the lock released: one
// release a frame however many calls it takes. length < 0: to the end.
FileRead read_part(const char *path, int64_t offset, int64_t length, unsigned char *into,
                   int64_t room) {
  FileRead r;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.error = errno;
    return r;
  }
  // Sized by seeking to the end rather than by fstat, whose symbol in
  // glibc 2.33 and later would raise the glibc the extension needs. A
  // read of no bytes refuses a directory (EISDIR), whose end lies at an
  // arbitrary offset; a pipe or socket refuses both (ESPIPE): it is read
  // as a stream instead.
  unsigned char none[1];
  const off_t end = pread(fd, none, 0, 0) < 0 ? off_t(-1) : lseek(fd, 0, SEEK_END);
  if (end < 0 && errno == ESPIPE) {
    r.stream = fd;  // what a pipe holds is read once: not opened again
    return r;
  } else if (end < 0) {
    r.error = errno;
  } else {
    r.want = int64_t(end) > offset ? int64_t(end) - offset : 0;
    if (length >= 0 && length < r.want) r.want = length;
    if (r.want <= room) {
      r.got = 0;
      while (r.got < r.want) {
        const ssize_t step = pread(fd, into + r.got, size_t(r.want - r.got), off_t(offset + r.got));
        if (step < 0 && errno == EINTR) continue;
        if (step < 0) {
          r.error = errno;
          break;
        }
        if (step == 0) break;  // the file shrank
        r.got += step;
      }
    }
  }
  close(fd);
  return r;
}
#endif

PyObject *read_file(PyObject *, PyObject *args, PyObject *kwargs) {
  static const char *kwlist[] = {"path", "offset", "length", "into", nullptr};
  PyObject *path, *into_obj;
  long long offset = 0, length = -1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OLLO:read_file", const_cast<char **>(kwlist),
                                   &path, &offset, &length, &into_obj))
    return nullptr;
  if (offset < 0) {
    PyErr_Format(PyExc_ValueError, "offset must not be negative, got %lld", offset);
    return nullptr;
  }
#ifdef QOLVAN_FRAMES_POSIX
  PyObject *name = nullptr;
  if (!PyUnicode_FSConverter(path, &name)) return nullptr;
  Export into;
  if (PyObject_GetBuffer(into_obj, &into.view, PyBUF_WRITABLE) != 0) {
    Py_DECREF(name);
    return nullptr;
  }
  into.held = true;
  FileRead r;
  const char *file = PyBytes_AS_STRING(name);
  unsigned char *buf = static_cast<unsigned char *>(into.view.buf);
  const int64_t room = int64_t(into.view.len);
  Py_BEGIN_ALLOW_THREADS
  r = read_part(file, int64_t(offset), int64_t(length), buf, room);
  Py_END_ALLOW_THREADS
  Py_DECREF(name);
  if (r.error != 0) {
    errno = r.error;
    return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
  }
  if (r.stream >= 0) return PyLong_FromLong(r.stream);
  return Py_BuildValue("(LL)", (long long)r.got, (long long)r.want);
#else
  (void)path;
  (void)length;
  (void)into_obj;
  Py_RETURN_NONE;
#endif
}

/*
 * The runtime report
 */

// The CPU's brand string, or None where the CPU does not give one.
PyObject *cpu_model() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned regs[12] = {};
  if (__get_cpuid_max(0x80000000u, nullptr) >= 0x80000004u) {
    for (unsigned i = 0; i < 3; ++i)
      __get_cpuid(0x80000002u + i, &regs[4 * i], &regs[4 * i + 1], &regs[4 * i + 2],
                  &regs[4 * i + 3]);
    char text[sizeof regs + 1] = {};
    std::memcpy(text, regs, sizeof regs);
    const char *start = text;
    while (*start == ' ') ++start;
    size_t len = std::strlen(start);
    while (len > 0 && start[len - 1] == ' ') --len;
    if (len > 0) return PyUnicode_DecodeLatin1(start, Py_ssize_t(len), nullptr);
  }
#endif
  Py_RETURN_NONE;
}

int set_item(PyObject *dict, const char *key, PyObject *value) {
  if (value == nullptr) return -1;
  const int failed = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return failed;
}

PyObject *info(PyObject *, PyObject *) {
  const qolvan_frames::Runtime rt = qolvan_frames::runtime();
  PyObject *out = PyDict_New();
  PyObject *features = PyDict_New();
  bool failed = out == nullptr || features == nullptr;
  for (int i = 0; !failed && i < rt.feature_count; ++i)
    failed = set_item(features, rt.features[i].name, PyBool_FromLong(rt.features[i].present)) != 0;
  if (!failed) {
    failed = set_item(out, "cpu", cpu_model()) != 0 ||
             PyDict_SetItemString(out, "features", features) != 0 ||
             set_item(out, "rows", PyUnicode_FromString(rt.rows)) != 0 ||
             set_item(out, "fields", PyUnicode_FromString(rt.fields)) != 0;
  }
  Py_XDECREF(features);
  if (failed) {
    Py_XDECREF(out);
    return nullptr;
  }
  return out;
}

/*
 * The module
 */

PyMethodDef methods[] = {
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(decode)),
     METH_VARARGS | METH_KEYWORDS,
     "decode(source, mx, my, img, *, slack=None)\n--\n\n"
     "Decodes the stream in source (any contiguous bytes-like buffer) in place into img,\n"
     "a writeable column-major int32 array of extents (mx, my), with the interpreter\n"
     "lock released while it decodes; returns the bytes the stream took. A stream too\n"
     "short for the image raises ValueError before anything is written; so does one\n"
     "that holds more than slack bytes beyond what its stream needs, when slack is given."},
    {"stream_bytes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(stream_bytes)),
     METH_VARARGS | METH_KEYWORDS,
     "stream_bytes(source, mx, my)\n--\n\n"
     "The bytes that the stream of an mx by my image in source needs, found by walking\n"
     "its block headers; ValueError when source holds fewer."},
    {"read_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(read_file)),
     METH_VARARGS | METH_KEYWORDS,
     "read_file(path, offset, length, into)\n--\n\n"
     "Reads a regular file's bytes from offset on (length of them, all when length is\n"
     "negative) into the writeable buffer into, with the interpreter lock released;\n"
     "returns (bytes read, bytes asked for), bytes read -1 when into is too small; for\n"
     "a file that cannot be read at an offset (a pipe), its open descriptor, which the\n"
     "caller reads and closes; None where the platform reads no files here."},
    {"info", info, METH_NOARGS,
     "info()\n--\n\n"
     "The CPU's model, the CPU features the decoder asks about, and the row engine\n"
     "and field cutter that the decoder's automatic choice takes on this CPU."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef moduledef = {
    PyModuleDef_HEAD_INIT, "qolvan_frames._native",
    "The frame reader's native part: a decode without the interpreter lock.", -1, methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__native(void) { return PyModule_Create(&moduledef); }
