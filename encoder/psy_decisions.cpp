#include "encoder/psy_decisions.h"

#include "encoder/encoder_state.h"

void psy_highpass(const float* input, float y[PSY_ATTACK_SAMPLES]) {}
void detect_attacks(encoder_state* state, float y[2][PSY_ATTACK_SAMPLES], int n,
                    attack_result* result) {}
void apply_block_policy(int policy, int output_channels, int use_long[2]) {}
void short_pre_echo_control(encoder_state* state, const band_values previous[PSY_CHANNELS], int n,
                            const attack_result* result) {}
void finalize_block_types(encoder_state* state, const int use_long[2], int output_channels,
                          int block_type[2]) {}
float perceptual_entropy_long(const psy_ratio* ratio, float masking_scale) { return 0.0f; }
float perceptual_entropy_short(const psy_ratio* ratio, float masking_scale) { return 0.0f; }
float ms_energy_ratio_of(float mid_energy, float side_energy) { return 0.0f; }
int choose_mid_side(int force_mid_side, int joint_stereo, int granules, const float pe[2][2],
                    const float ms_pe[2][2], const int block_type[2][2]) {
  return 0;
}
