// The frame pipeline's per-frame state: the perceptual-entropy history of the constant and average
// bitrate modes, and a copy-out into a caller's buffer that is too small.
#include <gtest/gtest.h>

#include <vector>

#include "encoder/encode_entry.h"
#include "encoder/encoder_init.h"
#include "encoder/encoder_params.h"
#include "encoder/encoder_state.h"
#include "util/bitstream_util.h"
#include "util/test_util.h"

namespace {

struct stream {
  encoder_params* p = encoder_create();
  std::vector<int16_t> pcm = zt::music16(44100, 2, 44100);
  std::vector<int32_t> left, right;
  explicit stream(int mode) {
    set_input_rate_hz(p, 44100);
    set_input_channels(p, 2);
    set_bitrate_mode(p, mode);
    EXPECT_EQ(encoder_init_params(p), 0);
    for (size_t i = 0; i < pcm.size() / 2; ++i) {
      left.push_back(pcm[2 * i] * 65536);
      right.push_back(pcm[2 * i + 1] * 65536);
    }
  }
  ~stream() { encoder_close(p); }
  int encode(size_t at, int n, uint8_t* out, int out_size) {
    return encoder_encode_int32(p, left.data() + at, right.data() + at, n, out, out_size);
  }
};

// Constant bitrate smooths with the history and keeps it moving; a variable-bitrate stream leaves
// the history as initialization filled it.
TEST(FrameEncoder, EntropyHistoryOnlyInConstantAndAverageBitrate) {
  std::vector<uint8_t> out(147456);
  for (int mode : {RATE_CBR, RATE_VBR_NEW}) {
    stream s(mode);
    for (size_t at = 0; at + 1152 <= s.left.size(); at += 1152) ASSERT_GE(s.encode(at, 1152, out.data(), 0), 0);
    ASSERT_GT(s.p->state->frame_counter, 20);
    int unchanged = 0;
    for (float v : s.p->state->pe_history) unchanged += v == 700.0f * 2 * 2;
    if (mode == RATE_CBR) EXPECT_EQ(unchanged, 0);
    else EXPECT_EQ(unchanged, 19);
  }
}

// A caller's buffer too small for the finished bytes gets -1; the frame still counts, and its
// bytes come out with the next call, so the stream stays whole.
TEST(FrameEncoder, TooSmallBufferKeepsTheBytes) {
  stream s(RATE_CBR);
  std::vector<uint8_t> bytes, out(147456);
  int refused = 0;
  for (size_t at = 0; at + 1152 <= s.left.size(); at += 1152) {
    const int frames_before = s.p->state->frame_counter;
    int got = s.encode(at, 1152, out.data(), at == 1152 * 10 ? 8 : static_cast<int>(out.size()));
    if (got == -1) {
      ++refused;
      EXPECT_EQ(s.p->state->frame_counter, frames_before + 1);
      continue;
    }
    ASSERT_GE(got, 0);
    bytes.insert(bytes.end(), out.begin(), out.begin() + got);
  }
  const int got = encoder_flush(s.p, out.data(), static_cast<int>(out.size()));
  ASSERT_GE(got, 0);
  bytes.insert(bytes.end(), out.begin(), out.begin() + got);
  EXPECT_EQ(refused, 1);
  int bad_begin = 0;
  const auto frames = bt::read_frames(bytes, 0, &bad_begin);
  EXPECT_EQ(bad_begin, 0);
  EXPECT_EQ(static_cast<int>(frames.size()), s.p->state->frame_counter + 1);  // and the tag frame
  EXPECT_EQ(bt::decode_mad(bytes).errors, 0);
}

// A frame whose main data does not match the bit reservoir is broken: the encode call fails instead of
// handing the frame out as a success.
TEST(FrameEncoder, FrameAtOddsWithTheReservoirFailsTheCall) {
  stream s(RATE_CBR);
  std::vector<uint8_t> out(147456);
  for (size_t at = 0; at < 1152 * 10; at += 1152) ASSERT_GE(s.encode(at, 1152, out.data(), 0), 0);
  s.p->state->reservoir.ResvSize += 8 * 3;  // the reservoir no longer matches main_data_begin
  int result = 0;
  for (size_t at = 1152 * 10; at < 1152 * 14 && result >= 0; at += 1152) result = s.encode(at, 1152, out.data(), 0);
  EXPECT_LT(result, 0);
}

}  // namespace
