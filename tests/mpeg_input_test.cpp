// MPEG audio input through the reader: tag skipping, header acceptance and layer narrowing, the
// first-frame search, the expected-count estimate, format changes and the trimming of MPEG input.
#include <gtest/gtest.h>

#include "encoder/encoder_params.h"
#include "frontend/audio_reader.h"
#include "frontend/mpeg_input.h"
#include "util/decoder_util.h"
#include "util/test_util.h"

namespace {

const char* L2_STEREO = "ref-samples/conformance/l2-fl10.bit";  // 32000 Hz stereo, 192 kbps, CRC
const char* L2_MONO = "ref-samples/conformance/l2-fl13.bit";    // 32000 Hz mono, 32 kbps
const char* L3_MONO = "ref-samples/conformance/l3-si.bit";      // 44100 Hz mono

struct reader {
  encoder_params params{};
  sample_source source;
  std::string log;
  reader() { encoder_set_defaults(&params); }
  ~reader() {
    input_close(&source);
    encoder_close(&params);
  }
  int open(const std::string& path, int type) {
    input_options options;
    options.input_type = type;
    int r = 0;
    log += dt::capture_stderr([&] { r = input_open(&source, &params, &options, path.c_str()); });
    return r;
  }
  // Reads everything; returns the samples per channel delivered, or the negative read result.
  long read_all(std::vector<int32_t>* left = nullptr) {
    int32_t pcm[2][INPUT_FRAME_SAMPLES];
    long total = 0;
    int n = 0;
    log += dt::capture_stderr([&] {
      while ((n = input_read_frame(&source, &params, pcm)) > 0) {
        total += n;
        if (left) left->insert(left->end(), pcm[0], pcm[0] + n);
      }
    });
    return n < 0 ? n : total;
  }
};

std::string write_temp(const zt::temp_dir& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  std::string path = dir.file(name);
  zt::write_file(path, bytes);
  return path;
}

std::vector<uint8_t> id3v2_tag(uint32_t body) {
  std::vector<uint8_t> t = {'I', 'D', '3', 3, 0, 0};
  t.push_back(static_cast<uint8_t>((body >> 21) & 0x7f));
  t.push_back(static_cast<uint8_t>((body >> 14) & 0x7f));
  t.push_back(static_cast<uint8_t>((body >> 7) & 0x7f));
  t.push_back(static_cast<uint8_t>(body & 0x7f));
  t.insert(t.end(), body, 0xff);  // sync-like bytes that must not be taken for a frame
  return t;
}

// Header acceptance: sync, version, layer against the input kind, bitrate, rate, emphasis and the
// Layer II combinations the standard forbids; the kind narrows to the first candidate's layer.
TEST(MpegInput, HeaderAcceptance) {
  struct row {
    int kind;
    unsigned char b[4];
    int accepted;
    int kind_after;
  } rows[] = {
      {INPUT_MPEG_ANY, {0xff, 0xfb, 0x90, 0x44}, 1, INPUT_MP3},
      {INPUT_MPEG_ANY, {0xff, 0xfd, 0xa8, 0x00}, 1, INPUT_MP2},
      {INPUT_MPEG_ANY, {0xff, 0xff, 0x18, 0xc4}, 1, INPUT_MP1},
      {INPUT_MP3, {0xff, 0xfd, 0xa8, 0x00}, 0, INPUT_MP3},      // layer II refused for --mp3input
      {INPUT_MPEG_ANY, {0xff, 0xeb, 0x90, 0x44}, 0, INPUT_MPEG_ANY},  // reserved version
      {INPUT_MPEG_ANY, {0xff, 0xf9, 0x90, 0x44}, 0, INPUT_MPEG_ANY},  // layer bits 00
      {INPUT_MPEG_ANY, {0xff, 0xfb, 0xf0, 0x44}, 0, INPUT_MP3},  // bitrate index 15
      {INPUT_MPEG_ANY, {0xff, 0xfb, 0x9c, 0x44}, 0, INPUT_MP3},  // rate bits 11
      {INPUT_MPEG_ANY, {0xff, 0xfb, 0x90, 0x46}, 0, INPUT_MP3},  // emphasis 10
      {INPUT_MPEG_ANY, {0xff, 0xfd, 0x18, 0x00}, 0, INPUT_MP2},  // 32 kbps stereo layer II
      {INPUT_MPEG_ANY, {0xff, 0xfd, 0x18, 0xc0}, 1, INPUT_MP2},  // 32 kbps mono layer II
      {INPUT_MPEG_ANY, {0xff, 0xfd, 0xb8, 0xc0}, 0, INPUT_MP2},  // 224 kbps mono layer II
      {INPUT_MPEG_ANY, {0xff, 0xf5, 0x18, 0x00}, 1, INPUT_MP2},  // MPEG-2 layer II: no such limit
      {INPUT_MPEG_ANY, {0xfe, 0xfb, 0x90, 0x44}, 0, INPUT_MPEG_ANY},
  };
  for (const auto& r : rows) {
    sample_source s;
    s.options.input_type = r.kind;
    EXPECT_EQ(mpeg_header_acceptable(&s, r.b), r.accepted) << std::hex << int(r.b[1]) << " " << int(r.b[2]);
    EXPECT_EQ(s.options.input_type, r.kind_after) << std::hex << int(r.b[1]) << " " << int(r.b[2]);
  }
}

// A Layer II file read as "any MPEG" narrows to layer II, hands over channels and rate, and
// delivers the decoded samples less the 241-sample decoder delay.
TEST(MpegInput, LayerTwoThroughTheReader) {
  auto bits = dt::shared_file(L2_STEREO);
  auto decoded = dt::decode_ours(bits);
  long per_channel = static_cast<long>(decoded.pcm.size() / 2);
  zt::temp_dir dir;
  reader r;
  ASSERT_EQ(r.open(write_temp(dir, "a.mp3", bits), INPUT_MPEG_ANY), 1) << r.log;
  EXPECT_EQ(r.source.options.input_type, INPUT_MP2);
  EXPECT_EQ(get_input_channels(&r.params), 2);
  EXPECT_EQ(get_input_rate_hz(&r.params), 32000);
  std::vector<int32_t> left;
  EXPECT_EQ(r.read_all(&left), per_channel - 241);
  ASSERT_GT(left.size(), 2000u);
  for (size_t i = 0; i < 2000; ++i) ASSERT_EQ(left[i], decoded.pcm[2 * (i + 241)] * 65536) << i;
  // Without a Xing/Info frame the count is estimated from the size: rate x size x 8 / bitrate.
  EXPECT_EQ(r.source.mpeg_total_samples, static_cast<uint32_t>(32000.0 * (bits.size() * 8.0 / 192000.0)));
}

// Two ID3v2 tags and an "AiD" header before the first frame are skipped; the same stream with
// --mp3input never synchronizes and fails with the header message.
TEST(MpegInput, SkipsTagsAndRefusesOtherLayers) {
  auto bits = dt::shared_file(L2_MONO);
  auto plain = dt::decode_ours(bits);
  std::vector<uint8_t> tagged = id3v2_tag(300);
  auto second = id3v2_tag(20);
  tagged.insert(tagged.end(), second.begin(), second.end());
  std::vector<uint8_t> aid = {'A', 'i', 'D', 1, 16, 0};
  aid.insert(aid.end(), 10, 0xff);
  tagged.insert(tagged.end(), aid.begin(), aid.end());
  tagged.insert(tagged.end(), bits.begin(), bits.end());
  zt::temp_dir dir;
  std::string path = write_temp(dir, "t.mp2", tagged);
  {
    reader r;
    ASSERT_EQ(r.open(path, INPUT_MPEG_ANY), 1) << r.log;
    EXPECT_NE(r.log.find("Album ID found.  length=16 \n"), std::string::npos) << r.log;
    EXPECT_EQ(r.read_all(), static_cast<long>(plain.pcm.size()) - 241);
  }
  {
    reader r;
    EXPECT_EQ(r.open(path, INPUT_MP3), -1);
    EXPECT_NE(r.log.find("Error reading headers in mp3 input file " + path + ".\n"), std::string::npos) << r.log;
  }
  {
    reader r;
    EXPECT_EQ(r.open(dir.file("missing.mp3"), INPUT_MPEG_ANY), -1);
    EXPECT_NE(r.log.find("Could not find \""), std::string::npos) << r.log;
  }
}

// A free-format stream is announced and accepted although its bitrate index is 0.
TEST(MpegInput, FreeFormatIsAccepted) {
  auto bits = dt::shared_file(L2_STEREO);
  for (size_t at = 0; at + 4 <= bits.size(); at += 864) bits[at + 2] &= 0x0f;
  zt::temp_dir dir;
  reader r;
  ASSERT_EQ(r.open(write_temp(dir, "f.mp2", bits), INPUT_MPEG_ANY), 1) << r.log;
  EXPECT_NE(r.log.find("Input file is freeformat.\n"), std::string::npos);
  EXPECT_GT(r.read_all(), 40000);
}

// A Layer III file whose Info frame gives delay 576 and padding 1000 drops the first 1105 and the
// last 471 decoded samples; the frame count of the Info frame gives the expected length.
TEST(MpegInput, LayerThreeTrimmingFromInfoFrame) {
  auto bits = dt::shared_file(L3_MONO);
  auto decoded = dt::decode_ours(bits);
  ASSERT_EQ(decoded.channels, 1);
  long per_channel = static_cast<long>(decoded.pcm.size());
  auto tagged = dt::info_frame(bits.data(), static_cast<uint32_t>(decoded.frames), 576, 1000);
  tagged.insert(tagged.end(), bits.begin(), bits.end());
  zt::temp_dir dir;
  reader r;
  ASSERT_EQ(r.open(write_temp(dir, "i.mp3", tagged), INPUT_MPEG_ANY), 1) << r.log;
  EXPECT_EQ(r.source.options.input_type, INPUT_MP3);
  EXPECT_EQ(r.source.mpeg_total_samples, static_cast<uint32_t>(decoded.frames * 1152));
  std::vector<int32_t> left;
  EXPECT_EQ(r.read_all(&left), per_channel - 1105 - 471);
  ASSERT_GT(left.size(), 100u);
  EXPECT_EQ(left[0], decoded.pcm[1105] * 65536);
  // Without the Info frame: 529 samples dropped at the start, none at the end.
  reader plain;
  ASSERT_EQ(plain.open(write_temp(dir, "p.mp3", bits), INPUT_MPEG_ANY), 1);
  EXPECT_EQ(plain.read_all(), per_channel - 529);
}

// A stream that switches from stereo to mono, or from 32000 to 44100 Hz, ends at the switch with
// the channel or the sample-rate message.
TEST(MpegInput, ChannelChangeEndsTheInput) {
  struct change { const char* second; const char* message; };
  const change cases[] = {
      {L2_MONO, "Error: number of channels has changed in MP3 file - not supported\n"},
      {"ref-samples/conformance/l2-fl11.bit", "Error: sample frequency has changed in MP3 file - not supported\n"}};
  for (const change& c : cases) {
    auto both = dt::shared_file(L2_STEREO);
    auto second = dt::shared_file(c.second);
    both.insert(both.end(), second.begin(), second.end());
    zt::temp_dir dir;
    reader r;
    ASSERT_EQ(r.open(write_temp(dir, "c.mp2", both), INPUT_MPEG_ANY), 1);
    EXPECT_LT(r.read_all(), 0);
    EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
  }
}

}  // namespace

namespace {

// The audio length an encoded file announces: frames x 1152 less the encoder delay and padding of
// its Info frame (-1 when the file has none).
long announced_length(const std::vector<uint8_t>& mp3) {
  auto d = dt::decode_ours(mp3);
  if (d.info.total_frames <= 0 || d.delay < 0 || d.padding < 0 || d.pcm.empty()) return -1;
  return static_cast<long>(d.info.total_frames) * d.info.frame_samples - d.delay - d.padding;
}

// Through the program, a Layer III file and a Layer II file re-encoded keep their audio length
// exactly: the decoder delay and the first file's delay and padding are dropped.
TEST(MpegInputProgram, ReencodingKeepsLength) {
  zt::temp_dir dir;
  const int frames = 44100 * 2 + 123;
  zt::write_file(dir.file("in.wav"), zt::make_wav16(zt::music16(frames, 2, 44100), 2, 44100));
  auto r = zt::run({zt::program_path(), "127.0.0.1:5004", "--silent", dir.file("in.wav"), dir.file("a.mp3")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto a = zt::read_file(dir.file("a.mp3"));
  long a_length = announced_length(a);
  ASSERT_EQ(a_length, frames);
  r = zt::run({zt::program_path(), "127.0.0.1:5004", "--silent", dir.file("a.mp3"), dir.file("b.mp3")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(announced_length(zt::read_file(dir.file("b.mp3"))), frames);

  // Layer II: what the decoder yields less its 241-sample delay.
  std::string l2 = std::string(zt::shared_dir()) + "/" + L2_STEREO;
  long l2_length = static_cast<long>(dt::decode_ours(dt::shared_file(L2_STEREO)).pcm.size() / 2) - 241;
  zt::write_file(dir.file("c.mp2"), dt::shared_file(L2_STEREO));
  r = zt::run({zt::program_path(), "127.0.0.1:5004", "--silent", dir.file("c.mp2"), dir.file("c.mp3")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(announced_length(zt::read_file(dir.file("c.mp3"))), l2_length);
}

}  // namespace

namespace {

// Through the program, a stream that switches from stereo to mono ends at the switch with the
// channel message.
TEST(MpegInputProgram, ChannelSwitchEndsWithMessage) {
  zt::temp_dir dir;
  auto both = dt::shared_file(L2_STEREO);
  auto mono = dt::shared_file(L2_MONO);
  both.insert(both.end(), mono.begin(), mono.end());
  zt::write_file(dir.file("c.mp2"), both);
  auto r = zt::run({zt::program_path(), "127.0.0.1:5004", dir.file("c.mp2"), dir.file("c.mp3")});
  EXPECT_NE(r.err.find("Error: number of channels has changed in MP3 file - not supported\n"), std::string::npos);
  // The stereo part was encoded.
  EXPECT_GT(zt::read_file(dir.file("c.mp3")).size(), 10000u);
}

}  // namespace

#include <fcntl.h>
#include <unistd.h>

namespace {

// From standard input a stream without a Xing/Info frame keeps an unknown expected count, and is
// read to its end all the same.
TEST(MpegInput, StandardInputHasNoEstimate) {
  auto bits = dt::shared_file(L2_MONO);
  auto decoded = dt::decode_ours(bits);
  zt::temp_dir dir;
  std::string path = write_temp(dir, "s.mp2", bits);
  int saved = dup(0);
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  dup2(fd, 0);
  close(fd);
  clearerr(stdin);
  {
    reader r;
    ASSERT_EQ(r.open("-", INPUT_MPEG_ANY), 1) << r.log;
    EXPECT_EQ(r.source.mpeg_total_samples, SAMPLES_UNKNOWN);
    EXPECT_EQ(get_expected_samples(&r.params), SAMPLES_UNKNOWN);
    EXPECT_EQ(r.read_all(), static_cast<long>(decoded.pcm.size()) - 241);
  }
  dup2(saved, 0);
  close(saved);
  clearerr(stdin);
}

}  // namespace
