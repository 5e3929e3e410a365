#include "util/config_util.h"

#include <cstdio>

#include "decoder/frame_decoder.h"
#include "encoder/encoder_state.h"
#include "encoder/resampler.h"

namespace zt {

namespace {
std::string& captured() {
  static std::string text;
  return text;
}
}  // namespace

const std::string& captured_text() { return captured(); }
void clear_captured() { captured().clear(); }

void capture_sink(const char* format, va_list args) {
  char buffer[1024];
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  captured() += buffer;
}

// FIXME: use encoder_create and encoder_close once the parameter handle's lifecycle is in main; until
// then the handle is built here with the documented defaults.
encoder_params* make_captured_params() {
  auto* p = new encoder_params();
  p->validity_marker = ENCODER_VALID_MARKER;
  p->state = new encoder_state();
  encoder_state* s = p->state;
  s->vbr_min_index = 1;
  s->vbr_max_index = 13;
  s->last_global_gain[0] = s->last_global_gain[1] = 180;
  s->gain_search_step[0] = s->gain_search_step[1] = 4;
  s->masking_scale = 1.0f;
  s->clipping_scale = -1.0f;
  s->frame_buffer_fill = FRAME_BUFFER_START_FILL;
  s->samples_pending = SAMPLES_PENDING_START;
  p->expected_samples = 0xFFFFFFFFu;
  p->input_channels = 2;
  p->input_rate_hz = 44100;
  p->input_scale = 1.0f;
  p->input_scale_left = 1.0f;
  p->input_scale_right = 1.0f;
  p->write_info_tag = 1;
  p->quality_level = -1;
  p->channel_mode = MODE_NOT_SET;
  p->auto_write_id3 = 1;
  p->subblock_gain_mode = -1;
  p->original_bit = 1;
  p->buffer_constraint = 2;
  p->noise_compare_long = -1;
  p->noise_compare_short = -1;
  p->bitrate_mode = RATE_CBR;
  p->vbr_quality = 4;
  p->abr_target_kbps = 128;
  p->lowpass_width_hz = -1;
  p->highpass_width_hz = -1;
  p->ath_formula = -1;
  p->ath_curve_shape = -1.0f;
  p->ath_adjust_kind = -1;
  p->short_block_policy = -1;
  p->temporal_masking = -1;
  p->interchannel_ratio = -1.0f;
  p->ms_mask_fix = -1.0f;
  p->attack_threshold_long = -1.0f;
  p->attack_threshold_short = -1.0f;
  p->allow_mmx = 1;
  p->allow_3dnow = 1;
  p->allow_sse = 1;
  p->message_sink = capture_sink;
  p->debug_sink = capture_sink;
  p->error_sink = capture_sink;
  clear_captured();
  return p;
}

void release_params(encoder_params* params) {
  if (params == nullptr) return;
  if (params->state != nullptr && params->state->measuring_decoder != nullptr)
    decoder_free(params->state->measuring_decoder);
  delete params->state;
  delete params;
}

bool resampler_available() {
  static const bool available = [] {
    auto* s = new encoder_state();
    s->input_rate_hz = 44100;
    s->output_rate_hz = 12000;
    s->granules_per_frame = 1;
    s->output_channels = 1;
    const bool detects = resampling_needed(s) == 1;
    s->output_rate_hz = 44100;
    const float in[1] = {1.0f};
    const float* const src[2] = {in, in};
    float* const dest[2] = {s->frame_buffer[0], s->frame_buffer[1]};
    int consumed = 0;
    const int produced = fill_frame_buffer(s, dest, src, 1, &consumed);
    delete s;
    return detects && consumed == 1 && produced == 1;
  }();
  return available;
}

}  // namespace zt
