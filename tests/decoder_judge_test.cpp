// The decoder against libmpg123 on random but valid Layer III streams: all nine sample rates, mono
// and stereo, mid/side and intensity stereo, with and without CRC, free format, every block type and
// the bit reservoir (mixed blocks at the MPEG-1 and MPEG-2 rates).
#include <gtest/gtest.h>

#include "util/bitstream_util.h"
#include "util/decoder_util.h"
#include "util/layer3_stream_builder.h"

namespace {

struct judge_case {
  int rate, channels, mode;
  bool intensity, crc, free_format;
};

std::vector<judge_case> all_cases() {
  std::vector<judge_case> v;
  for (int rate : {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000}) {
    bool lsf = rate < 32000;
    v.push_back({rate, 1, 3, false, false, false});
    v.push_back({rate, 2, 0, false, true, false});
    v.push_back({rate, 2, 1, !lsf, false, false});
    v.push_back({rate, 2, 1, false, true, true});
  }
  return v;
}

class Judge : public ::testing::TestWithParam<judge_case> {};

// Our PCM equals libmpg123's within one LSB, and feeding the stream byte by byte changes nothing.
TEST_P(Judge, MatchesLibmpg123) {
  const judge_case& c = GetParam();
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    dt::l3_stream_shape shape;
    shape.rate = c.rate;
    shape.channels = c.channels;
    shape.mode = c.mode;
    shape.intensity = c.intensity;
    shape.crc = c.crc;
    shape.free_format = c.free_format;
    shape.seed = seed * 7919 + static_cast<uint32_t>(c.rate);
    shape.frames = 12;
    // Mixed blocks at the MPEG-2.5 rates are not defined by any standard, and independent decoders
    // (libmpg123, libmad) disagree with each other there.
    shape.mixed_blocks = c.rate >= 16000;
    auto bits = dt::build_layer3_stream(shape);
    auto ours = dt::decode_ours(bits);
    ASSERT_EQ(ours.channels, c.channels);
    EXPECT_TRUE(ours.errors.empty()) << ours.errors[0];
    auto judge = bt::decode_mpg123(bits);
    ASSERT_EQ(judge.channels, c.channels);
    long shift = 0;
    EXPECT_LE(dt::best_shift_diff(ours.pcm, judge.pcm, c.channels, &shift), 1)
        << "seed " << shape.seed << " ours " << ours.pcm.size() << " mpg123 " << judge.pcm.size();
    if (seed == 1) EXPECT_EQ(dt::decode_ours(bits, 1).pcm, ours.pcm);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, Judge, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<judge_case>& info) {
                           const judge_case& c = info.param;
                           std::string s = std::to_string(c.rate) + (c.channels == 1 ? "_mono" : "_stereo");
                           if (c.mode == 1) s += c.intensity ? "_ms_is" : "_ms";
                           if (c.crc) s += "_crc";
                           if (c.free_format) s += "_free";
                           return s;
                         });

}  // namespace

#include "util/layer2_stream_builder.h"

namespace {

struct l2_case {
  int rate, channels, mode;
  bool crc;
  int bitrate_index;
};

const l2_case L2_CASES[] = {
    {44100, 2, 0, false, 0}, {44100, 2, 1, true, 0},  {44100, 1, 3, false, 0}, {44100, 2, 0, false, 4},
    {48000, 2, 2, true, 0},  {48000, 1, 3, false, 3}, {48000, 2, 1, false, 10},
    {32000, 2, 0, true, 0},  {32000, 1, 3, false, 0}, {32000, 2, 0, false, 4},
    {22050, 2, 1, true, 0},  {22050, 1, 3, false, 0}, {24000, 2, 0, false, 0},
    {24000, 1, 3, true, 8},  {16000, 2, 2, false, 0}, {16000, 1, 3, false, 0},
};

class JudgeLayer12 : public ::testing::TestWithParam<l2_case> {};

// Random valid Layer I and Layer II streams (every allocation table, joint-stereo bounds, CRC,
// MPEG-1 and MPEG-2 rates) decode to libmpg123's PCM within one LSB.
TEST_P(JudgeLayer12, MatchesLibmpg123) {
  const l2_case& c = GetParam();
  for (uint32_t seed = 1; seed <= 2; ++seed) {
    dt::l12_stream_shape shape;
    shape.rate = c.rate;
    shape.channels = c.channels;
    shape.mode = c.mode;
    shape.crc = c.crc;
    shape.bitrate_index = c.bitrate_index;
    shape.seed = seed * 104729 + static_cast<uint32_t>(c.rate + c.bitrate_index);
    for (int layer = 1; layer <= 2; ++layer) {
      auto bits = layer == 1 ? dt::build_layer1_stream(shape) : dt::build_layer2_stream(shape);
      auto ours = dt::decode_ours(bits);
      ASSERT_EQ(ours.channels, c.channels) << "layer " << layer;
      EXPECT_TRUE(ours.errors.empty()) << ours.errors[0];
      auto judge = bt::decode_mpg123(bits);
      ASSERT_EQ(judge.channels, c.channels) << "layer " << layer;
      EXPECT_EQ(judge.errors, 0) << "layer " << layer;
      long shift = 0;
      EXPECT_LE(dt::best_shift_diff(ours.pcm, judge.pcm, c.channels, &shift), 1)
          << "layer " << layer << " seed " << shape.seed << " ours " << ours.pcm.size() << " mpg123 "
          << judge.pcm.size();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, JudgeLayer12, ::testing::ValuesIn(L2_CASES),
                         [](const ::testing::TestParamInfo<l2_case>& info) {
                           const l2_case& c = info.param;
                           std::string s = std::to_string(c.rate) + (c.channels == 1 ? "_mono" : "_stereo");
                           s += "_mode" + std::to_string(c.mode) + "_br" + std::to_string(c.bitrate_index);
                           if (c.crc) s += "_crc";
                           return s;
                         });

}  // namespace

namespace {

// MPEG-2 and MPEG-2.5 intensity stereo (the right channel's intensity partitions and the k^n
// ratios): libmpg123 and libmad disagree with each other on some random streams, so wherever the
// two agree within one LSB our PCM must agree with them too.
TEST(JudgeLsfIntensity, AgreesWhereBothJudgesAgree) {
  int agreed = 0;
  for (int rate : {22050, 24000, 16000, 11025, 12000, 8000}) {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      dt::l3_stream_shape shape;
      shape.rate = rate;
      shape.channels = 2;
      shape.mode = 1;
      shape.intensity = true;
      shape.seed = seed * 7919 + static_cast<uint32_t>(rate);
      shape.frames = 12;
      shape.short_blocks = seed % 2 == 1;
      shape.mixed_blocks = false;
      auto bits = dt::build_layer3_stream(shape);
      auto ours = dt::decode_ours(bits);
      auto mpg = bt::decode_mpg123(bits);
      auto mad = bt::decode_mad(bits);
      ASSERT_EQ(ours.channels, 2);
      if (mpg.pcm.size() != mad.pcm.size() || dt::best_shift_diff(mpg.pcm, mad.pcm, 2) > 1) continue;
      ++agreed;
      EXPECT_LE(dt::best_shift_diff(ours.pcm, mpg.pcm, 2), 1) << rate << " seed " << seed;
    }
  }
  EXPECT_GE(agreed, 12);
  std::printf("MPEG-2 intensity stereo: the two judges agree on %d of 36 streams\n", agreed);
}

}  // namespace
