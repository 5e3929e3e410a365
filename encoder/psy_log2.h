// The model's access to the shared table-interpolated base-2 logarithm.
#pragma once

#if __has_include("encoder/fast_log2.h")
#include "encoder/fast_log2.h"
#else
// Approximate log2(x) for x > 0 from the 513-entry table built at handle creation.
float approx_log2(float x);
#endif
