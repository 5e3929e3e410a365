// Subband history of the polyphase analysis and the MDCT overlap.
#pragma once

#include <cstdint>

struct filterbank_state {
  int placeholder_;  // FIXME: filled in with the module
};
