// Where kimage finds its kit and the target linker: relative to its own
// executable, never through the build tree's absolute paths, so that a
// build tree that is moved or copied as a whole still packs.
#ifndef KIMAGE_TOOL_PATHS_H
#define KIMAGE_TOOL_PATHS_H

#include <string>

namespace kimage {

// The kit's place relative to the directory of the kimage executable, as
// the build lays them out.
extern const char KIT_RELATIVE_PATH[];
// The target linker's file name.
extern const char LINKER_NAME[];

// The directory that holds the running executable; throws io_error.
std::string own_directory();

// own_directory() + "/" + KIT_RELATIVE_PATH.
std::string default_kit();

// LINKER_NAME beside the executable, else the first executable one in a
// directory of PATH; throws io_error when there is none.
std::string find_linker();

}  // namespace kimage

#endif
