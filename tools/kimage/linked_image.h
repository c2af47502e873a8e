// What the packer does with the ELF file that the kit's link produced:
// the relocation check and the conversion to the flat image file.
#ifndef KIMAGE_LINKED_IMAGE_H
#define KIMAGE_LINKED_IMAGE_H

#include <string>
#include <vector>

#include "common.h"
#include "elf32.h"

namespace kimage {

// The image is linked at 0 and runs anywhere, so only words that are link
// addresses by design may carry an absolute relocation: the header and PE
// fields (.head), boot_tag_table, the first five of image_layout_words and
// pointer_table. Returns one line per offending relocation (linked with
// --emit-relocs) and per GOT/PLT/dynamic section.
std::vector<std::string> check_relocations(const elf_file& elf);

// Lays .head, .text and .data out as the file. Throws refusal when the
// linked file holds any other loadable section or leaves a gap.
bytes flatten_image(const bytes& data, const elf_file& elf);

}  // namespace kimage

#endif
