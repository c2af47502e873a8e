// kimage: packs a kernel into a boot image and inspects boot images.
//
//   kimage pack --kernel FILE -o OUT [--bss-size N] [--kit DIR] [--quiet]
//   kimage inspect IMAGE
//
// Exit status: 0 success, 1 refusal (pack) or broken invariant (inspect),
// 2 usage or I/O error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "image_check.h"
#include "pack.h"

namespace {

const char USAGE[] =
    "usage: kimage pack --kernel FILE -o OUT [--bss-size N] [--kit DIR] [--quiet]\n"
    "       kimage inspect IMAGE\n"
    "\n"
    "pack     compresses FILE (a raw kernel image or an ARM ELF file) and links it\n"
    "         with the kit's boot wrapper into the boot image OUT\n"
    "         --bss-size N  the kernel's zero-initialised size past its image\n"
    "                       (default: from the ELF file; 0 for a raw image)\n"
    "         --kit DIR     directory with wrapper.o and image.ld\n"
    "                       (default: " KIRVO_KIT_DIR ")\n"
    "         --quiet       no progress or summary\n"
    "inspect  prints IMAGE's header, tag table, payload structure and data and\n"
    "         checks every invariant of the format; exit 1 on any violation\n";

uint64_t parse_size(const std::string& text) {
  if (text.empty() || text[0] == '-') throw kimage::usage_error("--bss-size: not a size: " + text);
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (*end != 0) throw kimage::usage_error("--bss-size: not a size: " + text);
  if (errno == ERANGE) throw kimage::refusal("--bss-size " + text + " overflows 32 bits");
  return v;
}

int run_pack(const std::vector<std::string>& args) {
  kimage::pack_options opt;
  opt.kit = KIRVO_KIT_DIR;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](const char* name) -> std::string {
      const std::string prefix = std::string(name) + "=";
      if (a.compare(0, prefix.size(), prefix) == 0) return a.substr(prefix.size());
      if (i + 1 >= args.size()) throw kimage::usage_error(std::string(name) + " needs a value");
      return args[++i];
    };
    auto is = [&](const char* name) { return a == name || a.rfind(std::string(name) + "=", 0) == 0; };
    if (is("--kernel")) opt.kernel = value("--kernel");
    else if (a == "-o" || is("--output")) opt.output = value(a == "-o" ? "-o" : "--output");
    else if (is("--bss-size")) opt.bss_size = parse_size(value("--bss-size"));
    else if (is("--kit")) opt.kit = value("--kit");
    else if (a == "--quiet" || a == "-q") opt.quiet = true;
    else throw kimage::usage_error("pack: unknown argument " + a);
  }
  if (opt.kernel.empty() || opt.output.empty()) throw kimage::usage_error("pack needs --kernel FILE and -o OUT");
  kimage::pack(opt);
  return 0;
}

int run_inspect(const std::vector<std::string>& args) {
  if (args.size() != 1) throw kimage::usage_error("inspect needs exactly one IMAGE");
  kimage::bytes image;
  try {
    image = kimage::read_file(args[0]);
  } catch (const kimage::refusal& e) {
    std::fprintf(stderr, "kimage: %s\n", e.what());
    return 2;
  }
  const kimage::image_report report = kimage::check_image(image);
  std::printf("%s\n", args[0].c_str());
  for (const std::string& l : report.lines) std::printf("%s\n", l.c_str());
  std::fflush(stdout);
  for (const std::string& v : report.violations) std::fprintf(stderr, "violation: %s\n", v.c_str());
  if (!report.violations.empty()) {
    std::printf("FAILED: %zu violation(s)\n", report.violations.size());
    return 1;
  }
  std::printf("OK: every check passed\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
      std::fputs(USAGE, args.empty() ? stderr : stdout);
      return args.empty() ? 2 : 0;
    }
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "pack") return run_pack(args);
    if (command == "inspect") return run_inspect(args);
    throw kimage::usage_error("unknown command " + command);
  } catch (const kimage::usage_error& e) {
    std::fprintf(stderr, "kimage: %s\n\n%s", e.what(), USAGE);
    return 2;
  } catch (const kimage::refusal& e) {
    std::fprintf(stderr, "kimage: error: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kimage: error: %s\n", e.what());
    return 1;
  }
}
