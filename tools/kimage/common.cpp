/*
 * Formats numbers for messages and loads regular files whole, reporting failures as io_error with
 * the path in front.
 */
#include "common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kimage {

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

bytes read_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw io_error(path + ": " + std::strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    close(fd);
    throw io_error(path + ": " + std::strerror(e));
  }
  // Only a regular file has an st_size that can be relied on to size the buffer below.
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    throw io_error(path + ": not a regular file");
  }
  bytes data(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // read may deliver less than asked, so the loop continues from got. A result of 0 before the
  // expected size means the file became shorter, and errno says nothing then, hence e = 0.
  while (got < data.size()) {
    ssize_t n = read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : 0;
      close(fd);
      throw io_error(path + ": " + (e ? std::strerror(e) : "file shrank while reading"));
    }
    got += static_cast<size_t>(n);
  }
  close(fd);
  return data;
}

}  // namespace kimage
