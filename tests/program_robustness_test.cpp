// The whole program under hostile and unusual command lines and inputs: each row either ends with
// exit 0 and a stream that both decoders take without an error (and whose bytes all went out as RTP
// packets), or with a clear message and a non-zero exit. Under the sanitizer build a row also fails
// on any sanitizer report, since those end the program with a non-zero status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "encoder/encoder_init.h"
#include "encoder/encoder_params.h"
#include "encoder/gain_analysis.h"
#include "util/bitstream_util.h"
#include "util/spine_util.h"
#include "util/test_util.h"

namespace {

enum class input_kind {
  WAV,        // a short stereo 44.1 kHz music-like WAV file, named by IN
  CLIP_WAV,   // the same signal at three times full scale, clipped
  RAW,        // the same samples without a header
  STDIN_WAV,  // the WAV file on standard input (IN is "-")
  MPEG,       // a layer II compliance stream from the shared folder
  NONE,       // no file at all
};

struct robustness_case {
  const char* name;
  std::vector<std::string> args;  // IN and OUT stand for the input and output names
  input_kind input;
  int exit_code;
  const char* message;            // a fragment the error stream must hold ("" for none)
  const char* forbidden = "";     // a fragment the error stream must not hold
};

void PrintTo(const robustness_case& c, std::ostream* os) { *os << c.name; }

std::vector<int16_t> test_signal(double gain) {
  std::vector<int16_t> s = zt::music16(20000, 2, 44100, 7);
  for (int16_t& v : s) {
    const double x = std::fmax(-32768.0, std::fmin(32767.0, v * gain));
    v = static_cast<int16_t>(x);
  }
  return s;
}

std::vector<uint8_t> payload_bytes(const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<uint8_t> all;
  for (const auto& p : packets)
    if (p.size() >= 16) all.insert(all.end(), p.begin() + 16, p.end());
  return all;
}

const std::vector<robustness_case>& cases() {
  static const std::vector<robustness_case> table = {
      // Representative runs: file, pipe in and out, raw, MPEG input, a one-sample input.
      {"plain wav", {"IN", "OUT"}, input_kind::WAV, 0, ""},
      {"stdin to stdout", {"-", "-"}, input_kind::STDIN_WAV, 0, ""},
      {"raw with rate", {"-r", "-s", "22.05", "IN", "OUT"}, input_kind::RAW, 0, ""},
      {"layer II input", {"--mp2input", "IN", "OUT"}, input_kind::MPEG, 0, ""},
      {"clipping input, crc, no reservoir", {"-p", "--nores", "-b", "32", "IN", "OUT"}, input_kind::CLIP_WAV, 0, ""},
      // A scale so large that no global gain could quantize the spectrum: the frames used to be
      // written with impossible lengths after a reservoir "fatal error", yet the run ended with 0.
      {"huge scale", {"--scale", "1e30", "IN", "OUT"}, input_kind::CLIP_WAV, 0, "", "fatal error"},
      {"huge left scale", {"--scale-l", "-1e30", "IN", "OUT"}, input_kind::WAV, 0, "", "fatal error"},
      // A scale beyond the float range: infinite times zero samples gave NaN levels, and the loudness
      // histogram was indexed with the NaN converted to an integer (a wild read).
      {"infinite scale", {"--scale", "1e39", "IN", "OUT"}, input_kind::WAV, 0, "", "fatal error"},
      // A negative input rate made the resampler step backwards forever.
      {"negative -s", {"-s", "-44.1", "IN", "OUT"}, input_kind::WAV, 1, "-s sample rate must be 1 to 768 kHz, not -44.1"},
      {"zero -s on raw input", {"-r", "-s", "0", "IN", "OUT"}, input_kind::RAW, 1, "-s sample rate must be 1 to 768 kHz"},
      // The nearest-bitrate search subtracted from INT_MIN (signed overflow).
      {"bitrate below the int range", {"-b", "-2147483649", "IN", "OUT"}, input_kind::WAV, 0, ""},
      // The output was created, truncating the input, before the input was opened.
      {"input is output", {"IN", "IN"}, input_kind::WAV, 1, "Input file and Output file are the same. Abort."},
      // Plain usage errors.
      {"unknown option", {"--bogus", "IN", "OUT"}, input_kind::WAV, 1, "unrecognized option --bogus"},
      {"missing input", {"IN", "OUT"}, input_kind::NONE, 1, "Could not find"},
      {"long input name", {std::string(1100, 'a') + ".wav", "OUT"}, input_kind::NONE, 1, "file name too long"},
  };
  return table;
}

class ProgramRobustness : public testing::TestWithParam<robustness_case> {};

// Each row ends as its table says; a run that ends with 0 streamed every byte it wrote (the Info
// frame at the head aside) and both decoders read the stream without an error.
TEST_P(ProgramRobustness, EndsCleanlyOrWithClearMessage) {
  const robustness_case& c = GetParam();
  zt::temp_dir dir;
  std::string in = dir.file("in.wav");
  const std::string out = dir.file("out.mp3");
  std::string stdin_data;
  std::vector<uint8_t> input_bytes;
  switch (c.input) {
    case input_kind::WAV: input_bytes = zt::make_wav16(test_signal(1.0), 2, 44100); break;
    case input_kind::CLIP_WAV: input_bytes = zt::make_wav16(test_signal(3.0), 2, 44100); break;
    case input_kind::STDIN_WAV: input_bytes = zt::make_wav16(test_signal(1.0), 2, 44100); break;
    case input_kind::RAW: {
      const std::vector<int16_t> s = test_signal(1.0);
      input_bytes.resize(s.size() * 2);
      for (size_t i = 0; i < s.size(); ++i) {
        input_bytes[2 * i] = static_cast<uint8_t>(s[i] & 0xFF);
        input_bytes[2 * i + 1] = static_cast<uint8_t>((s[i] >> 8) & 0xFF);
      }
      in = dir.file("in.pcm");
      break;
    }
    case input_kind::MPEG:
      in = std::string(zt::shared_dir()) + "/ref-samples/conformance/l2-fl10.bit";
      if (!zt::file_exists(in)) GTEST_SKIP() << "no compliance streams";
      break;
    case input_kind::NONE: break;
  }
  if (c.input == input_kind::STDIN_WAV) {
    stdin_data.assign(input_bytes.begin(), input_bytes.end());
  } else if (!input_bytes.empty()) {
    zt::write_file(in, input_bytes);
  }

  zt::udp_receiver receiver;
  ASSERT_GE(receiver.socket, 0);
  zt::udp_collector collector(receiver);
  std::vector<std::string> argv = {zt::program_path(), "127.0.0.1:" + std::to_string(receiver.port)};
  for (const std::string& a : c.args) argv.push_back(a == "IN" ? in : a == "OUT" ? out : a);
  const zt::run_result r = zt::run(argv, stdin_data, 60);
  const auto packets = collector.stop();

  ASSERT_EQ(r.exit_code, c.exit_code) << r.err;
  if (c.message[0] != 0) {
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  if (c.forbidden[0] != 0) {
    EXPECT_EQ(r.err.find(c.forbidden), std::string::npos) << r.err;
  }
  if (c.input == input_kind::WAV && c.exit_code != 0) {
    EXPECT_EQ(zt::read_file(in), input_bytes) << "the input file was changed";
  }
  if (c.exit_code != 0) return;

  const bool to_stdout = c.args.back() == "-";
  const std::vector<uint8_t> stream = to_stdout ? std::vector<uint8_t>(r.out.begin(), r.out.end()) : zt::read_file(out);
  ASSERT_GT(stream.size(), 200u);
  const std::vector<uint8_t> sent = payload_bytes(packets);
  ASSERT_EQ(sent.size(), stream.size());
  // Only the Xing/Info frame (the first frame, at most 1441 bytes here) is rewritten in the file.
  const size_t head = std::min<size_t>(1441, sent.size());
  EXPECT_TRUE(std::equal(sent.begin() + head, sent.end(), stream.begin() + head));

  const bt::decoded mad = bt::decode_mad(stream);
  EXPECT_EQ(mad.errors, 0);
  EXPECT_GT(mad.frames, 5);
  const bt::decoded mpg = bt::decode_mpg123(stream);
  EXPECT_EQ(mpg.errors, 0);
  EXPECT_GT(mpg.frames, 5);
}

INSTANTIATE_TEST_SUITE_P(Table, ProgramRobustness, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<robustness_case>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// The loudness histogram takes levels that are not finite numbers (NaN, infinity) into its end
// bins instead of indexing with them.
TEST(RobustnessUnits, LoudnessAnalysisTakesNonFiniteSamples) {
  gain_analyzer a{};
  ASSERT_EQ(gain_init(&a, 44100), 1);
  std::vector<float> nan_samples(44100, std::numeric_limits<float>::quiet_NaN());
  std::vector<float> inf_samples(44100, std::numeric_limits<float>::infinity());
  EXPECT_EQ(gain_analyze(&a, nan_samples.data(), nan_samples.data(), 44100, 2), 1);
  EXPECT_EQ(gain_analyze(&a, inf_samples.data(), inf_samples.data(), 44100, 1), 1);
  (void)gain_track_result(&a);
}

// The nearest-bitrate search copes with requests at the ends of the int range, and initialization
// refuses an input rate that is not a positive number of Hz.
TEST(RobustnessUnits, ExtremeBitrateAndRateRequests) {
  EXPECT_EQ(nearest_bitrate(INT_MIN, 1, 44100), 32);
  EXPECT_EQ(nearest_bitrate(INT_MAX, 1, 44100), 320);
  for (int rate : {0, -44100}) {
    encoder_params* p = encoder_create();
    ASSERT_NE(p, nullptr);
    set_input_rate_hz(p, rate);
    EXPECT_EQ(encoder_init_params(p), -1) << rate;
    encoder_close(p);
  }
}

// A port beyond 65535 in the selector ("127.0.0.1:65536") is refused like any other malformed
// selector instead of being replaced by the default port.
TEST(ProgramRobustnessRouted, PortBeyondRangeIsRefused) {
  zt::temp_dir dir;
  const std::string in = dir.file("in.wav");
  zt::write_file(in, zt::make_wav16(test_signal(1.0), 2, 44100));
  const zt::run_result r = zt::run({zt::program_path(), "127.0.0.1:65536", in, dir.file("out.mp3")}, "", 60);
  EXPECT_EQ(r.exit_code, 255) << r.err;
  EXPECT_NE(r.err.find("Illegal destination selector"), std::string::npos) << r.err;
}

// --quiet prints no messages at all and --silent none but errors: a clean run of either leaves
// standard error empty (no banner, no filter note, no level meter).
TEST(ProgramRobustnessRouted, QuietRunPrintsNothing) {
  zt::temp_dir dir;
  const std::string in = dir.file("in.wav");
  zt::write_file(in, zt::make_wav16(test_signal(1.0), 2, 44100));
  zt::udp_receiver receiver;
  for (const char* option : {"--quiet", "--silent"}) {
    const zt::run_result r = zt::run({zt::program_path(), "127.0.0.1:" + std::to_string(receiver.port), option, in,
                                      dir.file("out.mp3")}, "", 60);
    EXPECT_EQ(r.exit_code, 0) << option;
    EXPECT_EQ(r.err, "") << option;
  }
}

// Started with standard output closed and "-" as the output, the run is refused: the RTP socket
// must not take descriptor 1 and carry the "file" writes as raw datagrams without an RTP header.
TEST(ProgramRobustnessRouted, ClosedStandardOutputIsNotTheSocket) {
  zt::temp_dir dir;
  const std::string in = dir.file("in.wav");
  zt::write_file(in, zt::make_wav16(test_signal(1.0), 2, 44100));
  zt::udp_receiver receiver;
  ASSERT_GE(receiver.socket, 0);
  zt::udp_collector collector(receiver);
  const zt::shell_result r = zt::run_shell("{ " + std::string(zt::program_path()) + " 127.0.0.1:" +
                                           std::to_string(receiver.port) + " " + in + " - >&- 2>/dev/null; }");
  const auto packets = collector.stop();
  for (const auto& p : packets) {
    ASSERT_GE(p.size(), 2u);
    EXPECT_TRUE(p[0] == 0x80 && p[1] == 0x0E) << "a datagram without the RTP header";
  }
  EXPECT_NE(r.exit_code, 0);
}

// A help or version screen that cannot be written (standard output on a full device) ends with a
// message and exit 1 instead of 0.
TEST(ProgramRobustnessScreens, UnwritableScreenFails) {
  if (!zt::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (const char* screen : {"--version", "--longhelp"}) {
    const zt::shell_result r =
        zt::run_shell("{ " + std::string(zt::program_path()) + " 127.0.0.1 " + screen + " > /dev/full; }");
    EXPECT_EQ(r.exit_code, 1) << screen << ": " << r.output;
    EXPECT_NE(r.output.find("could not write to standard output"), std::string::npos) << r.output;
  }
}

// FIXME(mpeg_input): an MPEG input option that matches no real frame of the file (--mp1input on a
// layer III stream) finds one false header, decodes that single bogus frame and ends with 0 and a
// stream of one frame of noise; a run whose input turns out not to be what the option claimed should
// say so and end with a non-zero code.
TEST(ProgramRobustnessRouted, DISABLED_MpegInputWithoutAnyFrameFails) {
  const std::string layer3 = std::string(zt::shared_dir()) + "/ref-samples/conformance/l3-compl.bit";
  if (!zt::file_exists(layer3)) GTEST_SKIP() << "no compliance streams";
  zt::temp_dir dir;
  const zt::run_result r = zt::run({zt::program_path(), "127.0.0.1:9", "--mp1input", layer3, dir.file("out.mp3")}, "", 60);
  EXPECT_NE(r.exit_code, 0) << r.err;
}

// A first packet larger than a UDP datagram can be (a 128000-byte ID3v2 padding travels with the
// first encode call) cannot be streamed; the run goes on, but says so instead of losing it silently.
TEST(ProgramRobustnessRouted, OversizedFirstPacketIsNotLostSilently) {
  zt::temp_dir dir;
  const std::string in = dir.file("in.wav");
  const std::string out = dir.file("out.mp3");
  zt::write_file(in, zt::make_wav16(test_signal(1.0), 2, 44100));
  zt::udp_receiver receiver;
  ASSERT_GE(receiver.socket, 0);
  zt::udp_collector collector(receiver);
  const zt::run_result r = zt::run({zt::program_path(), "127.0.0.1:" + std::to_string(receiver.port),
                                    "--pad-id3v2-size", "128000", in, out}, "", 60);
  const auto packets = collector.stop();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const bool all_sent = payload_bytes(packets).size() == zt::read_file(out).size();
  const bool reported = r.err.find("RTP") != std::string::npos || r.err.find("packet") != std::string::npos;
  EXPECT_TRUE(all_sent || reported) << r.err;
}

}  // namespace
