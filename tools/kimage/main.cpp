// kimage: packs a kernel into a boot image and inspects boot images.
// Usage and the exit status: see USAGE below (`kimage --help`).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "image_check.h"
#include "pack.h"
#include "tool_paths.h"

namespace {

const char PACK_USAGE[] =
    "usage: kimage pack --kernel FILE -o OUT [--bss-size N] [--kit DIR] [--quiet]\n"
    "\n"
    "Compresses FILE (a raw kernel image or an ARM ELF file) and links it with\n"
    "the kit's boot wrapper into the boot image OUT. OUT is written through a\n"
    "temporary file: on any failure it is left as it was.\n"
    "\n"
    "  --kernel FILE  the kernel, entered at its first byte. An ELF file's\n"
    "                 loadable segments are laid out by physical address\n"
    "                 from the lowest one, as objcopy -O binary does; its\n"
    "                 entry point must be that first byte, by its physical\n"
    "                 or its virtual address, else the kernel is refused.\n"
    "                 Virtual addresses that do not keep the physical layout\n"
    "                 get one line saying that the physical one was followed\n"
    "  -o, --output OUT\n"
    "                 the boot image to write\n"
    "  --bss-size N   the kernel's zero-initialised size past its image\n"
    "                 (default: from the ELF file; 0 for a raw image).\n"
    "                 N is decimal with no leading zero (010 is refused, not\n"
    "                 read as 8 or 10) or hex after 0x, without blanks\n"
    "  --kit DIR      directory with wrapper.o and image.ld (default: KIT below)\n"
    "  -q, --quiet    no progress or summary (the layout line stays)\n"
    "  -h, --help     this text\n";

const char INSPECT_USAGE[] =
    "usage: kimage inspect IMAGE\n"
    "\n"
    "Prints IMAGE's header, PE/COFF headers, tag table, payload structure and\n"
    "data section, and checks every invariant of the format.\n"
    "\n"
    "  -h, --help     this text\n";

const char EXIT_STATUS[] =
    "\n"
    "Exit status, for both commands:\n"
    "  0  done: the image is written (pack) or passes every check (inspect)\n"
    "  1  refused, with the reason: the kernel cannot make a bootable image,\n"
    "     the linked image fails a check, or IMAGE breaks the format\n"
    "  2  usage error, or an I/O error: a file, the kit or the linker could\n"
    "     not be read, written or run\n";

void print_locations(FILE* to) {
  std::fprintf(to,
               "\n"
               "KIT is %s, relative to the directory that holds kimage.\n"
               "The linker, %s, is taken from that directory, else from PATH.\n",
               kimage::KIT_RELATIVE_PATH, kimage::LINKER_NAME);
}

// A null command stands for the whole tool and prints the introduction and both usages. The KIT
// and linker locations are left out for "inspect", which uses neither.
void print_help(FILE* to, const char* command) {
  if (!command || std::strcmp(command, "pack") == 0) {
    if (!command) std::fputs("kimage: packs a kernel into a boot image and inspects boot images.\n\n", to);
    std::fputs(PACK_USAGE, to);
  }
  if (!command) std::fputs("\n", to);
  if (!command || std::strcmp(command, "inspect") == 0) std::fputs(INSPECT_USAGE, to);
  if (!command || std::strcmp(command, "pack") == 0) print_locations(to);
  std::fputs(EXIT_STATUS, to);
}

// A usage error inside a command: its message and that command's usage.
struct command_usage_error : kimage::usage_error {
  // Not owned: the throw sites pass string literals, which outlive the exception.
  const char* command;
  command_usage_error(const std::string& what, const char* c) : kimage::usage_error(what), command(c) {}
};

bool is_help(const std::string& a) { return a == "--help" || a == "-h"; }

// Decimal without a leading zero, or hex after "0x": the text as a whole,
// so that blanks on either side, signs and units are refused alike, and
// "010" is neither read as octal nor silently as ten.
uint64_t parse_size(const std::string& text) {
  const auto not_a_size = [&](const char* why) {
    return command_usage_error("--bss-size: not a size: \"" + text + "\" (" + why + ")", "pack");
  };
  const bool is_hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const size_t first = is_hex ? 2 : 0;
  if (text.size() == first) throw not_a_size(is_hex ? "no digit after 0x" : "empty");
  if (!is_hex && text.size() > 1 && text[0] == '0')
    throw not_a_size("a leading zero: write decimal without it, or hex after 0x");
  uint64_t v = 0;
  for (size_t i = first; i < text.size(); ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') digit = unsigned(c - '0');
    else if (is_hex && c >= 'a' && c <= 'f') digit = unsigned(c - 'a' + 10);
    else if (is_hex && c >= 'A' && c <= 'F') digit = unsigned(c - 'A' + 10);
    else throw not_a_size(is_hex ? "hex digits only after 0x" : "decimal digits, or hex after 0x");
    v = v * (is_hex ? 16 : 10) + digit;
    // Checked per digit: the value cannot wrap before it is refused.
    if (v > 0xFFFFFFFFull) throw kimage::refusal("--bss-size " + text + " overflows 32 bits");
  }
  return v;
}

// Reads the arguments in one pass and hands the options to kimage::pack, which reports failure by
// exception, so a normal return means success. A repeated option replaces its earlier value.
int run_pack(const std::vector<std::string>& args) {
  kimage::pack_options opt;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the value from "--name=value" or from the next argument. The second form advances the
    // loop's own i, so that the value is not parsed as an option; a next argument that starts with
    // a dash is still taken as the value.
    auto value = [&](const char* name) -> std::string {
      const std::string prefix = std::string(name) + "=";
      if (a.compare(0, prefix.size(), prefix) == 0) return a.substr(prefix.size());
      if (i + 1 >= args.size()) throw command_usage_error(std::string(name) + " needs a value", "pack");
      return args[++i];
    };
    // The = belongs to the prefix, so "--kitten" does not match "--kit".
    auto is = [&](const char* name) { return a == name || a.rfind(std::string(name) + "=", 0) == 0; };
    // Help ends the command even when required options are missing, but an error in an earlier
    // argument is thrown first.
    if (is_help(a)) {
      print_help(stdout, "pack");
      return 0;
    }
    // The short -o takes its value only from the next argument; "-o=x" ends up as an unknown
    // argument.
    if (is("--kernel")) opt.kernel = value("--kernel");
    else if (a == "-o" || is("--output")) opt.output = value(a == "-o" ? "-o" : "--output");
    else if (is("--bss-size")) opt.bss_size = parse_size(value("--bss-size"));
    else if (is("--kit")) opt.kit = value("--kit");
    else if (a == "--quiet" || a == "-q") opt.quiet = true;
    else throw command_usage_error("pack: unknown argument " + a, "pack");
  }
  // An empty value, as in "--kernel=", counts as missing too.
  if (opt.kernel.empty() || opt.output.empty())
    throw command_usage_error("pack needs --kernel FILE and -o OUT", "pack");
  if (opt.kit.empty()) opt.kit = kimage::default_kit();
  opt.linker = kimage::find_linker();
  kimage::pack(opt);
  return 0;
}

// Violations come back in the report, not as an exception, so the description is printed in either
// case and the violations then turn the status to 1.
int run_inspect(const std::vector<std::string>& args) {
  if (args.size() == 1 && is_help(args[0])) {
    print_help(stdout, "inspect");
    return 0;
  }
  if (args.size() != 1) throw command_usage_error("inspect needs exactly one IMAGE", "inspect");
  const kimage::bytes image = kimage::read_file(args[0]);
  const kimage::image_report report = kimage::check_image(image);
  std::printf("%s\n", args[0].c_str());
  for (const std::string& l : report.lines) std::printf("%s\n", l.c_str());
  // stdout is buffered when it goes to a file or pipe, while stderr is not. Flushing keeps the
  // description ahead of the violations when both end up in the same place.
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
    if (args.empty()) throw kimage::usage_error("no command");
    if (is_help(args[0])) {
      print_help(stdout, nullptr);
      return 0;
    }
    const std::string command = args[0];
    // The commands see only what follows their name, so run_inspect can simply count its
    // arguments.
    args.erase(args.begin());
    if (command == "pack") return run_pack(args);
    if (command == "inspect") return run_inspect(args);
    throw kimage::usage_error("unknown command " + command);
  } catch (const command_usage_error& e) {
    // This handler has to stand before the one for usage_error, its base class; otherwise that one
    // would catch the exception and print the help for both commands.
    std::fprintf(stderr, "kimage: %s\n\n", e.what());
    print_help(stderr, e.command);
    return 2;
  } catch (const kimage::usage_error& e) {
    std::fprintf(stderr, "kimage: %s\n\n", e.what());
    print_help(stderr, nullptr);
    return 2;
  } catch (const kimage::refusal& e) {
    std::fprintf(stderr, "kimage: refused: %s\n", e.what());
    return 1;
  } catch (const kimage::io_error& e) {
    std::fprintf(stderr, "kimage: error: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    // Says nothing about the input (out of memory, an internal limit).
    std::fprintf(stderr, "kimage: error: %s\n", e.what());
    return 2;
  }
}
