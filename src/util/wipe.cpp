/*
 * wipe.cpp - zeroing of memory that held card data, in a form the compiler
 * keeps even when nothing reads the bytes afterwards.
 */
#include "util/util.h"

void vWipe(void *bytes, size_t count)
{
    volatile uint8_t *p = static_cast<volatile uint8_t *>(bytes);
    for (size_t i = 0; i < count; i++)
        p[i] = 0;
}
