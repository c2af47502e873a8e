/* Name of a library routine that shares its name with the C library.
 *
 * In the image the routines carry their standard names: the compiler,
 * libfdt and the XZ decoder call them by those. The unit tests run on a
 * hosted C library that already defines them, so there each definition gets
 * a kirvo_ prefix and the tests call ours by that name. Usable from C, C++
 * and assembly (.S). */
#ifndef KIRVO_LIB_NAME_H
#define KIRVO_LIB_NAME_H

#ifdef KIRVO_UNIT_WORLD
#define LIB_NAME(name) kirvo_##name
#else
#define LIB_NAME(name) name
#endif

#endif
