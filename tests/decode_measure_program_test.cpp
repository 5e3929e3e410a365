// Decode-to-measure through the program: --clipdetect and --replaygain-accurate decode the encoded
// frames again and store the peak they find in the encoder-info block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "util/bitstream_util.h"
#include "util/test_util.h"

namespace {

// The peak amplitude field of the encoder-info block (2^23 is full scale), or -1 without a tag.
long read_peak_field(const std::vector<uint8_t>& file) {
  for (size_t i = 0; i + 140 < file.size() && i < 4096; ++i) {
    if (file[i] == 'I' && file[i + 1] == 'n' && file[i + 2] == 'f' && file[i + 3] == 'o') {
      // Tag id, flags, frames, bytes, 100-byte table, quality: the encoder-info block starts 120
      // bytes after the tag id; the peak follows version (9), method (1) and lowpass (1).
      const size_t p = i + 120 + 11;
      return (static_cast<long>(file[p]) << 24) | (file[p + 1] << 16) | (file[p + 2] << 8) | file[p + 3];
    }
  }
  return -1;
}

struct measure_case {
  const char* name;
  const char* option;  // null: no measuring
  double amplitude;    // of a full-scale 997 Hz sine
};

class DecodeMeasureProgram : public ::testing::TestWithParam<measure_case> {};

// The stored peak is that of the decoded signal (libmpg123 judges it), 0 without measuring, and
// beyond full scale for a full-scale sine, which the unclipped measuring decode sees overshoot.
TEST_P(DecodeMeasureProgram, PeakOfTheDecodedFrames) {
  const measure_case& c = GetParam();
  zt::temp_dir dir;
  zt::write_file(dir.file("in.wav"), zt::make_wav16(zt::sine16(44100 * 2, 2, 44100, 997.0, c.amplitude), 2, 44100));
  std::vector<std::string> argv = {zt::program_path(), "127.0.0.1:5004", "--silent"};
  if (c.option) argv.push_back(c.option);
  argv.push_back(dir.file("in.wav"));
  argv.push_back(dir.file("out.mp3"));
  auto r = zt::run(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto mp3 = zt::read_file(dir.file("out.mp3"));
  const long field = read_peak_field(mp3);
  ASSERT_GE(field, 0) << "no Info tag";
  if (!c.option) {
    EXPECT_EQ(field, 0);
    return;
  }
  auto judge = bt::decode_mpg123(mp3);
  ASSERT_FALSE(judge.pcm.empty());
  int decoded_peak = 0;
  for (int16_t v : judge.pcm) decoded_peak = std::max(decoded_peak, std::abs(static_cast<int>(v)));
  const double peak = static_cast<double>(field) / 8388608.0 * 32767.0;
  if (decoded_peak < 32767) {
    EXPECT_NEAR(peak, decoded_peak, 0.01 * decoded_peak + 2) << "field " << field;
  } else {
    EXPECT_GT(field, 8388608L) << "a clipped decode measures beyond full scale";
  }
}

INSTANTIATE_TEST_SUITE_P(Options, DecodeMeasureProgram,
                         ::testing::Values(measure_case{"none", nullptr, 16000.0},
                                           measure_case{"clipdetect", "--clipdetect", 16000.0},
                                           measure_case{"clipdetect_full", "--clipdetect", 32767.0},
                                           measure_case{"replaygain_accurate", "--replaygain-accurate", 16000.0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
