// printf-style output through a message sink; a null sink swallows the text.
#pragma once

#include <cstdarg>

#include "encoder/encoder_params.h"

#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
inline void sink_print(report_function sink, const char* format, ...) {
  if (sink == nullptr) return;
  va_list args;
  va_start(args, format);
  sink(format, args);
  va_end(args);
}
