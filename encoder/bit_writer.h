// The encoder's output bit buffer with its ring of pending frame headers.
#pragma once

#include <cstdint>

struct bit_writer {
  int placeholder_;  // FIXME: filled in with the module
};
