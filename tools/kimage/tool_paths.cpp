/*
 * Derives the kit and linker locations from the link target of /proc/self/exe, not from the
 * working directory. The linker search tries that directory first, then PATH in order, and throws
 * when both fail.
 */
#include "tool_paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "common.h"

namespace kimage {

const char KIT_RELATIVE_PATH[] = KIRVO_KIT_RELATIVE;
const char LINKER_NAME[] = KIRVO_TARGET_LD_NAME;

std::string own_directory() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) throw io_error(std::string("cannot find kimage's own location (/proc/self/exe): ") + std::strerror(errno));
  // readlink writes no NUL, so the returned length bounds the string.
  const std::string exe(path, size_t(n));
  const size_t slash = exe.rfind('/');
  // For "/kimage" the slash is at 0 and substr would give an empty string, hence the root case.
  return slash == 0 ? "/" : exe.substr(0, slash);
}

std::string default_kit() { return own_directory() + "/" + KIT_RELATIVE_PATH; }

std::string find_linker() {
  const std::string own = own_directory();
  const std::string beside = own + "/" + LINKER_NAME;
  if (access(beside.c_str(), X_OK) == 0) return beside;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  // With "/a:/b" (size 5) the entries start at 0 and 3, then start becomes 6 and the loop ends.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // An empty entry would mean the working directory: not searched.
    if (end > start) {
      const std::string candidate = dirs.substr(start, end - start) + "/" + LINKER_NAME;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  throw io_error(std::string("the linker ") + LINKER_NAME + " is neither beside kimage (" + own + ") nor on PATH");
}

}  // namespace kimage
