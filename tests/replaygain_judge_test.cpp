// The track gain that the encoder stores in its encoder-info block agrees with an independent
// ReplayGain analyser (mp3gain) run over the finished file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "util/test_util.h"

namespace {

// Reads the radio (track) gain in dB from the encoder-info block that follows the Xing/Info tag.
bool read_track_gain(const std::vector<uint8_t>& file, double* gain_db) {
  for (size_t i = 0; i + 140 < file.size() && i < 4096; ++i) {
    if (file[i] == 'I' && file[i + 1] == 'n' && file[i + 2] == 'f' && file[i + 3] == 'o') {
      // Tag id, flags, frames, bytes, 100-byte table, quality: the encoder-info block starts 120
      // bytes after the tag id; the radio gain field follows version (9), method (1), lowpass (1) and
      // peak (4).
      const size_t p = i + 120 + 15;
      const unsigned field = (file[p] << 8) | file[p + 1];
      if ((field >> 13) != 1) return false;  // not a radio (track) gain
      const int tenths = static_cast<int>(field & 0x1ff);
      *gain_db = ((field >> 9) & 1 ? -tenths : tenths) / 10.0;
      return true;
    }
  }
  return false;
}

// mp3gain's "dB gain" column for the file (it analyses the decoded audio; -s s leaves the file alone).
bool mp3gain_db(const std::string& path, double* gain_db) {
  zt::run_result r = zt::run({"mp3gain", "-s", "s", "-o", "-q", path});
  if (r.exit_code != 0) return false;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(path, 0) != 0) continue;
    std::istringstream fields(line.substr(path.size()));
    int mp3_gain_steps = 0;
    fields >> mp3_gain_steps >> *gain_db;
    return !fields.fail();
  }
  return false;
}

struct gain_case {
  const char* name;
  double amplitude;  // scale of the music-like test signal
  const char* option;
};

class ReplayGainJudge : public ::testing::TestWithParam<gain_case> {};

// The radio gain in our encoder-info block is within 0.2 dB of what mp3gain measures on the file.
TEST_P(ReplayGainJudge, TrackGainAgreesWithMp3gain) {
  if (!zt::have_command("mp3gain")) GTEST_SKIP() << "mp3gain is not installed";
  const gain_case& c = GetParam();
  zt::temp_dir dir;
  std::vector<int16_t> pcm = zt::music16(44100 * 8, 2, 44100, 7);
  for (int16_t& s : pcm) s = static_cast<int16_t>(s * c.amplitude);
  zt::write_file(dir.file("in.wav"), zt::make_wav16(pcm, 2, 44100));
  zt::run_result enc = zt::run({zt::program_path(), "127.0.0.1:5004", c.option, "--quiet",
                                dir.file("in.wav"), dir.file("out.mp3")});
  ASSERT_EQ(enc.exit_code, 0) << enc.err;

  double ours = 0.0, theirs = 0.0;
  ASSERT_TRUE(read_track_gain(zt::read_file(dir.file("out.mp3")), &ours));
  ASSERT_TRUE(mp3gain_db(dir.file("out.mp3"), &theirs));
  EXPECT_NEAR(ours, theirs, 0.2) << "ours " << ours << " dB, mp3gain " << theirs << " dB";
}

INSTANTIATE_TEST_SUITE_P(Signals, ReplayGainJudge,
                         ::testing::Values(gain_case{"fast_full", 1.0, "--replaygain-fast"},
                                           gain_case{"fast_quiet", 0.25, "--replaygain-fast"},
                                           gain_case{"accurate_full", 1.0, "--replaygain-accurate"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
