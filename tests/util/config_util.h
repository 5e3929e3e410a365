// Helpers for the configuration tests: a message sink that records what it is sent, and a handle
// with every sink pointed at it.
#pragma once

#include <string>

#include "encoder/encoder_params.h"

namespace zt {

// Everything the capture sinks were sent since the last clear_captured().
const std::string& captured_text();
void clear_captured();
// A report_function that appends the formatted text to captured_text().
void capture_sink(const char* format, va_list args);

// A fresh handle from encoder_create whose three sinks record into captured_text().
encoder_params* make_captured_params();

}  // namespace zt
