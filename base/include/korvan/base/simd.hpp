#pragma once

// KORVAN_SSE2 is 1 where the SSE2 fast paths are compiled, else 0. Every such path has a plain
// twin beside it; a build configured with KORVAN_SIMD=OFF defines KORVAN_SCALAR and compiles
// only the twins, so the code a port to another CPU would run is built and tested here too.
#if (defined(__SSE2__) || defined(_M_X64)) && !defined(KORVAN_SCALAR)
#define KORVAN_SSE2 1
#include <emmintrin.h>
#else
#define KORVAN_SSE2 0
#endif
