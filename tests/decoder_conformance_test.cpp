// The decoder against the ISO compliance streams and their reference PCM, and against libmpg123.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "util/bitstream_util.h"
#include "util/decoder_util.h"
#include "util/test_util.h"

namespace {

struct stream_case {
  const char* path;
};

const stream_case CONFORMANCE[] = {
    {"ref-samples/layer1/l1-fl1"}, {"ref-samples/layer1/l1-fl2"}, {"ref-samples/layer1/l1-fl3"},
    {"ref-samples/layer1/l1-fl4"}, {"ref-samples/layer1/l1-fl5"}, {"ref-samples/layer1/l1-fl6"},
    {"ref-samples/layer1/l1-fl7"}, {"ref-samples/layer1/l1-fl8"},
    {"ref-samples/conformance/l2-fl10"}, {"ref-samples/conformance/l2-fl11"},
    {"ref-samples/conformance/l2-fl12"}, {"ref-samples/conformance/l2-fl13"},
    {"ref-samples/conformance/l3-compl"}, {"ref-samples/conformance/l3-he_32khz"},
    {"ref-samples/conformance/l3-he_44khz"}, {"ref-samples/conformance/l3-si"},
    {"ref-samples/conformance/l3-si_block"}, {"ref-samples/conformance/l3-sin1k0db"},
    {"ref-samples/conformance/M2L3_bitrate_16_all"}, {"ref-samples/conformance/M2L3_compl24"},
};

class Conformance : public ::testing::TestWithParam<stream_case> {};

// Every compliance stream decodes to its reference PCM within one LSB (16-bit) and within 1e-4 of
// full scale (float), over the samples the stream decodes to.
TEST_P(Conformance, MatchesReferencePcm) {
  std::string base = GetParam().path;
  auto bits = dt::shared_file(base + ".bit");
  auto ref = dt::shared_pcm(base + ".pcm");
  ASSERT_FALSE(bits.empty());
  auto ours = dt::decode_ours(bits);
  ASSERT_GT(ours.pcm.size(), ref.size() / 2) << base;
  size_t n = std::min(ours.pcm.size(), ref.size());
  EXPECT_LE(dt::max_diff(ours.pcm, ref, n), 1) << base;

  auto fl = dt::decode_ours(bits, 0, true);
  ASSERT_EQ(fl.pcm_float.size(), ours.pcm.size());
  double worst = 0;
  // The reference is clipped to 16 bits; the float output is not.
  for (size_t i = 0; i < n; ++i) {
    double v = std::clamp(static_cast<double>(fl.pcm_float[i]), -32768.0, 32767.0);
    worst = std::max(worst, std::fabs(v - ref[i]) / 32768.0);
  }
  EXPECT_LE(worst, 1e-4) << base;
}

// libmpg123 decodes the same streams to the same PCM within one LSB.
TEST_P(Conformance, MatchesLibmpg123) {
  std::string base = GetParam().path;
  auto bits = dt::shared_file(base + ".bit");
  auto ours = dt::decode_ours(bits);
  auto judge = bt::decode_mpg123(bits);
  ASSERT_FALSE(judge.pcm.empty()) << base;
  // libmpg123 conceals frames whose reservoir is missing and may stop before a truncated last frame,
  // so the outputs can be shifted by whole granules: compare at the best shift of up to 4 frames.
  ASSERT_GT(ours.channels, 0);
  long best_shift = 0;
  int best = dt::best_shift_diff(ours.pcm, judge.pcm, ours.channels, &best_shift);
  EXPECT_LE(best, 1) << base << " (ours " << ours.pcm.size() << ", mpg123 " << judge.pcm.size() << ", shift "
                     << best_shift << ")";
}

INSTANTIATE_TEST_SUITE_P(Streams, Conformance, ::testing::ValuesIn(CONFORMANCE),
                         [](const ::testing::TestParamInfo<stream_case>& info) {
                           std::string s = info.param.path;
                           s = s.substr(s.rfind('/') + 1);
                           for (char& c : s)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return s;
                         });

// The single-frame illegal and multichannel streams decode without a crash or a hang, and whole or
// byte by byte give the same result.
TEST(ConformanceIllegal, DecodeWithoutCrash) {
  for (const char* name : {"ILL2_dual", "ILL2_mono", "ILL2_wrongcrc", "ILL4_sync"}) {
    auto bits = dt::shared_file(std::string("ref-samples/conformance/") + name + ".bit");
    ASSERT_FALSE(bits.empty());
    auto whole = dt::decode_ours(bits);
    auto bytewise = dt::decode_ours(bits, 1);
    EXPECT_EQ(whole.pcm, bytewise.pcm) << name;
  }
}

// zekodec writes the decoded PCM as raw 16-bit or as WAV, and fails on input with no frame.
TEST(Zekodec, WritesRawAndWav) {
  zt::temp_dir tmp;
  std::string in = std::string(zt::shared_dir()) + "/ref-samples/conformance/l2-fl13.bit";
  auto r = zt::run({zt::tool_path("zekodec"), in, tmp.file("a.raw")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto raw = zt::read_file(tmp.file("a.raw"));
  auto ours = dt::decode_ours(dt::shared_file("ref-samples/conformance/l2-fl13.bit"));
  EXPECT_EQ(raw.size(), ours.pcm.size() * 2);
  r = zt::run({zt::tool_path("zekodec"), in, tmp.file("a.wav"), "--wav"});
  ASSERT_EQ(r.exit_code, 0);
  auto wav = zt::read_file(tmp.file("a.wav"));
  ASSERT_EQ(wav.size(), raw.size() + 44);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), wav.begin() + 44));
  // pcm_compare judges the raw output against the reference PCM.
  std::string ref = std::string(zt::shared_dir()) + "/ref-samples/conformance/l2-fl13.pcm";
  r = zt::run({zt::tool_path("pcm_compare"), tmp.file("a.raw"), ref});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("max_diff "), std::string::npos) << r.out;
  r = zt::run({zt::tool_path("pcm_compare"), tmp.file("a.raw"), ref, "--skip-a", "1"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  zt::write_file(tmp.file("junk.bin"), std::string(5000, 'x'));
  r = zt::run({zt::tool_path("zekodec"), tmp.file("junk.bin"), tmp.file("b.raw")});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_FALSE(r.err.empty());
}

}  // namespace
