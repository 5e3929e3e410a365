// The per-frame pipeline: priming, padding, the model per granule, the filterbank, the mid/side
// decision, entropy smoothing, the rate-control loop, then formatting and copy-out.
#include "encoder/frame_encoder.h"

#include <cstring>

#include "encoder/bit_writer.h"
#include "encoder/filterbank.h"
#include "encoder/info_tag.h"
#include "encoder/psy_decisions.h"
#include "encoder/psy_model.h"

namespace {

// Samples of one granule's analysis window ahead of the granule itself.
constexpr int ANALYSIS_OFFSET = 304;
constexpr int PRIMING_EXTRA = 286;
constexpr int PRIMING_MAX = PRIMING_EXTRA + 576 * 3;

// Weights of the symmetric smoothing filter over the last 19 frames' perceptual entropy.
constexpr float PE_SMOOTHING[9] = {-0.1039435f, -0.1892065f, -0.216236f, -0.155915f, 3.898045e-17f,
                                   0.2338725f,  0.50455f,    0.756825f,  0.93549f};

// Runs the filterbank once over silence followed by the stream's first samples, so that its history
// is that of a stream preceded by silence. Every granule is set to short blocks for this run.
void prime_filterbank(encoder_state* state, const float* in0, const float* in1) {
  static_assert(PRIMING_MAX >= PRIMING_EXTRA + 576 * 3, "priming buffer");
  const int frame_samples = 576 * state->granules_per_frame;
  const int length = PRIMING_EXTRA + 576 * (1 + state->granules_per_frame);
  float priming[2][PRIMING_MAX];
  const float* in[2] = {in0, in1};
  for (int ch = 0; ch < state->output_channels; ++ch) {
    std::memset(priming[ch], 0, sizeof(float) * frame_samples);
    std::memcpy(priming[ch] + frame_samples, in[ch], sizeof(float) * (length - frame_samples));
  }
  if (state->output_channels == 1) std::memset(priming[1], 0, sizeof(float) * length);
  for (int gr = 0; gr < 2; ++gr)
    for (int ch = 0; ch < 2; ++ch) state->l3_side.granules[gr][ch].block_type = BLOCK_SHORT;
  filterbank_frame(state, priming[0], priming[1]);
}

// Smooths the frame's perceptual entropy against the recent history (constant and average bitrate).
void smooth_perceptual_entropy(encoder_state* state, float pe[2][2]) {
  float* h = state->pe_history;
  std::memmove(h, h + 1, sizeof(float) * 18);
  float sum = 0.0f;
  for (int gr = 0; gr < state->granules_per_frame; ++gr)
    for (int ch = 0; ch < state->output_channels; ++ch) sum += pe[gr][ch];
  h[18] = sum;
  float f = h[9];
  for (int i = 0; i < 9; ++i) f += (h[i] + h[18 - i]) * PE_SMOOTHING[i];
  if (f == 0.0f) return;  // a history summing to nothing leaves the frame's values as they are
  const float scale = 3350.0f * static_cast<float>(state->granules_per_frame * state->output_channels) / f;
  for (int gr = 0; gr < state->granules_per_frame; ++gr)
    for (int ch = 0; ch < state->output_channels; ++ch) pe[gr][ch] *= scale;
}

}  // namespace

int encode_frame(encoder_state* state, const float* in0, const float* in1, uint8_t* out, int out_size) {
  const int granules = state->granules_per_frame;
  const int channels = state->output_channels;
  side_info* side = &state->l3_side;
  if (channels == 1) in1 = in0;

  // 1. Priming.
  if (!state->filterbank_primed) {
    state->filterbank_primed = 1;
    prime_filterbank(state, in0, in1);
  }

  // 2. Padding.
  state->padding_lag -= state->padding_remainder;
  state->padding_bit = 0;
  if (state->padding_lag < 0) {
    state->padding_lag += state->output_rate_hz;
    state->padding_bit = 1;
  }

  // 3. Psychoacoustic analysis of every granule.
  psy_ratio ratio[2][2];
  psy_ratio ms_ratio[2][2];
  float pe[2][2] = {};
  float ms_pe[2][2] = {};
  float energy[2][4] = {};
  float ms_energy_ratio[2] = {0.5f, 0.5f};
  int block_types[2][2] = {};
  const bool joint = state->channel_mode == MODE_JOINT_STEREO;
  const float* frame[2] = {in0, in1};
  for (int gr = 0; gr < granules; ++gr) {
    const float* inputs[2];
    for (int ch = 0; ch < 2; ++ch) inputs[ch] = frame[ch] + ANALYSIS_OFFSET + 576 * gr;
    int block_type[2] = {BLOCK_NORMAL, BLOCK_NORMAL};
    if (psy_analyze_granule(state, inputs, gr, ratio, ms_ratio, pe[gr], ms_pe[gr], energy[gr], block_type) != 0)
      return -4;
    if (joint) {
      const float s = energy[gr][2] + energy[gr][3];
      ms_energy_ratio[gr] = s > 0.0f ? energy[gr][3] / s : s;
    }
    for (int ch = 0; ch < channels; ++ch) {
      side->granules[gr][ch].block_type = block_type[ch];
      side->granules[gr][ch].mixed_block_flag = 0;
      block_types[gr][ch] = block_type[ch];
    }
  }

  // 4. The automatic ATH adjustment follows the frame's loudness.
  update_ath_adjustment(state);

  // 5. Filterbank and MDCT with the block types just decided.
  filterbank_frame(state, in0, in1);

  // 6. Mid/side decision.
  state->mode_extension = MODE_EXT_LR;
  if (channels == 2 &&
      choose_mid_side(state->force_mid_side, joint ? 1 : 0, granules, pe, ms_pe, block_types))
    state->mode_extension = MODE_EXT_MS;

  // 7. What the loop works on.
  const bool ms = state->mode_extension == MODE_EXT_MS;
  float (*pe_used)[2] = ms ? ms_pe : pe;
  psy_ratio (*ratio_used)[2] = ms ? ms_ratio : ratio;

  // 8. Perceptual-entropy smoothing.
  if (state->bitrate_mode == RATE_CBR || state->bitrate_mode == RATE_ABR) smooth_perceptual_entropy(state, pe_used);

  // 9. Rate control.
  state->quantize_frame(state, pe_used, ms_energy_ratio, ratio_used);
  if (state->bitrate_index < 0) return -1;  // the loop could not code the frame and has said why

  // 10-14. Formatting, copy-out, seek table. A frame the reservoir disagrees with is broken: the
  // call fails (the writer has reported why) instead of handing it out as a success.
  if (write_frame(state) < 0) return -1;
  const int n = copy_finished_bytes(state, out, out_size, 1);
  if (state->write_info_tag) add_seek_frame(state);
  state->frame_counter += 1;
  return n;
}
