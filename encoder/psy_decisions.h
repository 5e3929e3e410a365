// Block-type, pre-echo and perceptual-entropy decisions of the psychoacoustic model, and the
// helpers the frame pipeline uses for its mid/side decision.
#pragma once

#include "encoder/psy_model.h"

struct encoder_state;

constexpr int PSY_ATTACK_SAMPLES = 576;   // high-passed samples per granule
constexpr int PSY_ATTACK_OFFSET = 397;    // first input sample read by the high-pass filter

// Short-block policies (state->short_block_policy).
constexpr int SHORT_POLICY_INDEPENDENT = 0;
constexpr int SHORT_POLICY_COUPLED = 1;
constexpr int SHORT_POLICY_NEVER = 2;
constexpr int SHORT_POLICY_ALWAYS = 3;

// What attack detection decides for one call.
struct attack_result {
  int attack[PSY_CHANNELS][4];          // 0 none, 1..3 sub-block of each quarter with an attack
  float short_factor[PSY_CHANNELS][3];  // pulse factor per short window: 1, 0.5 or 0.25
  int use_long[2];                      // 1 when output channel ch may use long blocks
};

// High-passes 576 samples of input (positioned as for psy_analyze_granule) into y; reads
// input[397 .. 993].
void psy_highpass(const float* input, float y[PSY_ATTACK_SAMPLES]);

// Attack detection over n analysis channels on the high-passed signals y of the output channels
// (y is overwritten by mid and side when n is 4). Updates subblock_peak.
void detect_attacks(encoder_state* state, float y[2][PSY_ATTACK_SAMPLES], int n,
                    attack_result* result);

// Applies the short-block policy to use_long for the given number of output channels.
void apply_block_policy(int policy, int output_channels, int use_long[2]);

// Shapes the short-band thresholds of stored_threshold[c] (c < n) against pre-echo, with
// previous the thresholds of the last call.
void short_pre_echo_control(encoder_state* state, const band_values previous[PSY_CHANNELS], int n,
                            const attack_result* result);

// Final block types: block_type[ch] gets the type of the last granule, pending_block_type the
// new decision.
void finalize_block_types(encoder_state* state, const int use_long[2], int output_channels,
                          int block_type[2]);

// Perceptual entropy of a long (bands 0..20) or short (bands 0..11 x 3 windows) ratio.
float perceptual_entropy_long(const psy_ratio* ratio, float masking_scale);
float perceptual_entropy_short(const psy_ratio* ratio, float masking_scale);

// Side energy over mid plus side energy (0 when both are 0).
float ms_energy_ratio_of(float mid_energy, float side_energy);

// 1 when a frame is coded mid/side: force_mid_side, or joint stereo with the mid/side PE sum at
// most the left/right sum and equal block types of both channels in the first and last granule.
int choose_mid_side(int force_mid_side, int joint_stereo, int granules, const float pe[2][2],
                    const float ms_pe[2][2], const int block_type[2][2]);
