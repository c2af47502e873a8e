/* Byte-wise string and memory routines. Every routine works a byte at a
 * time, so any alignment is safe (the boot wrapper runs with alignment
 * checking possibly on and on processors without unaligned access). */
#ifndef KIRVO_STRING_ROUTINES_H
#define KIRVO_STRING_ROUTINES_H

#include <stddef.h>

#include "lib/lib_name.h"

#ifdef __cplusplus
extern "C" {
#endif

size_t LIB_NAME(strlen)(const char* text);
size_t LIB_NAME(strnlen)(const char* text, size_t limit);
void* LIB_NAME(memset)(void* dest, int value, size_t count);
void* LIB_NAME(memcpy)(void* dest, const void* src, size_t count);
/* Copies correctly whichever way the two ranges overlap. */
void* LIB_NAME(memmove)(void* dest, const void* src, size_t count);
/* Difference of the first differing bytes, taken as unsigned; 0 if none. */
int LIB_NAME(memcmp)(const void* a, const void* b, size_t count);
void* LIB_NAME(memchr)(const void* area, int value, size_t count);
/* Difference of the first differing bytes, taken as unsigned; 0 if none. */
int LIB_NAME(strcmp)(const char* a, const char* b);
/* -1, 0 or 1: the sign of the first difference within limit bytes. */
int LIB_NAME(strncmp)(const char* a, const char* b, size_t limit);
/* First occurrence of needle; an empty needle is found at the start. */
char* LIB_NAME(strstr)(const char* haystack, const char* needle);
/* The terminating NUL counts as part of the text: searching for 0 finds it. */
char* LIB_NAME(strchr)(const char* text, int value);
char* LIB_NAME(strrchr)(const char* text, int value);

#ifdef __cplusplus
}
#endif

#endif
