// Streams made by our own encoder decode to the same PCM with our decoder as with libmpg123, at all
// nine sample rates, mono and stereo, with and without CRC, and in free format.
#include <gtest/gtest.h>

#include "util/bitstream_util.h"
#include "util/decoder_util.h"
#include "util/test_util.h"

namespace {

// Runs the encoder program on a generated WAV once per table row and decodes the resulting MP3
// with both decoders. Each row supplies the rate, the channel count and up to three command-line
// words, with null marking an unused slot. The test body turns a row into an argument list, and
// the name generator turns the same row into the test's name.
struct encode_case {
  int rate, channels;
  const char* options[3];
};

// An option and its value take separate slots, so "--freeformat", "-b", "200" fills a row.
const encode_case CASES[] = {
    {44100, 2, {"-b", "128", nullptr}},  {44100, 1, {"-p", nullptr, nullptr}},
    {48000, 2, {"-p", nullptr, nullptr}}, {48000, 1, {"-b", "64", nullptr}},
    {32000, 2, {"--freeformat", "-b", "200"}}, {32000, 1, {nullptr, nullptr, nullptr}},
    {22050, 2, {"-p", nullptr, nullptr}}, {22050, 1, {nullptr, nullptr, nullptr}},
    {24000, 2, {"--freeformat", "-b", "100"}}, {24000, 1, {"-p", nullptr, nullptr}},
    {16000, 2, {nullptr, nullptr, nullptr}}, {16000, 1, {"-p", nullptr, nullptr}},
    {11025, 2, {"-p", nullptr, nullptr}}, {11025, 1, {nullptr, nullptr, nullptr}},
    {12000, 2, {nullptr, nullptr, nullptr}}, {12000, 1, {"--freeformat", "-b", "40"}},
    {8000, 2, {"-p", nullptr, nullptr}}, {8000, 1, {nullptr, nullptr, nullptr}},
};

class Encoded : public ::testing::TestWithParam<encode_case> {};

// Our decoder and libmpg123 agree within one LSB on what the program encoded.
TEST_P(Encoded, MatchesLibmpg123) {
  const encode_case& c = GetParam();
  zt::temp_dir dir;
  zt::write_file(dir.file("in.wav"), zt::make_wav16(zt::music16(c.rate / 2, c.channels, c.rate, 3), c.channels, c.rate));
  std::vector<std::string> argv = {zt::program_path(), "127.0.0.1:5004", "--silent"};
  // Null slots must be skipped, since a std::string cannot be built from a null pointer.
  for (const char* o : c.options)
    if (o) argv.push_back(o);
  argv.push_back(dir.file("in.wav"));
  argv.push_back(dir.file("out.mp3"));
  auto r = zt::run(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto mp3 = zt::read_file(dir.file("out.mp3"));
  auto ours = dt::decode_ours(mp3);
  ASSERT_FALSE(ours.pcm.empty());
  EXPECT_EQ(ours.channels, c.channels);
  EXPECT_EQ(ours.rate, c.rate);
  auto judge = bt::decode_mpg123(mp3);
  // Fatal, because the comparison below uses one channel count for both outputs.
  ASSERT_EQ(judge.channels, c.channels);
  long shift = 0;
  EXPECT_LE(dt::best_shift_diff(ours.pcm, judge.pcm, c.channels, &shift), 1)
      << "ours " << ours.pcm.size() << " mpg123 " << judge.pcm.size() << " shift " << shift;
  // Feeding the file one byte per call must give exactly the samples of the whole-file decode,
  // with no tolerance.
  EXPECT_EQ(dt::decode_ours(mp3, 1).pcm, ours.pcm);
}

INSTANTIATE_TEST_SUITE_P(Rates, Encoded, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<encode_case>& info) {
                           // Test names must be unique within the suite. The bitrate is left out,
                           // so rows differing only in "-b" would collide; {32000, 2,
                           // "--freeformat", "-b", "200"} becomes "32000_stereo_free".
                           std::string s = std::to_string(info.param.rate) + (info.param.channels == 1 ? "_mono" : "_stereo");
                           for (const char* o : info.param.options) {
                             if (!o) continue;
                             // Copying to std::string makes the comparisons below test the text,
                             // not the pointers.
                             std::string t = o;
                             if (t == "-p") s += "_crc";
                             if (t == "--freeformat") s += "_free";
                           }
                           return s;
                         });

}  // namespace
