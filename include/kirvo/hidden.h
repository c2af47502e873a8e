/* Included first in every translation unit of the image: all symbols hidden,
 * so the compiler reaches them relative to the program counter and never
 * through a global offset table. */
#pragma GCC visibility push(hidden)
