// Hybrid analysis filterbank of the Layer III encoder: a 32-band polyphase analysis filter followed,
// per subband, by an 18-line MDCT (long, start and stop blocks) or three 6-line MDCTs (short blocks),
// and the alias-reduction butterflies between neighbouring long-block subbands.
//
// Input samples are floats in 16-bit units (full scale 32768); the coefficients are the transforms of
// the input divided by 32768, so a standard decoder returns the input at its input level.
#pragma once

#include <cstdint>

struct encoder_state;

constexpr int SUBBANDS = 32;           // polyphase subbands
constexpr int SUBBAND_SLOTS = 18;      // subband samples per subband and granule
constexpr int ANALYSIS_READ = 511;     // input samples read by one polyphase analysis step

struct filterbank_state {
  // Subband samples of the last two granules of each channel: [channel][slot][time][subband].
  float subband_history[2][2][SUBBAND_SLOTS][SUBBANDS];
};

// Transforms one frame. in0 and in1 point at the frame's samples of channels 0 and 1 (in1 is ignored
// for one output channel); for granule gr it reads in_ch[576 * gr + 32 * t + k], t = 0..17, k = 0..510.
// Fills coeffs of every granule and channel of state->l3_side from the granules' block_type and
// mixed_block_flag, state->band_amplitude, granules_per_frame and output_channels.
void filterbank_frame(encoder_state* state, const float* in0, const float* in1);

// One polyphase analysis step: window points at the oldest of the 511 samples that matter (the
// newest sample of the 512-sample window has weight 0); out receives the 32 subband samples in
// natural order, scaled by 1/32768, before the frequency-inversion compensation.
void polyphase_analysis(const float* window, float out[SUBBANDS]);

// 36-point MDCT of one subband for block type 0, 1 or 3: s holds the previous granule's 18 subband
// samples followed by the current granule's 18; out[j] is coefficient j (low to high).
void mdct_long(const float s[36], int block_type, float out[18]);

// The three 12-point MDCTs of a short-block subband over s[6 + 6w .. 17 + 6w]; coefficient j of
// window w is stored at out[3j + w].
void mdct_short(const float s[36], float out[18]);

// Alias-reduction butterflies at the lower boundary of subband b (1..31) of a granule's coefficients.
void alias_reduce_boundary(float coeffs[576], int b);
