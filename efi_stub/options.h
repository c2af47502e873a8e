// Option parsing: the words of the command line that concern the EFI stub
// set the option flags and log_level (efi_stub/stub_globals.h). The kernel
// gets the whole line unchanged; nothing here rewrites it.
#ifndef KIRVO_EFI_STUB_OPTIONS_H
#define KIRVO_EFI_STUB_OPTIONS_H

#include <cstdint>

#include "efi_stub/efi.h"

extern "C" {
// Parses a copy of the first at most 1023 bytes of command_line (null:
// nothing to do). Fails only when the pool copy cannot be had, and then
// changes no option.
efi_status parse_stub_options(const char* command_line);

// Cuts the word at text out in place: param is its start, value the text
// behind its first '=' (not at the word's first byte), or null. Double
// quotes group white space and are dropped around a whole word or value.
// Returns the start of the next word, or the terminating NUL.
char* split_next_argument(char* text, char** param, char** value);

// 1 when an item of the comma-separated list equals name exactly.
int option_list_contains(const char* list, const char* name);

// 0 under "nosoftreserve". No road calls it: no soft-reserved memory is
// handed on.
int soft_reserve_allowed();

// Reads one integer (base 0, optional '-') at *cursor and moves the
// cursor: 0 no number, 1 a number, 2 a number and a ',' (passed over),
// 3 a number followed by '-' (left in place). No road calls it but
// read_int_list_option.
int read_int_option(const char** cursor, int32_t* value);

// Reads numbers and ranges ("1,3-5") into ints[1] to ints[nints - 1] and
// the count into ints[0]; the count includes the values of a range that
// did not fit. nints 0 only counts (into ints[0]). Returns where reading
// stopped. No road calls it.
const char* read_int_list_option(const char* text, int32_t nints, int32_t* ints);

// A number (base 0) with an optional K, M, G, T, P or E suffix (either
// case) shifting it by 10, 20, ... 60 bits. No road calls it.
uint64_t parse_size_with_suffix(const char* text, const char** end);
}

#endif
