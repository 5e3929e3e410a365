// Frame count, byte count and sampled frame sizes for the Xing/Info frame.
#pragma once

#include <cstdint>

struct vbr_seek_table {
  int placeholder_;  // FIXME: filled in with the module
};
