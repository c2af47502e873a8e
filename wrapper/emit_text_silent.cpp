// The output hook as built: no device behind it. The text is read up to its
// NUL and dropped.
#include "wrapper/halt.h"

extern "C" void emit_text(const char* text) {
  const volatile char* cursor = text;
  while (*cursor != '\0') ++cursor;
}
