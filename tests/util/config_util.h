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

// A fresh handle with the documented defaults whose three sinks record into captured_text(); release
// it with release_params.
encoder_params* make_captured_params();
void release_params(encoder_params* params);

// False while the resampler module is still a stub (it neither detects differing rates nor copies
// samples into the frame buffer); the tests that need it skip until it lands.
bool resampler_available();

}  // namespace zt
