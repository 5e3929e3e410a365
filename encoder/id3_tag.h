// ID3 tag contents and flags.
#pragma once

#include <cstdint>

struct id3_tag_spec {
  int placeholder_;  // FIXME: filled in with the module
};
