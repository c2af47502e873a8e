#include "pack.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compress.h"
#include "elf32.h"
#include "image_check.h"
#include "kernel_input.h"
#include "kirvo/layout.h"
#include "linked_image.h"
#include "run_tool.h"

namespace kimage {

namespace {

// Paths to remove if a signal ends the run part-way: the work directory's
// files, the directory itself and the output's temporary file. Fixed
// buffers, so that the handler only calls unlink/rmdir.
constexpr int CLEANUP_SLOTS = 4;
// An empty string marks a free slot. The last slot belongs to the output's temporary file, the
// ones before it to work_dir::file.
char cleanup_files[CLEANUP_SLOTS][PATH_MAX];
char cleanup_dir[PATH_MAX];

// Files go first, since rmdir removes only an empty directory. Each entry is cleared once handled,
// so a later call does not try it again.
void cleanup_now() {
  for (auto& f : cleanup_files)
    if (f[0]) unlink(f), f[0] = 0;
  if (cleanup_dir[0]) rmdir(cleanup_dir), cleanup_dir[0] = 0;
}

// After the cleanup, restores the default action and raises the signal again, so that the process
// still ends by that signal and its parent can tell.
extern "C" void on_signal(int sig) {
  cleanup_now();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void set_path(char* slot, const std::string& path) {
  // The terminating null needs a place too, so the longest path that fits has PATH_MAX - 1
  // characters.
  if (path.size() >= PATH_MAX) throw io_error(path + ": path too long");
  std::memcpy(slot, path.c_str(), path.size() + 1);
}

// The temporary work directory and everything in it; removed when the
// pack ends, however it ends.
struct work_dir {
  std::string path;
  int next = 0;

  work_dir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kimage.XXXXXX";
    // mkdtemp fills in the X's in place, so tmpl holds the real name afterwards.
    if (!mkdtemp(tmpl.data())) throw io_error("cannot create a temporary directory in " + tmpl + ": " + std::strerror(errno));
    path = tmpl;
    set_path(cleanup_dir, path);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, on_signal);
  }
  ~work_dir() { cleanup_now(); }
  // A file name inside the directory, registered for removal.
  std::string file(const char* name) {
    if (next >= CLEANUP_SLOTS - 1) throw std::logic_error("internal error: too many temporary files");
    const std::string p = path + "/" + name;
    // Registered before the file exists, which leaves no moment when it is there but unknown to
    // the cleanup; unlink on a path that was never created merely fails.
    set_path(cleanup_files[next++], p);
    return p;
  }
  // Registers a file elsewhere (the output's temporary).
  void track(const std::string& p) { set_path(cleanup_files[CLEANUP_SLOTS - 1], p); }
  void untrack() { cleanup_files[CLEANUP_SLOTS - 1][0] = 0; }
};

// write may take fewer bytes than asked, so the loop goes on from done. A call interrupted by a
// signal is repeated.
void write_all(int fd, const bytes& data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw io_error(path + ": " + std::strerror(errno));
    done += size_t(n);
  }
}

void write_file(const std::string& path, const bytes& data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw io_error(path + ": " + std::strerror(errno));
  try {
    write_all(fd, data, path);
  } catch (...) {
    close(fd);
    throw;
  }
  // close can report a write error that the write calls did not, so its result counts here.
  if (close(fd) != 0) throw io_error(path + ": " + std::strerror(errno));
}

// Writes through a temporary file beside the output and renames it, so
// that the output is either the old file or the whole new one.
void write_output(work_dir& work, const std::string& out, const bytes& data) {
  // The temporary file sits in the output's own directory because rename cannot cross file
  // systems. For "out/boot.img" the template is "out/.boot.img.kimage-XXXXXX"; a bare name uses
  // ".".
  const size_t slash = out.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : out.substr(0, slash);
  const std::string base = slash == std::string::npos ? out : out.substr(slash + 1);
  if (base.empty()) throw io_error(out + ": output names a directory");
  std::string tmpl = dir + "/." + base + ".kimage-XXXXXX";
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) throw io_error("cannot create a file in " + dir + ": " + std::strerror(errno));
  work.track(tmpl);
  try {
    write_all(fd, data, tmpl);
    // The mask can be read only by setting it, hence the two calls. mkstemp creates the file with
    // mode 0600; with a mask of 022 the image gets 0644. fsync comes before the rename, so that
    // the output's name does not pass to data still waiting to reach the disk.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0 || fsync(fd) != 0) throw io_error(tmpl + ": " + std::strerror(errno));
  } catch (...) {
    close(fd);
    throw;
  }
  if (close(fd) != 0) throw io_error(tmpl + ": " + std::strerror(errno));
  if (rename(tmpl.c_str(), out.c_str()) != 0) throw io_error(out + ": " + std::strerror(errno));
  // The temporary name is gone after the rename, so the cleanup must forget it.
  work.untrack();
}

void require_file(const std::string& path, const std::string& what) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw io_error("kit is missing " + what + ": " + path + " (build the image first, or pass --kit DIR)");
}

struct progress_printer {
  bool quiet;
  bool tty = isatty(2);
  // Holds the last percentage on a terminal and the last quarter otherwise; -1 lets a first call
  // at 0% print.
  int last = -1;

  void operator()(uint64_t done, uint64_t total) {
    if (quiet) return;
    // A total of 0 counts as finished, which also avoids a division by zero.
    const int percent = total ? int(done * 100 / total) : 100;
    if (tty) {
      if (percent == last) return;
      std::fprintf(stderr, "\rkimage: compressing %llu bytes: %3d%%%s", static_cast<unsigned long long>(total),
                   percent, percent == 100 ? "\n" : "");
    } else {
      // Without a terminal, a line appears only when the quarter changes: 49% is quarter 1 and
      // prints as 25%, and the next line comes at 50%.
      const int quarter = percent / 25;
      if (quarter == last) return;
      std::fprintf(stderr, "kimage: compressing %llu bytes: %d%%\n", static_cast<unsigned long long>(total),
                   quarter * 25);
      last = quarter;
      return;
    }
    last = percent;
  }
};

}  // namespace

void pack(const pack_options& options) {
  const std::string kit_ld = options.kit + "/image.ld";
  const std::string kit_obj = options.kit + "/wrapper.o";
  require_file(kit_ld, "image.ld");
  require_file(kit_obj, "wrapper.o");

  kernel_input kernel = read_kernel(options.kernel);
  // Not progress: it says how the input was read, so --quiet keeps it.
  if (!kernel.layout_note.empty()) std::fprintf(stderr, "kimage: %s\n", kernel.layout_note.c_str());
  const uint64_t bss = options.bss_size ? *options.bss_size : kernel.bss_size;
  if (bss > 0xFFFFFFFFull)
    throw refusal(options.kernel + ": zero-initialised size " + hex(bss) + " overflows 32 bits");
  if (kernel.raw.size() + bss > KERNEL_REGION_LIMIT)
    throw refusal(options.kernel + ": kernel does not fit the 32 MiB kernel region: unpacked size " +
                  hex(kernel.raw.size()) + " + zero-initialised size " + hex(bss) + " = " +
                  hex(kernel.raw.size() + bss) + " exceeds " + hex(KERNEL_REGION_LIMIT));

  progress_printer progress{options.quiet};
  bytes payload = compress_payload(kernel.raw, std::ref(progress));
  const uint64_t stream_size = payload.size();
  payload.resize(stream_size + 4);
  put_le32(&payload[stream_size], uint32_t(kernel.raw.size()));
  // Code and data around the payload are far below this; the link itself
  // is 32-bit and must not wrap.
  if (payload.size() > 0xF0000000ull)
    throw refusal(options.kernel + ": image offsets overflow 32 bits (payload of " + hex(payload.size()) + " bytes)");

  work_dir work;
  const std::string payload_obj = work.file("payload.o");
  const std::string linked = work.file("image.elf");
  write_file(payload_obj, make_blob_object(".payload", payload));

  // --gc-sections: code and constants that nothing reaches from the roots
  // the linker script names do not ship.
  const tool_result ld = run_tool({options.linker, "-T", kit_ld, "--gc-sections", "--emit-relocs",
                                   "--orphan-handling=error", "--defsym=KERNEL_BSS_SIZE=" + hex(bss), "-o", linked,
                                   kit_obj, payload_obj});
  if (!ld.started || ld.status < 0)
    throw io_error("the linker could not be run (" + options.linker + "): " + ld.output);
  // The kit's linker script holds the image's layout checks: a failed link
  // is a refused image.
  if (ld.status != 0) throw refusal("linking the image failed (" + options.linker + "):\n" + ld.output);
  if (!ld.output.empty() && !options.quiet) std::fprintf(stderr, "%s", ld.output.c_str());

  const bytes linked_data = read_file(linked);
  const elf_file elf = parse_elf(linked_data, "linked image", true);
  const std::vector<std::string> faults = check_relocations(elf);
  if (!faults.empty()) {
    std::string msg = "relocation check failed:";
    for (const std::string& f : faults) msg += "\n  " + f;
    throw refusal(msg);
  }

  const bytes image = flatten_image(linked_data, elf);
  const image_report report = check_image(image);
  std::string broken;
  for (const std::string& v : report.violations) broken += "\n  " + v;
  if (report.unpacked_size != kernel.raw.size() || report.bss_size != bss)
    broken += "\n  size word or unpacked_bss_size differ from the kernel's";
  if (report.violations.empty() &&
      std::memcmp(&image[report.payload_start], payload.data(), payload.size()) != 0)
    broken += "\n  the payload in the image differs from the compressed kernel";
  if (!broken.empty()) throw refusal("the linked image fails its checks:" + broken);

  write_output(work, options.output, image);
  if (!options.quiet)
    std::fprintf(stderr, "kimage: wrote %s: %zu bytes (kernel %zu bytes, XZ stream %llu bytes, bss %llu)\n",
                 options.output.c_str(), image.size(), kernel.raw.size(),
                 static_cast<unsigned long long>(stream_size), static_cast<unsigned long long>(bss));
}

}  // namespace kimage
