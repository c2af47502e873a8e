/*
 * Plain byte loops under the standard C names, which need neither an aligned address nor a library
 * underneath. strstr alone builds on others here: it takes the needle's length from strlen and
 * tries each position with strncmp. The text routines run to a terminating NUL unless a limit
 * stops them first.
 */
#include "lib/string_routines.h"

#include <stdint.h>

// Every loop here must stay a loop: the build forbids the compiler to turn
// one into a call to memset or memcpy, which would be this very routine.

extern "C" {

size_t LIB_NAME(strlen)(const char* text) {
  const char* p = text;
  while (*p != 0) ++p;
  return static_cast<size_t>(p - text);
}

// The limit is tested before the byte is read, so a text that fills it without a NUL is not read
// past it.
size_t LIB_NAME(strnlen)(const char* text, size_t limit) {
  size_t n = 0;
  while (n < limit && text[n] != 0) ++n;
  return n;
}

void* LIB_NAME(memset)(void* dest, int value, size_t count) {
  auto* d = static_cast<uint8_t*>(dest);
  const auto byte = static_cast<uint8_t>(value);
  while (count-- != 0) *d++ = byte;
  return dest;
}

void* LIB_NAME(memcpy)(void* dest, const void* src, size_t count) {
  auto* d = static_cast<uint8_t*>(dest);
  const auto* s = static_cast<const uint8_t*>(src);
  while (count-- != 0) *d++ = *s++;
  return dest;
}

void* LIB_NAME(memmove)(void* dest, const void* src, size_t count) {
  auto* d = static_cast<uint8_t*>(dest);
  const auto* s = static_cast<const uint8_t*>(src);
  // Compared as integers: the two pointers need not point into one object.
  if (reinterpret_cast<uintptr_t>(d) <= reinterpret_cast<uintptr_t>(s)) {
    while (count-- != 0) *d++ = *s++;
  } else {
    // The destination lies above the source, so the copy runs from the last byte down. Going up
    // would overwrite source bytes before they are read.
    d += count;
    s += count;
    while (count-- != 0) *--d = *--s;
  }
  return dest;
}

int LIB_NAME(memcmp)(const void* a, const void* b, size_t count) {
  const auto* p = static_cast<const uint8_t*>(a);
  const auto* q = static_cast<const uint8_t*>(b);
  for (; count != 0; --count, ++p, ++q) {
    if (*p != *q) return static_cast<int>(*p) - static_cast<int>(*q);
  }
  return 0;
}

void* LIB_NAME(memchr)(const void* area, int value, size_t count) {
  const auto* p = static_cast<const uint8_t*>(area);
  const auto byte = static_cast<uint8_t>(value);
  for (; count != 0; --count, ++p) {
    if (*p == byte) return const_cast<uint8_t*>(p);
  }
  return nullptr;
}

int LIB_NAME(strcmp)(const char* a, const char* b) {
  const auto* p = reinterpret_cast<const uint8_t*>(a);
  const auto* q = reinterpret_cast<const uint8_t*>(b);
  // Testing a alone for the NUL is enough: if b ends first, the bytes differ and the loop stops.
  while (*p != 0 && *p == *q) {
    ++p;
    ++q;
  }
  return static_cast<int>(*p) - static_cast<int>(*q);
}

int LIB_NAME(strncmp)(const char* a, const char* b, size_t limit) {
  const auto* p = reinterpret_cast<const uint8_t*>(a);
  const auto* q = reinterpret_cast<const uint8_t*>(b);
  for (; limit != 0; --limit, ++p, ++q) {
    if (*p != *q) return *p < *q ? -1 : 1;
    // Both texts end here, so the bytes behind the NUL must not be compared.
    if (*p == 0) break;
  }
  return 0;
}

char* LIB_NAME(strstr)(const char* haystack, const char* needle) {
  const size_t needle_length = LIB_NAME(strlen)(needle);
  for (const char* p = haystack;; ++p) {
    // Tried before the end test, which lets an empty needle match in an empty haystack.
    if (LIB_NAME(strncmp)(p, needle, needle_length) == 0) return const_cast<char*>(p);
    if (*p == 0) return nullptr;
  }
}

char* LIB_NAME(strchr)(const char* text, int value) {
  const auto c = static_cast<char>(value);
  for (;; ++text) {
    if (*text == c) return const_cast<char*>(text);
    if (*text == 0) return nullptr;
  }
}

char* LIB_NAME(strrchr)(const char* text, int value) {
  const auto c = static_cast<char>(value);
  const char* found = nullptr;
  for (;; ++text) {
    if (*text == c) found = text;
    if (*text == 0) return const_cast<char*>(found);
  }
}

}  // extern "C"
