// The program turns a WAV file into a constant-bitrate stream that independent readers accept: both
// decoders without errors and close to the input, mutagen with the chosen bitrate and the length.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "util/bitstream_util.h"
#include "util/pipeline_util.h"
#include "util/spine_util.h"
#include "util/test_util.h"

namespace {

// A two-second stereo WAV at 44100 Hz goes through the whole program at the default 128 kbps.
TEST(CbrProgram, WavBecomesAPlayableStream) {
  zt::temp_dir dir;
  const std::vector<int16_t> pcm = zt::music16(2 * 44100, 2, 44100);
  const std::string in = dir.file("in.wav");
  const std::string out = dir.file("out.mp3");
  zt::write_file(in, zt::make_wav16(pcm, 2, 44100));
  zt::udp_receiver receiver;
  ASSERT_GE(receiver.socket, 0);
  const auto r = zt::run({zt::program_path(), "127.0.0.1:" + std::to_string(receiver.port), in, out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<uint8_t> mp3 = zt::read_file(out);

  for (const bt::decoded& d : {bt::decode_mpg123(mp3), bt::decode_mad(mp3)}) {
    EXPECT_EQ(d.errors, 0);
    EXPECT_EQ(d.rate, 44100);
    EXPECT_EQ(d.channels, 2);
    EXPECT_GE(pl::fitted_snr_db(pcm, d.pcm, 2, 3000), 19.0);
  }

  if (!zt::have_command("/usr/bin/python3")) GTEST_SKIP() << "no python3 for mutagen";
  const auto m = zt::run({"/usr/bin/python3", "-c",
                          "import sys, mutagen.mp3\n"
                          "i = mutagen.mp3.MP3(sys.argv[1]).info\n"
                          "print(i.bitrate, round(i.length, 2), i.sample_rate, i.channels)\n",
                          out});
  ASSERT_EQ(m.exit_code, 0) << m.err;
  int bitrate = 0, rate = 0, channels = 0;
  double length = 0;
  ASSERT_EQ(std::sscanf(m.out.c_str(), "%d %lf %d %d", &bitrate, &length, &rate, &channels), 4) << m.out;
  // mutagen derives the bitrate from the tag's byte and frame counts, so padding makes it inexact.
  EXPECT_NEAR(bitrate, 128000, 100);
  EXPECT_EQ(rate, 44100);
  EXPECT_EQ(channels, 2);
  // The tag frame counts the audio frames: the input plus delay and padding, under 2.1 seconds.
  EXPECT_GE(length, 2.0);
  EXPECT_LE(length, 2.1);
}

}  // namespace
