#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <unistd.h>

#include "encoder/encode_entry.h"
#include "encoder/encoder_init.h"
#include "encoder/encoder_state.h"
#include "encoder/gain_analysis.h"
#include "encoder/id3_tag.h"
#include "encoder/info_tag.h"
#include "util/config_util.h"
#include "util/test_util.h"

namespace {

struct handle {
  encoder_params* p = zt::make_captured_params();
  ~handle() { encoder_close(p); }
};

std::vector<uint8_t> out_buffer(147456);

// A ramp of 32-bit samples whose 16-bit value is its position in the stream (plus an offset).
std::vector<int32_t> ramp(int n, int start) {
  std::vector<int32_t> v(n);
  for (int i = 0; i < n; ++i) v[i] = (start + i) * 65536;
  return v;
}

// Ten calls of 1152 samples at 44100 Hz give 9 frames; the flush adds 2 with 576 samples of padding,
// so delay, input and padding fill exactly 11 frames. The first frame arrives with the second call.
TEST(EncodeEntry, FrameCuttingAndFlush) {
  handle h;
  ASSERT_EQ(encoder_init_params(h.p), 0);
  encoder_state* s = h.p->state;
  EXPECT_EQ(s->frame_buffer_fill, FRAME_BUFFER_START_FILL);
  EXPECT_EQ(s->samples_pending, SAMPLES_PENDING_START);
  EXPECT_EQ(frame_samples_of(s), 1152);
  EXPECT_EQ(frame_needed_of(s), 1904);

  const int frames_after_call[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (int call = 0; call < 10; ++call) {
    std::vector<int32_t> left = ramp(1152, call * 1152);
    std::vector<int32_t> right = ramp(1152, -call * 1152);
    ASSERT_GE(encoder_encode_int32(h.p, left.data(), right.data(), 1152, out_buffer.data(),
                                   static_cast<int>(out_buffer.size())),
              0);
    EXPECT_EQ(s->frame_counter, frames_after_call[call]) << "after call " << call;
  }
  EXPECT_EQ(s->samples_pending, 1728 + 11520 - 9 * 1152);
  EXPECT_EQ(s->frame_buffer_fill, 528 + 11520 - 9 * 1152);
  // The buffer slid by whole frames: position j holds stream sample 9 * 1152 + j, that is input
  // sample 9 * 1152 + j - 528, scaled by the 0.95 of the 128 kbps preset.
  const float scale = s->mix_matrix[0][0];
  for (int j : {0, 1, s->frame_buffer_fill - 1}) {
    EXPECT_FLOAT_EQ(s->frame_buffer[0][j], scale * static_cast<float>(9 * 1152 + j - 528)) << j;
  }

  ASSERT_GE(encoder_flush(h.p, out_buffer.data(), static_cast<int>(out_buffer.size())), 0);
  EXPECT_EQ(s->encoder_padding, 576);
  EXPECT_EQ(s->frame_counter, 11);
  EXPECT_EQ(s->samples_pending, 0);
  EXPECT_EQ(576 + 11520 + s->encoder_padding, 11 * 1152);

  // A second flush finds nothing pending.
  EXPECT_EQ(encoder_flush(h.p, out_buffer.data(), 0), 0);
  EXPECT_EQ(s->frame_counter, 11);
}

// One-granule frames (22050 Hz) are cut at 576 samples with a look-ahead of 752.
TEST(EncodeEntry, MpegTwoFrameCutting) {
  handle h;
  h.p->input_rate_hz = 22050;
  h.p->cbr_bitrate_kbps = 64;
  ASSERT_EQ(encoder_init_params(h.p), 0);
  encoder_state* s = h.p->state;
  ASSERT_EQ(s->output_rate_hz, 22050);
  EXPECT_EQ(frame_needed_of(s), 1328);
  std::vector<int32_t> pcm = ramp(1152, 0);
  for (int call = 0; call < 10; ++call)
    ASSERT_GE(encoder_encode_int32(h.p, pcm.data(), pcm.data(), 1152, out_buffer.data(), 0), 0);
  // 528 + 11520 samples, one frame per 576 once 1328 are buffered.
  EXPECT_EQ(s->frame_counter, (528 + 11520 - 1328) / 576 + 1);
  ASSERT_GE(encoder_flush(h.p, out_buffer.data(), 0), 0);
  // Every input sample plus the 576 delay is covered by whole frames with padding of at least 576.
  EXPECT_EQ((576 + 11520 + s->encoder_padding) % 576, 0);
  EXPECT_GE(s->encoder_padding, 576);
  EXPECT_EQ(s->frame_counter, (576 + 11520 + s->encoder_padding) / 576);
}

// n = 0 returns 0 and buffers nothing; stereo input without a right channel is ignored; mono input
// needs only the left channel.
TEST(EncodeEntry, EmptyAndMissingChannels) {
  handle h;
  ASSERT_EQ(encoder_init_params(h.p), 0);
  std::vector<int32_t> pcm = ramp(1152, 0);
  EXPECT_EQ(encoder_encode_int32(h.p, pcm.data(), pcm.data(), 0, out_buffer.data(), 0), 0);
  EXPECT_EQ(h.p->state->frame_buffer_fill, FRAME_BUFFER_START_FILL);
  EXPECT_EQ(encoder_encode_int32(h.p, pcm.data(), nullptr, 1152, out_buffer.data(), 0), 0);
  EXPECT_EQ(h.p->state->frame_buffer_fill, FRAME_BUFFER_START_FILL);
  EXPECT_EQ(h.p->state->samples_pending, SAMPLES_PENDING_START);
  // The tag frame reserved at initialization was still pending: the first real call hands it out.
  EXPECT_GT(encoder_encode_int32(h.p, pcm.data(), pcm.data(), 1152, out_buffer.data(), 0), 0);

  handle mono;
  mono.p->input_channels = 1;
  ASSERT_EQ(encoder_init_params(mono.p), 0);
  for (int call = 0; call < 3; ++call)
    ASSERT_GE(encoder_encode_int32(mono.p, pcm.data(), nullptr, 1152, out_buffer.data(), 0), 0);
  EXPECT_EQ(mono.p->state->frame_counter, 2);
  EXPECT_EQ(encoder_encode_int32(mono.p, nullptr, pcm.data(), 1152, out_buffer.data(), 0), 0);

  // An invalid handle or an uninitialized state is refused.
  EXPECT_EQ(encoder_encode_int32(nullptr, pcm.data(), pcm.data(), 1152, out_buffer.data(), 0), -3);
  EXPECT_EQ(encoder_flush(nullptr, out_buffer.data(), 0), -3);
  handle fresh;
  EXPECT_EQ(encoder_encode_int32(fresh.p, pcm.data(), pcm.data(), 1152, out_buffer.data(), 0), -3);
  EXPECT_EQ(encoder_flush(fresh.p, out_buffer.data(), 0), -3);
}

// The 32-bit entry maps 32767 * 65536 to 32767 before the mixing matrix; a stereo input encoded as
// mono is averaged into the first channel.
TEST(EncodeEntry, ConversionAndDownmix) {
  handle h;
  h.p->channel_mode = MODE_MONO;
  h.p->cbr_bitrate_kbps = 256;  // its preset row keeps the input scale at 1.0
  ASSERT_EQ(encoder_init_params(h.p), 0);
  const int32_t left[2] = {2147418112, 1000 * 65536};
  const int32_t right[2] = {2147418112, 3000 * 65536};
  ASSERT_GE(encoder_encode_int32(h.p, left, right, 2, out_buffer.data(), 0), 0);
  EXPECT_FLOAT_EQ(h.p->state->frame_buffer[0][528], 32767.0f);
  EXPECT_FLOAT_EQ(h.p->state->frame_buffer[0][529], 2000.0f);

  handle gains;
  gains.p->cbr_bitrate_kbps = 256;
  gains.p->input_scale_left = 0.5f;
  gains.p->input_scale_right = 2.0f;
  ASSERT_EQ(encoder_init_params(gains.p), 0);
  ASSERT_GE(encoder_encode_int32(gains.p, left + 1, right + 1, 1, out_buffer.data(), 0), 0);
  EXPECT_FLOAT_EQ(gains.p->state->frame_buffer[0][528], 500.0f);
  EXPECT_FLOAT_EQ(gains.p->state->frame_buffer[1][528], 6000.0f);
}

// Input calls of any size give the same frames as calls of 1152 samples.
TEST(EncodeEntry, CallSizeDoesNotMatter) {
  handle h;
  ASSERT_EQ(encoder_init_params(h.p), 0);
  std::vector<int32_t> pcm = ramp(5000, 0);
  const int sizes[] = {1, 7, 1152, 3000, 500, 340};
  int at = 0;
  for (int n : sizes) {
    ASSERT_GE(encoder_encode_int32(h.p, pcm.data() + at, pcm.data() + at, n, out_buffer.data(), 0), 0);
    at += n;
  }
  ASSERT_EQ(at, 5000);
  EXPECT_EQ(h.p->state->frame_counter, (528 + 5000 - 1904) / 1152 + 1);
  EXPECT_EQ(h.p->state->frame_buffer_fill, 528 + 5000 - h.p->state->frame_counter * 1152);
  EXPECT_GE(h.p->state->in_buffer_capacity, 3000);

  // The first frame needs 1904 - 528 = 1376 input samples.
  handle exact;
  ASSERT_EQ(encoder_init_params(exact.p), 0);
  ASSERT_GE(encoder_encode_int32(exact.p, pcm.data(), pcm.data(), 1375, out_buffer.data(), 0), 0);
  EXPECT_EQ(exact.p->state->frame_counter, 0);
  ASSERT_GE(encoder_encode_int32(exact.p, pcm.data(), pcm.data(), 1, out_buffer.data(), 0), 0);
  EXPECT_EQ(exact.p->state->frame_counter, 1);
}

// The peak gives the gain change at which it reaches full scale and, above 0, the scale that avoids
// clipping; too little loudness input gives a track gain of 0.
TEST(EncodeEntry, GainValues) {
  encoder_state* s = new encoder_state();
  s->find_peak = 1;
  s->peak_sample = 40000.0f;
  finish_gain_values(s);
  EXPECT_EQ(s->clipping_gain_change, 18);  // 200 * log10(40000 / 32767) = 17.33
  EXPECT_FLOAT_EQ(s->clipping_scale, 0.81f);
  s->peak_sample = 16000.0f;
  finish_gain_values(s);
  EXPECT_EQ(s->clipping_gain_change, -62);
  EXPECT_FLOAT_EQ(s->clipping_scale, -1.0f);
  s->peak_sample = 0.0f;
  finish_gain_values(s);
  EXPECT_EQ(s->clipping_gain_change, 0);
  EXPECT_FLOAT_EQ(s->clipping_scale, -1.0f);
  delete s;
}

}  // namespace

namespace {

// A bounded buffer too small for the pending tag frame gets -1, and the bytes wait for the next call.
TEST(EncodeEntry, TooSmallBufferKeepsPendingBytes) {
  handle h;
  ASSERT_EQ(encoder_init_params(h.p), 0);
  std::vector<int32_t> pcm = ramp(16, 0);
  EXPECT_EQ(encoder_encode_int32(h.p, pcm.data(), pcm.data(), 16, out_buffer.data(), 10), -1);
  const int first = encoder_encode_int32(h.p, pcm.data(), pcm.data(), 16, out_buffer.data(), 147456);
  EXPECT_EQ(first, 417);  // a 128 kbps frame at 44100 Hz without padding
  EXPECT_EQ(out_buffer[0], 0xFF);
  EXPECT_EQ(encoder_encode_int32(h.p, pcm.data(), pcm.data(), 16, out_buffer.data(), 10), 0);
}

}  // namespace

namespace {

// The track gain written for the tag is the loudness of the samples as they enter the frame buffer,
// rounded to tenths of a dB.
TEST(EncodeEntry, TrackGainOfTheInput) {
  auto* probe = new gain_analyzer();
  ASSERT_EQ(gain_init(probe, 44100), 1);
  handle h;
  h.p->compute_loudness_gain = 1;
  ASSERT_EQ(encoder_init_params(h.p), 0);
  const float scale = h.p->state->mix_matrix[0][0];

  std::vector<int32_t> pcm(44100 * 2);
  std::vector<float> reference(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) {
    const double v = 8000.0 * std::sin(2.0 * 3.14159265358979 * 1000.0 * static_cast<double>(i) / 44100.0);
    pcm[i] = static_cast<int32_t>(std::lround(v)) * 65536;
    reference[i] = scale * static_cast<float>(std::lround(v));
  }
  for (size_t at = 0; at < pcm.size(); at += 1152) {
    const int n = static_cast<int>(std::min<size_t>(1152, pcm.size() - at));
    ASSERT_GE(encoder_encode_int32(h.p, pcm.data() + at, pcm.data() + at, n, out_buffer.data(), 0), 0);
  }
  ASSERT_GE(encoder_flush(h.p, out_buffer.data(), 0), 0);

  ASSERT_EQ(gain_analyze(probe, reference.data(), reference.data(), static_cast<int>(reference.size()), 2), 1);
  const float expected = gain_track_result(probe);
  delete probe;
  EXPECT_EQ(h.p->state->track_gain_tenths, static_cast<int>(std::floor(10.0 * expected + 0.5)));
  EXPECT_NE(h.p->state->track_gain_tenths, 0);
}

}  // namespace

namespace {

// The tag update reports the rewrite's failures as messages and does nothing for an unusable file.
TEST(EncodeEntry, InfoTagUpdateMessages) {
  zt::temp_dir dir;
  const std::string path = dir.file("out.mp3");
  zt::write_file(path, std::string(2000, 'x'));
  handle h;
  ASSERT_EQ(encoder_init_params(h.p), 0);

  // No frame has been counted yet, so there is nothing to rewrite.
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  zt::clear_captured();
  encoder_update_info_tag(h.p, f);
  EXPECT_EQ(zt::captured_text(), "Error: could not update ZEKO tag.\n");
  std::fclose(f);

  // A file opened for writing only cannot be read back.
  for (int i = 0; i < 3; ++i) add_seek_frame(h.p->state);
  f = std::fopen(path.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  zt::clear_captured();
  encoder_update_info_tag(h.p, f);
  EXPECT_EQ(zt::captured_text(), "Error: could not update ZEKO tag, file not readable.\n");
  std::fclose(f);

  // A pipe cannot be positioned at its start; a null file and a stream without tag are ignored.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  f = fdopen(fds[1], "wb");
  zt::clear_captured();
  encoder_update_info_tag(h.p, f);
  encoder_update_info_tag(h.p, nullptr);
  h.p->write_info_tag = 0;
  encoder_update_info_tag(h.p, f);
  EXPECT_EQ(zt::captured_text(), "");
  std::fclose(f);
  close(fds[0]);
}

}  // namespace

namespace {

// With resampling the flush still encodes every produced sample plus the filter's 16-sample delay,
// padded to whole frames with at least 576 samples of silence.
TEST(EncodeEntry, ResampledFlush) {
  struct rates {
    int in, out, kbps;
  };
  for (const rates r : {rates{48000, 44100, 128}, rates{44100, 32000, 96}, rates{8000, 11025, 32}}) {
    SCOPED_TRACE(testing::Message() << r.in << " -> " << r.out);
    handle h;
    h.p->input_rate_hz = r.in;
    h.p->output_rate_hz = r.out;
    h.p->cbr_bitrate_kbps = r.kbps;
    ASSERT_EQ(encoder_init_params(h.p), 0);
    encoder_state* s = h.p->state;
    std::vector<int32_t> pcm = ramp(1152, 0);
    for (int call = 0; call < 7; ++call)
      ASSERT_GE(encoder_encode_int32(h.p, pcm.data(), pcm.data(), 1152, out_buffer.data(), 0), 0);
    const int frame_samples = frame_samples_of(s);
    const int frames_before = s->frame_counter;
    const double ratio = static_cast<double>(r.in) / r.out;
    const int rest = static_cast<int>(std::floor(s->samples_pending - 1152 + 16.0 / ratio));
    ASSERT_GE(encoder_flush(h.p, out_buffer.data(), 0), 0);
    EXPECT_GE(s->encoder_padding, 576);
    EXPECT_LT(s->encoder_padding, 576 + frame_samples);
    EXPECT_EQ((rest + s->encoder_padding) % frame_samples, 0);
    EXPECT_EQ(s->frame_counter, frames_before + (rest + s->encoder_padding) / frame_samples);
  }
}

}  // namespace

namespace {

// The ID3 version 2 tag and the tag frame come out with the first encode call; the flush appends the
// ID3 version 1 tag.
TEST(EncodeEntry, TagsFrameTheStream) {
  handle h;
  id3_init(h.p);
  id3_add_v2(h.p);
  ASSERT_EQ(id3_set_title(h.p, "Song"), 0);
  ASSERT_EQ(encoder_init_params(h.p), 0);
  std::vector<int32_t> pcm = ramp(1152, 0);
  const int first = encoder_encode_int32(h.p, pcm.data(), pcm.data(), 1152, out_buffer.data(), 0);
  ASSERT_GT(first, 10 + 417);
  EXPECT_EQ(std::string(out_buffer.begin(), out_buffer.begin() + 3), "ID3");
  const int id3_size = 10 + (out_buffer[6] << 21 | out_buffer[7] << 14 | out_buffer[8] << 7 | out_buffer[9]);
  ASSERT_EQ(first, id3_size + 417);
  EXPECT_EQ(out_buffer[id3_size], 0xFF);
  EXPECT_EQ(out_buffer[id3_size + 1] & 0xE0, 0xE0);

  const int last = encoder_flush(h.p, out_buffer.data(), 0);
  ASSERT_GE(last, 128);
  EXPECT_EQ(std::string(out_buffer.begin() + last - 128, out_buffer.begin() + last - 125), "TAG");
  EXPECT_EQ(std::string(out_buffer.begin() + last - 125, out_buffer.begin() + last - 121), "Song");
}

}  // namespace
