// Test buffers flush against unreadable pages, so that a read outside them
// faults.
#ifndef QOLVAN_TESTS_GUARDED_H
#define QOLVAN_TESTS_GUARDED_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// Bytes placed so that the last one sits right before a PROT_NONE page (and
// the first right after another), so any read outside them faults; `tail`
// bytes of 0xA5 may follow them before the page.
class Guarded {
 public:
  explicit Guarded(const std::vector<uint8_t> &bytes, size_t tail = 0) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t used = bytes.size() + tail;
    const size_t body = (used + page - 1) / page * page;
    size_ = body + 2 * page;
    void *m = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) std::abort();
    base_ = static_cast<uint8_t *>(m);
    // No bytes, no body: the two guard pages alone (some emulators refuse an
    // mprotect of 0 bytes).
    if (body > 0 && mprotect(base_ + page, body, PROT_READ | PROT_WRITE) != 0) std::abort();
    data_ = base_ + page + body - used;
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    std::memset(data_ + bytes.size(), 0xA5, tail);
  }
  ~Guarded() { munmap(base_, size_); }
  Guarded(const Guarded &) = delete;
  Guarded &operator=(const Guarded &) = delete;
  const uint8_t *data() const { return data_; }

 private:
  uint8_t *base_;
  uint8_t *data_;
  size_t size_;
};

#endif
