// Psychoacoustic model records: the model's tables, the ATH record, the running state and the
// per-band result handed to the quantizer.
#pragma once

#include <cstdint>

struct ath_tables {
  int adjust_kind;              // automatic ATH adjustment kind (set by parameter initialization)
  float adjust_sensitivity;     // 10^(-sensitivity_db / 10)
};

struct psy_tables {
  int placeholder_;  // FIXME: filled in with the model
};

struct psy_state {
  int placeholder_;  // FIXME: filled in with the model
};
