#include "kernel_input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "elf32.h"
#include "kirvo/layout.h"

namespace kimage {

namespace {

std::string fit_message(const std::string& what, uint64_t size, uint64_t bss) {
  return what + ": kernel does not fit the 32 MiB kernel region: unpacked size " + hex(size) +
         " + zero-initialised size " + hex(bss) + " = " + hex(size + bss) + " exceeds " +
         hex(KERNEL_REGION_LIMIT);
}

}  // namespace

kernel_input kernel_from_elf(const bytes& data, const std::string& what) {
  const elf_file elf = parse_elf(data, what, false);
  struct load {
    size_t index;  // in the program headers, for messages
    elf_segment s;
  };
  std::vector<load> loads;
  for (size_t i = 0; i < elf.segments.size(); ++i) {
    const elf_segment& s = elf.segments[i];
    if (s.type != PT_LOAD || s.memsz == 0) continue;
    const std::string seg = what + ": loadable segment " + std::to_string(i);
    if (s.filesz > s.memsz)
      throw refusal(seg + " is malformed (file size " + hex(s.filesz) + " exceeds memory size " + hex(s.memsz) + ")");
    if (uint64_t(s.offset) + s.filesz > data.size())
      throw refusal(seg + ": truncated ELF file (segment data " + hex(s.offset) + "+" + hex(s.filesz) +
                    " lies past the end of the " + hex(data.size()) + "-byte file)");
    if (uint64_t(s.paddr) + s.memsz > 0x100000000ull)
      throw refusal(seg + ": offsets overflow 32 bits (physical address " + hex(s.paddr) + " + size " +
                    hex(s.memsz) + ")");
    loads.push_back({i, s});
  }
  if (loads.empty()) throw refusal(what + ": ELF file has no loadable segment");
  std::sort(loads.begin(), loads.end(), [](const load& a, const load& b) { return a.s.paddr < b.s.paddr; });
  for (size_t i = 1; i < loads.size(); ++i)
    if (uint64_t(loads[i - 1].s.paddr) + loads[i - 1].s.memsz > loads[i].s.paddr)
      throw refusal(what + ": loadable segments overlap at physical address " + hex(loads[i].s.paddr));

  // The kernel is entered at the raw image's first byte with the MMU off;
  // an ELF file may name that byte by either of its addresses.
  const elf_segment& first = loads.front().s;
  if (elf.entry != first.paddr && elf.entry != first.vaddr)
    throw refusal(what + ": entry point " + hex(elf.entry) + " is not the raw image's first byte, " +
                  (first.vaddr == first.paddr ? "address " + hex(first.paddr)
                                              : "physical address " + hex(first.paddr) + " (virtual " +
                                                    hex(first.vaddr) + ")") +
                  ": the kernel is entered at its first byte");

  kernel_input k;
  // Laid out by physical address, as the kernel is loaded; a virtual
  // layout that differs would make another image, so say which was taken.
  for (const load& l : loads)
    if (uint32_t(l.s.vaddr - l.s.paddr) != uint32_t(first.vaddr - first.paddr)) {
      const auto place = [](const load& x) {
        return "segment " + std::to_string(x.index) + ": virtual " + hex(x.s.vaddr) + ", physical " + hex(x.s.paddr);
      };
      k.layout_note = what + ": raw image laid out by physical address; the virtual addresses do not keep " +
                      "that layout (" + place(loads.front()) + "; " + place(l) + ")";
      break;
    }

  const uint64_t base = first.paddr;
  uint64_t raw_end = base, mem_end = base;
  for (const load& l : loads) {
    if (l.s.filesz) raw_end = std::max<uint64_t>(raw_end, uint64_t(l.s.paddr) + l.s.filesz);
    mem_end = std::max<uint64_t>(mem_end, uint64_t(l.s.paddr) + l.s.memsz);
  }
  k.from_elf = true;
  k.bss_size = mem_end - raw_end;
  const uint64_t raw_size = raw_end - base;
  if (raw_size == 0) throw refusal(what + ": empty input (the loadable segments hold no file data)");
  // Before allocating: segments far apart would make a huge raw image.
  if (raw_size + k.bss_size > KERNEL_REGION_LIMIT) throw refusal(fit_message(what, raw_size, k.bss_size));

  k.raw.assign(raw_size, 0);
  for (const load& l : loads)
    std::memcpy(k.raw.data() + (l.s.paddr - base), data.data() + l.s.offset, l.s.filesz);
  return k;
}

kernel_input read_kernel(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw io_error(path + ": " + std::strerror(errno));
  // Only a regular file's zero size means empty; a pipe may report zero too, so it is read first
  // and tested below.
  if (S_ISREG(st.st_mode) && st.st_size == 0) throw refusal(path + ": empty input");
  bytes data = read_file(path);
  if (data.empty()) throw refusal(path + ": empty input");
  if (is_elf(data)) return kernel_from_elf(data, path);
  if (data.size() > KERNEL_REGION_LIMIT) throw refusal(fit_message(path, data.size(), 0));
  kernel_input k;
  k.raw = std::move(data);
  return k;
}

}  // namespace kimage
