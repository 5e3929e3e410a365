// The resampler's filter table, fractional positions and per-channel history.
#pragma once

#include <cstdint>

struct resampler_state {
  int placeholder_;  // FIXME: filled in with the module
};
