// Memory whose end touches an inaccessible page, so that a read or write
// past the end faults where it happens. A guard that cannot be made fails
// the running test: no case may pass on memory that was never guarded.
#ifndef KIRVO_TESTS_UNIT_GUARD_PAGES_H
#define KIRVO_TESTS_UNIT_GUARD_PAGES_H

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

class guarded_pages {
 public:
  // Whole pages for at least `bytes` bytes, then the guard page. On
  // failure the test fails here and begin() and end() are null.
  explicit guarded_pages(size_t bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    data_bytes_ = (bytes + page - 1) / page * page;
    length_ = data_bytes_ + page;
    void* m = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
      ADD_FAILURE() << "guard pages: mmap of " << length_ << " bytes: " << std::strerror(errno);
      return;
    }
    base_ = static_cast<uint8_t*>(m);
    if (mprotect(base_ + data_bytes_, page, PROT_NONE) != 0) {
      ADD_FAILURE() << "guard pages: mprotect of the guard: " << std::strerror(errno);
      munmap(base_, length_);
      base_ = nullptr;
    }
  }
  ~guarded_pages() {
    if (base_ != nullptr) munmap(base_, length_);
  }
  guarded_pages(const guarded_pages&) = delete;
  guarded_pages& operator=(const guarded_pages&) = delete;

  uint8_t* begin() const { return base_; }
  uint8_t* end() const { return base_ != nullptr ? base_ + data_bytes_ : nullptr; }
  size_t capacity() const { return data_bytes_; }

  // Copies `size` bytes to start at the highest multiple of `align` from
  // which they still fit before the guard (at most align - 1 bytes short of
  // it); null when there is no guard or no room.
  uint8_t* place(const void* data, size_t size, size_t align = 1) {
    if (base_ == nullptr) return nullptr;
    if (size > data_bytes_) {
      ADD_FAILURE() << "guard pages: " << size << " bytes do not fit " << data_bytes_;
      return nullptr;
    }
    uint8_t* at = base_ + (data_bytes_ - size) / align * align;
    if (size != 0) std::memcpy(at, data, size);
    return at;
  }

  // The data pages only read from now on; the test fails if they cannot be.
  void make_read_only() {
    if (base_ != nullptr && mprotect(base_, data_bytes_, PROT_READ) != 0)
      ADD_FAILURE() << "guard pages: mprotect read-only: " << std::strerror(errno);
  }

 private:
  uint8_t* base_ = nullptr;
  size_t data_bytes_ = 0;
  size_t length_ = 0;
};

#endif
