// The bit reservoir's size and limits, in bits.
#pragma once

#include <cstdint>

struct reservoir_state {
  int placeholder_;  // FIXME: filled in with the module
};
