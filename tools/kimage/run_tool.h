// Runs a tool from an argument vector (no shell), capturing what it
// writes to stdout and stderr.
#ifndef KIMAGE_RUN_TOOL_H
#define KIMAGE_RUN_TOOL_H

#include <string>
#include <vector>

namespace kimage {

struct tool_result {
  bool started = false;  // false: it could not be run (output says why)
  int status = -1;       // exit status; -1 when it was killed
  std::string output;
};

// argv[0] is a path; no PATH search.
tool_result run_tool(const std::vector<std::string>& argv);

}  // namespace kimage

#endif
