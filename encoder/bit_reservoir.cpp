#include "encoder/bit_reservoir.h"

#include <algorithm>

#include "encoder/bit_writer.h"
#include "encoder/encoder_state.h"

int begin_frame_budget(encoder_state* state, int* mean_bits) {
  reservoir_state& resv = state->reservoir;
  const int granules = state->granules_per_frame;
  const int bits = frame_bits(state);
  const int mean = (bits - 8 * state->sideinfo_len) / granules;

  // The main_data_begin field can reach back 511 bytes (MPEG-1) or 255 bytes (MPEG-2 and 2.5).
  const int field_limit = 8 * 256 * granules - 8;
  int max = std::min(state->max_frame_bits - bits, field_limit);
  if (max < 0 || state->reservoir_disabled) max = 0;
  resv.reservoir_max = max;

  state->l3_side.resv_drain_pre = 0;
  *mean_bits = mean;
  return std::min(state->max_frame_bits, mean * granules + std::min(resv.ResvSize, resv.reservoir_max));
}

void granule_budget(encoder_state* state, int mean_bits, int* target, int* extra, int cbr) {
  const reservoir_state& resv = state->reservoir;
  int size = resv.ResvSize;
  if (cbr) size += mean_bits;
  int limit = resv.reservoir_max;
  if (state->substep_method & 1) limit = static_cast<int>(limit * 0.9);

  int add;
  if (10 * size > 9 * limit) {
    // Nearly full: spend the excess now, and stop the small-value truncation.
    add = size - 9 * limit / 10;
    *target = mean_bits + add;
    state->substep_method |= 1 << 7;
  } else {
    add = 0;
    state->substep_method &= ~(1 << 7);
    if (!state->reservoir_disabled && !(state->substep_method & 1)) {
      // Keep about a tenth back to build up the reservoir.
      *target = static_cast<int>(mean_bits - 0.1 * mean_bits);
    } else {
      *target = mean_bits;
    }
  }
  *extra = std::max(std::min(size, 6 * resv.reservoir_max / 10) - add, 0);
}

void charge_granule(encoder_state* state, const granule_info* granule) {
  state->reservoir.ResvSize -= granule->part2_3_length + granule->part2_bits;
}

void end_frame_budget(encoder_state* state, int mean_bits) {
  reservoir_state& resv = state->reservoir;
  side_info& side = state->l3_side;
  resv.ResvSize += mean_bits * state->granules_per_frame;
  side.resv_drain_pre = 0;
  side.resv_drain_post = 0;

  // Whole bytes only may stay; anything past reservoir_max is drained as well.
  int stuffing = resv.ResvSize % 8;
  const int over = resv.ResvSize - stuffing - resv.reservoir_max;
  if (over > 0) stuffing += over;

  // Drain what fits into the space the previous frames left, before this frame's header.
  const int bytes = std::min(8 * side.main_data_begin, stuffing) / 8;
  side.resv_drain_pre = 8 * bytes;
  resv.ResvSize -= 8 * bytes;
  stuffing -= 8 * bytes;
  side.main_data_begin -= bytes;

  side.resv_drain_post += stuffing;
  resv.ResvSize -= stuffing;
}
