// The encode entry, the frame loop and the flush.
//
// Samples are converted to float through the mixing matrix into in_buffer, then moved in steps of at
// most one frame into frame_buffer (resampled on the way when the rates differ). Whenever the frame
// buffer holds a frame plus the analysis look-ahead, one frame is encoded and the buffer slides down
// by one frame.
#include "encoder/encode_entry.h"

#include <cmath>
#include <cstring>
#include <new>

#include "encoder/bit_writer.h"
#include "encoder/encoder_state.h"
#include "encoder/frame_encoder.h"
#include "encoder/gain_analysis.h"
#include "encoder/id3_tag.h"
#include "encoder/info_tag.h"
#include "encoder/resampler.h"
#include "encoder/report.h"

namespace {

bool state_is_valid(const encoder_params* p) {
  return p != nullptr && p->validity_marker == ENCODER_VALID_MARKER && p->state != nullptr &&
         p->state->validity_marker == ENCODER_VALID_MARKER;
}

// Room left in a caller's bounded buffer. 0 stands for "no limit" as for out_size itself, so a
// bounded buffer that is exactly full is passed on as -1: the copy-out then refuses any pending byte
// instead of writing past the caller's buffer.
int room_left(int out_size, int total) {
  if (out_size == 0) return 0;
  const int room = out_size - total;
  return room > 0 ? room : -1;
}

int frame_loop(encoder_params* p, int n, uint8_t* out, int out_size) {
  encoder_state* s = p->state;
  int total = copy_finished_bytes(s, out, out_size, 0);
  if (total < 0) return total;
  out += total;

  const int frame_samples = frame_samples_of(s);
  const int needed = frame_needed_of(s);
  const float* src[2] = {s->in_buffer[0].get(), s->in_buffer[1].get()};
  while (n > 0) {
    float* dest[2] = {s->frame_buffer[0] + s->frame_buffer_fill, s->frame_buffer[1] + s->frame_buffer_fill};
    int consumed = 0;
    int produced = 0;
    produced = fill_frame_buffer(s, dest, src, n, &consumed);
    if (consumed <= 0 && produced <= 0) break;  // nothing moved: wait for more input

    if (s->find_loudness && !s->decode_to_measure &&
        gain_analyze(&s->gain, dest[0], dest[1], produced, s->output_channels) == 0)
      return -6;

    n -= consumed;
    src[0] += consumed;
    if (s->output_channels == 2) src[1] += consumed;

    s->frame_buffer_fill += produced;
    if (s->samples_pending < 1) s->samples_pending = SAMPLES_PENDING_START;
    s->samples_pending += produced;

    if (s->frame_buffer_fill >= needed) {
      const int k = encode_frame(s, s->frame_buffer[0], s->frame_buffer[1], out, room_left(out_size, total));
      if (k < 0) return k;
      total += k;
      out += k;
      s->frame_buffer_fill -= frame_samples;
      s->samples_pending -= frame_samples;
      for (int ch = 0; ch < s->output_channels; ++ch)
        std::memmove(s->frame_buffer[ch], s->frame_buffer[ch] + frame_samples,
                     sizeof(float) * s->frame_buffer_fill);
    }
  }
  return total;
}

// Largest magnitude a converted sample may have: 64 times full scale (+36 dB). A frame can only hold
// values up to a limit (the largest quantized value at the largest global gain), and a huge --scale
// would otherwise give spectral lines that no quantization fits, or infinities and NaNs that the
// analysis cannot take; decoders clip far below this level anyway.
constexpr float SAMPLE_LIMIT = 32768.0f * 64.0f;

// Limits one converted sample to +-SAMPLE_LIMIT; a NaN (e.g. an infinite scale times a zero sample)
// becomes silence.
float limit_sample(float x) {
  if (x > SAMPLE_LIMIT) return SAMPLE_LIMIT;
  if (x < -SAMPLE_LIMIT) return -SAMPLE_LIMIT;
  return x == x ? x : 0.0f;
}

template <typename T>
void convert(encoder_state* s, int n, const T* left, const T* right, int stride, float scale) {
  const float a = s->mix_matrix[0][0] * scale;
  const float b = s->mix_matrix[0][1] * scale;
  const float c = s->mix_matrix[1][0] * scale;
  const float d = s->mix_matrix[1][1] * scale;
  float* out0 = s->in_buffer[0].get();
  float* out1 = s->in_buffer[1].get();
  for (int i = 0; i < n; ++i) {
    const float l = static_cast<float>(left[static_cast<long>(i) * stride]);
    const float r = static_cast<float>(right[static_cast<long>(i) * stride]);
    out0[i] = limit_sample(a * l + b * r);
    out1[i] = limit_sample(c * l + d * r);
  }
}

}  // namespace

int frame_samples_of(const encoder_state* state) { return 576 * state->granules_per_frame; }

int frame_needed_of(const encoder_state* state) { return frame_samples_of(state) + FRAME_LOOKAHEAD_SAMPLES; }

int encode_samples(encoder_params* p, int n, const void* left, const void* right, uint8_t* out, int out_size,
                   sample_type type, int stride, float scale) {
  if (!state_is_valid(p)) return -3;
  if (n == 0) return 0;
  if (n < 0 || stride < 1) return -1;
  encoder_state* s = p->state;

  if (!s->in_buffer[0] || !s->in_buffer[1] || s->in_buffer_capacity < n) {
    s->in_buffer[0].reset();
    s->in_buffer[1].reset();
    s->in_buffer_capacity = 0;
    s->in_buffer[0].reset(new (std::nothrow) float[n]());
    s->in_buffer[1].reset(new (std::nothrow) float[n]());
    if (!s->in_buffer[0] || !s->in_buffer[1]) {
      s->in_buffer[0].reset();
      s->in_buffer[1].reset();
      report_error(s, "Error: can't allocate in_buffer buffer\n");
      return -2;
    }
    s->in_buffer_capacity = n;
  }

  if (s->input_channels > 1) {
    if (left == nullptr || right == nullptr) return 0;
  } else {
    if (left == nullptr) return 0;
    right = left;
  }

  if (type == SAMPLE_INT16)
    convert(s, n, static_cast<const int16_t*>(left), static_cast<const int16_t*>(right), stride, scale);
  else
    convert(s, n, static_cast<const int32_t*>(left), static_cast<const int32_t*>(right), stride, scale);

  return frame_loop(p, n, out, out_size);
}

int encoder_encode_int32(encoder_params* params, const int32_t* left, const int32_t* right, int n,
                         uint8_t* out, int out_size) {
  // 2^-16 maps full-scale 32-bit samples onto the 16-bit range the encoder works in.
  return encode_samples(params, n, left, right, out, out_size, SAMPLE_INT32, 1, 0.0000152587890625f);
}

void finish_gain_values(encoder_state* s) {
  if (s->find_loudness) {
    const float g = gain_track_result(&s->gain);
    s->track_gain_db = g;
    const float scale = std::fmax(std::fabs(g), -GAIN_NOT_ENOUGH_SAMPLES);
    if (std::fabs(g - GAIN_NOT_ENOUGH_SAMPLES) <= 1e-6f * scale)
      s->track_gain_tenths = 0;
    else
      s->track_gain_tenths = static_cast<int>(std::floor(10.0 * g + 0.5));
  }
  if (s->find_peak) {
    // A silent stream has no peak, so there is no gain at which it would clip.
    if (s->peak_sample > 0) {
      s->clipping_gain_change =
          static_cast<int>(std::ceil(200.0 * std::log10(static_cast<double>(s->peak_sample) / 32767.0)));
    } else {
      s->clipping_gain_change = 0;
    }
    if (s->clipping_gain_change > 0)
      s->clipping_scale =
          static_cast<float>(std::floor((32767.0 / static_cast<double>(s->peak_sample)) * 100.0) / 100.0);
    else
      s->clipping_scale = -1.0f;
  }
}

int encoder_flush(encoder_params* p, uint8_t* out, int out_size) {
  if (!state_is_valid(p)) return -3;
  encoder_state* s = p->state;
  if (s->samples_pending < 1) return 0;

  const int frame_samples = frame_samples_of(s);
  int pending = s->samples_pending - 1152;
  double ratio = 1.0;
  if (resampling_needed(s)) {
    ratio = static_cast<double>(s->input_rate_hz) / static_cast<double>(s->output_rate_hz);
    pending = static_cast<int>(std::floor(pending + 16.0 / ratio));
  }
  s->encoder_padding = frame_samples - (pending % frame_samples);
  if (s->encoder_padding < 576) s->encoder_padding += frame_samples;
  int frames = (pending + s->encoder_padding) / frame_samples;

  static const int16_t zeros[1152] = {};
  int total = 0;
  int result = 0;
  while (frames > 0 && result >= 0) {
    const int frames_before = s->frame_counter;
    int chunk = static_cast<int>(std::floor((frame_needed_of(s) - s->frame_buffer_fill) * ratio));
    if (chunk < 1) chunk = 1;
    if (chunk > 1152) chunk = 1152;
    result = encode_samples(p, chunk, zeros, zeros, out, room_left(out_size, total), SAMPLE_INT16, 1, 1.0f);
    if (result >= 0) {
      out += result;
      total += result;
    }
    if (s->frame_counter != frames_before) --frames;
  }
  s->samples_pending = 0;
  if (result < 0) return result;

  flush_final_frame(s);
  result = copy_finished_bytes(s, out, room_left(out_size, total), 1);
  finish_gain_values(s);
  if (result < 0) return result;
  total += result;
  out += result;

  if (p->auto_write_id3) {
    id3_write_v1(p);
    result = copy_finished_bytes(s, out, room_left(out_size, total), 0);
    if (result < 0) return result;
    total += result;
  }
  return total;
}

void encoder_update_info_tag(encoder_params* p, FILE* file) {
  if (!state_is_valid(p) || p->write_info_tag == 0 || file == nullptr) return;
  if (std::fseek(file, 0, SEEK_SET) != 0) return;
  switch (rewrite_info_tag(p, file)) {
    case -1: report_error(p->state, "Error: could not update ZEKO tag.\n"); break;
    case -2: report_error(p->state, "Error: could not update ZEKO tag, file not seekable.\n"); break;
    case -3: report_error(p->state, "Error: could not update ZEKO tag, file not readable.\n"); break;
    default: break;
  }
}

int encoder_pending_bytes(const encoder_params* params) {
  if (!encoder_is_valid(params) || params->state == nullptr) return 0;
  const int pending = params->state->writer.byte_index + 1;
  return pending > 0 ? pending : 0;
}
