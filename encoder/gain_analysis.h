// Loudness (ReplayGain) analysis state.
#pragma once

#include <cstdint>

struct gain_analyzer {
  int placeholder_;  // FIXME: filled in with the module
};
