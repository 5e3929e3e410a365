/*
 * Builds WAV, AIFF, raw and MPEG files in memory, writes them to temporary files, FIFOs or pipes,
 * and checks what the input reader makes of them. Most tests go through open_and_read, which opens
 * a file, collects its samples and captures the messages. Expected samples come either from
 * literal bytes in the format table or from a ramp that ramp16 writes and ramp16_channel predicts,
 * so these two must change together. Headers that end the process are tested in child processes,
 * and two tests run separate programs to see their exit codes and output.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "encoder/encoder_params.h"
#include "frontend/audio_reader.h"
#include "frontend/file_util.h"
#include "frontend/pcm_reader.h"
#include "util/input_util.h"
#include "util/test_util.h"

namespace {

using bytes = std::vector<uint8_t>;

// What one pass over an input produced. If opening fails, only result and err are filled and the
// rest keep their defaults.
struct opened {
  int result = 0;
  int channels = 0;
  int rate = 0;
  int64_t expected = 0;  // -1 = unknown
  std::vector<int32_t> left, right;
  // 0 means the end of the input, a negative value a read error.
  int last_read = 0;     // the result that ended reading
  std::string err;
};

// Opens `path` the way the driver does (options in, 1152-sample blocks out) and reads it to the end.
opened open_and_read(const std::string& path, input_options opt, int channels = 2, int rate = 0) {
  opened o;
  encoder_params* p = encoder_create();
  set_input_channels(p, channels);
  // Zero leaves the rate of the fresh encoder handle as it is.
  if (rate) set_input_rate_hz(p, rate);
  // A type chosen by the test wins; the name is consulted only when none was given.
  if (opt.input_type == INPUT_UNKNOWN) opt.input_type = input_type_from_extension(path.c_str());
  sample_source src;
  // Capturing begins before the open and ends after the last read, so err holds messages from both
  // stages.
  testing::internal::CaptureStderr();
  o.result = input_open(&src, p, &opt, path.c_str());
  if (o.result > 0) {
    o.channels = get_input_channels(p);
    o.rate = get_input_rate_hz(p);
    // The unknown marker becomes -1 in a signed 64-bit field, so tables can state it plainly and
    // large counts stay positive.
    uint32_t e = get_expected_samples(p);
    o.expected = e == SAMPLES_UNKNOWN ? -1 : int64_t(e);
    static int32_t pcm[2][INPUT_FRAME_SAMPLES];
    int n;
    // Both 0 and negative results end the loop; n keeps the one that did, and the tests use it to
    // tell a normal end from a failure.
    while ((n = input_read_frame(&src, p, pcm)) > 0) {
      EXPECT_LE(n, INPUT_FRAME_SAMPLES);
      o.left.insert(o.left.end(), pcm[0], pcm[0] + n);
      o.right.insert(o.right.end(), pcm[1], pcm[1] + n);
    }
    o.last_read = n;
    input_close(&src);
  }
  o.err = testing::internal::GetCapturedStderr();
  encoder_close(p);
  return o;
}

// Masking wraps negative values into two's complement: -100 becomes 0xFF9C and is stored as 9C FF.
bytes le16(std::initializer_list<int> v) {
  bytes b;
  for (int x : v) zt::put_u16le(b, uint32_t(x) & 0xFFFF);
  return b;
}

bytes float_bytes(std::initializer_list<float> v) {
  bytes b;
  for (float x : v) {
    uint32_t u;
    // memcpy takes over the bit pattern of the float; a conversion would store its rounded value
    // instead.
    std::memcpy(&u, &x, 4);
    zt::put_u32le(b, u);
  }
  return b;
}

// Interleaved samples rise by 7 from -3000, so neighbours differ and a lost, repeated or exchanged
// sample shows up. Long ramps wrap at 16 bits: sample 5110 is 35770 - 3000 = 32770, stored as
// -32766.
bytes ramp16(int frames, int channels) {
  bytes b;
  for (int i = 0; i < frames * channels; ++i) zt::put_u16le(b, uint32_t(i * 7 - 3000) & 0xFFFF);
  return b;
}

// Predicts one channel of ramp16 after widening to 32 bits. Frame 1, channel 1 of a stereo ramp is
// sample 3, so 21 - 3000 = -2979 in the upper half. The int16_t cast repeats the wrap of the
// stored bytes.
std::vector<int32_t> ramp16_channel(int frames, int channels, int ch) {
  std::vector<int32_t> v;
  for (int i = 0; i < frames; ++i) v.push_back(int32_t(uint32_t(int16_t((i * channels + ch) * 7 - 3000)) << 16));
  return v;
}

// One input variant with its expected outcome. option_channels is the count set on the encoder
// before opening; raw input has no header to replace it, while the WAV and AIFF rows set 2 and
// still expect 1 for mono files.
struct format_case {
  const char* name;
  std::string file_name;
  bytes file;
  input_options opt;
  int option_channels;
  int want_channels, want_rate;
  int64_t want_expected;
  std::vector<int32_t> want_left, want_right;  // empty right = all zeros
};

// Options for headerless input. The callback changes single fields after the type is set, so each
// row shows just what differs from the defaults.
input_options raw_opts(std::function<void(input_options&)> f = nullptr) {
  input_options o;
  o.input_type = INPUT_RAW;
  if (f) f(o);
  return o;
}

// The table behind FormatTable. Expected samples are written out as 32-bit values with the input's
// most significant byte on top, so byte order, sign and fill bits can be read off each row.
std::vector<format_case> format_cases() {
  std::vector<format_case> c;
  auto wav = [](std::function<void(zt::wav_spec&)> f) {
    zt::wav_spec s;
    f(s);
    return zt::make_wav(s);
  };
  auto aiff = [](std::function<void(zt::aiff_spec&)> f) {
    zt::aiff_spec s;
    f(s);
    return zt::make_aiff(s);
  };
  // Two stereo frames, little-endian: 0x0201 and 0x0403, then the extremes 0x7FFF and 0x8000,
  // which reveal sign errors.
  const bytes b16 = {0x01, 0x02, 0x03, 0x04, 0xFF, 0x7F, 0x00, 0x80};
  c.push_back({"wav pcm16 stereo", "a.wav", wav([&](auto& s) { s.data = b16; }), {}, 2, 2, 44100, 2,
               {0x02010000, 0x7FFF0000}, {0x04030000, int32_t(0x80000000u)}});
  // Unsigned 8-bit samples have their top bit flipped and 0x7F placed in the next byte: 0xFF gives
  // 0x7F7F0000, and the midpoint 0x80 gives 0x007F0000 rather than zero.
  c.push_back({"wav pcm8 mono unsigned", "a.wav",
               wav([](auto& s) { s.channels = 1; s.bits = 8; s.data = {0xFF, 0x00, 0x80}; }), {}, 2, 1, 44100, 3,
               {0x7F7F0000, int32_t(0x807F0000u), 0x007F0000}, {}});
  c.push_back({"wav pcm24 stereo", "a.wav",
               wav([](auto& s) { s.bits = 24; s.rate = 48000; s.data = {0x56, 0x34, 0x12, 0xFE, 0xFF, 0xFF}; }), {}, 2,
               2, 48000, 1, {0x12345600}, {int32_t(0xFFFFFE00u)}});
  c.push_back({"wav pcm32 mono", "a.wav",
               wav([](auto& s) { s.channels = 1; s.bits = 32; s.data = {0x78, 0x56, 0x34, 0x12}; }), {}, 2, 1, 44100, 1,
               {0x12345678}, {}});
  // Floats are scaled by 2^31 and clamped: 0.5 gives 1073741824, 1.0 and 2.0 both give 2147483647,
  // and -1.0 reaches the minimum exactly.
  c.push_back({"wav float mono", "a.wav",
               wav([](auto& s) {
                 s.format_tag = 3; s.channels = 1; s.bits = 32;
                 s.data = float_bytes({0.5f, 1.0f, 2.0f, -1.0f, -3.0f, -0.25f, 0.0f});
               }),
               {}, 2, 1, 44100, 7, {1073741824, 2147483647, 2147483647, -2147483647 - 1, -2147483647 - 1, -536870912, 0},
               {}});
  c.push_back({"wav extensible pcm", "a.wav",
               wav([&](auto& s) { s.format_tag = 0xFFFE; s.fmt_size = 40; s.data = b16; }), {}, 2, 2, 44100, 2,
               {0x02010000, 0x7FFF0000}, {0x04030000, int32_t(0x80000000u)}});
  c.push_back({"wav extensible float", "a.wav",
               wav([](auto& s) {
                 s.format_tag = 0xFFFE; s.sub_format = 3; s.fmt_size = 40; s.channels = 1; s.bits = 32;
                 s.data = float_bytes({0.5f});
               }),
               {}, 2, 1, 44100, 1, {1073741824}, {}});
  // An odd chunk size is followed by a pad byte in RIFF, which the reader has to step over to find
  // the data chunk.
  c.push_back({"wav fmt size 17", "a.wav", wav([&](auto& s) { s.fmt_size = 17; s.data = b16; }), {}, 2, 2, 44100, 2,
               {0x02010000, 0x7FFF0000}, {0x04030000, int32_t(0x80000000u)}});
  // Sizes 3 and 1 need padding and size 0 has no body, so both edge cases of chunk skipping occur
  // before fmt.
  c.push_back({"wav odd LIST chunks before fmt", "a.wav",
               wav([&](auto& s) { s.chunks_before_fmt = {3, 0, 1}; s.data = b16; }), {}, 2, 2, 44100, 2,
               {0x02010000, 0x7FFF0000}, {0x04030000, int32_t(0x80000000u)}});
  // 18 junk chunks and fmt come first, making data the 20th. This is the last accepted position;
  // the hostile table holds the case with one chunk more, which is refused.
  c.push_back({"wav data as 20th chunk", "a.wav",
               wav([&](auto& s) { s.junk_chunks_before_data = 18; s.data = b16; }), {}, 2, 2, 44100, 2,
               {0x02010000, 0x7FFF0000}, {0x04030000, int32_t(0x80000000u)}});
  {
    input_options o;
    // The rate override replaces the reported rate only; the samples pass through this reader
    // unchanged.
    o.input_rate_override = 48000;
    c.push_back({"wav with -s 48", "a.wav", wav([&](auto& s) { s.data = b16; }), o, 2, 2, 48000, 2,
                 {0x02010000, 0x7FFF0000}, {0x04030000, int32_t(0x80000000u)}});
  }
  // A data size of 0xFFFFFFFF means unknown length, so no count is reported and reading goes on to
  // the end of the file.
  c.push_back({"wav unknown length", "a.wav",
               wav([](auto& s) { s.data = ramp16(3000, 2); s.data_size = 0xFFFFFFFFu; }), {}, 2, 2, 44100, -1,
               ramp16_channel(3000, 2, 0), ramp16_channel(3000, 2, 1)});
  // 0x80000000 bytes at 4 per frame are 0x20000000 frames. The size does not fit a signed 32-bit
  // integer, so signed arithmetic would break the count.
  c.push_back({"wav 2 GiB data size", "a.wav",
               wav([](auto& s) { s.data = ramp16(1500, 2); s.data_size = 0x80000000u; }), {}, 2, 2, 44100,
               0x20000000, ramp16_channel(1500, 2, 0), ramp16_channel(1500, 2, 1)});
  // The header's 40000 bytes announce 10000 frames and the file holds 1300. The announced count is
  // still reported, and the early end counts as a normal one.
  c.push_back({"wav promises more", "a.wav", wav([](auto& s) { s.data = ramp16(1300, 2); s.data_size = 40000; }), {},
               2, 2, 44100, 10000, ramp16_channel(1300, 2, 0), ramp16_channel(1300, 2, 1)});
  {
    zt::wav_spec s;
    s.data = ramp16(2000, 2);
    // The header covers 1200 of the 2000 frames, so reading has to stop at 1200 and leave the rest
    // undelivered.
    s.data_size = 1200 * 4;
    c.push_back({"wav holds more than promised", "a.wav", zt::make_wav(s), {}, 2, 2, 44100, 1200,
                 ramp16_channel(1200, 2, 0), ramp16_channel(1200, 2, 1)});
  }
  // The name suggests AIFF, but the RIFF signature in the content decides.
  c.push_back({"wav content in .aif name", "x.aif", wav([&](auto& s) { s.data = b16; }), {}, 2, 2, 44100, 2,
               {0x02010000, 0x7FFF0000}, {0x04030000, int32_t(0x80000000u)}});

  const bytes be16 = {0x12, 0x34, 0x56, 0x78};
  c.push_back({"aiff pcm16 stereo", "a.aiff", aiff([&](auto& s) { s.data = be16; }), {}, 2, 2, 44100, 1, {0x12340000},
               {0x56780000}});
  // AIFF's 8-bit samples are signed: the byte moves to the top unchanged and the lower bytes stay
  // zero, unlike the unsigned WAV row.
  c.push_back({"aiff pcm8 signed", "x.AIFF", aiff([](auto& s) { s.channels = 1; s.bits = 8; s.data = {0x80, 0x7F}; }),
               {}, 2, 1, 44100, 2, {int32_t(0x80000000u), 0x7F000000}, {}});
  c.push_back({"aiff pcm24 mono", "a.aif",
               aiff([](auto& s) { s.channels = 1; s.bits = 24; s.rate = 22050; s.data = {0x12, 0x34, 0x56}; }), {}, 2, 1,
               22050, 1, {0x12345600}, {}});
  // The fractional rate 11025.75 is cut to 11025, not rounded up.
  c.push_back({"aiff pcm32 mono, fractional rate", "a.aif",
               aiff([](auto& s) { s.channels = 1; s.bits = 32; s.rate = 11025.75; s.data = {0x12, 0x34, 0x56, 0x78}; }),
               {}, 2, 1, 11025, 1, {0x12345678}, {}});
  c.push_back({"aifc NONE", "a.aif", aiff([&](auto& s) { s.aifc = true; s.data = be16; }), {}, 2, 2, 44100, 1,
               {0x12340000}, {0x56780000}});
  c.push_back({"aifc twos", "a.aif", aiff([&](auto& s) { s.aifc = true; s.compression = "twos"; s.data = be16; }), {},
               2, 2, 44100, 1, {0x12340000}, {0x56780000}});
  // "sowt" marks little-endian samples, so the bytes 12 34 read as 0x3412.
  c.push_back({"aifc sowt", "a.aif", aiff([&](auto& s) { s.aifc = true; s.compression = "sowt"; s.data = be16; }), {},
               2, 2, 44100, 1, {0x34120000}, {0x78560000}});
  {
    input_options o;
    // The swap option reverses the order that "sowt" selected, which brings back 0x1234.
    o.swap_bytes_option = 1;
    c.push_back({"aifc sowt with -x", "a.aif",
                 aiff([&](auto& s) { s.aifc = true; s.compression = "sowt"; s.data = be16; }), o, 2, 2, 44100, 1,
                 {0x12340000}, {0x56780000}});
  }
  // The sound data comes before the chunk that describes it, so the reader has to return to it and
  // then pass the 6 offset bytes.
  c.push_back({"aiff SSND before COMM with offset", "a.aif",
               aiff([&](auto& s) { s.ssnd_before_comm = true; s.offset = 6; s.data = be16; }), {}, 2, 2, 44100, 1,
               {0x12340000}, {0x56780000}});
  c.push_back({"aiff offset", "a.aif", aiff([&](auto& s) { s.offset = 3; s.data = be16; }), {}, 2, 2, 44100, 1,
               {0x12340000}, {0x56780000}});

  c.push_back({"raw 16 le stereo", "a.raw", b16, raw_opts(), 2, 2, 44100, 2, {0x02010000, 0x7FFF0000},
               {0x04030000, int32_t(0x80000000u)}});
  c.push_back({"raw 16 -x", "a.pcm", b16, raw_opts([](auto& o) { o.swap_bytes_option = 1; }), 2, 2, 44100, 2,
               {0x01020000, int32_t(0xFF7F0000u)}, {0x03040000, 0x00800000}});
  c.push_back({"raw 16 big-endian mono", "a.raw", b16, raw_opts([](auto& o) { o.raw_big_endian = 1; }), 1, 1, 44100,
               4, {0x01020000, 0x03040000, int32_t(0xFF7F0000u), 0x00800000}, {}});
  // The expected count is the raw estimate at two bytes per sample: 4 bytes in mono give 2,
  // although 4 samples are delivered.
  c.push_back({"raw 8 default unsigned", "a.raw", {0xFF, 0x00, 0x80, 0x01},
               raw_opts([](auto& o) { o.raw_bit_width = 8; }), 1, 1, 44100, 2,
               {0x7F7F0000, int32_t(0x807F0000u), 0x007F0000, int32_t(0x817F0000u)}, {}});
  c.push_back({"raw 8 signed", "a.raw", {0xFF, 0x80}, raw_opts([](auto& o) { o.raw_bit_width = 8; o.raw_signedness = 1; }),
               1, 1, 44100, 1, {int32_t(0xFF000000u), int32_t(0x80000000u)}, {}});
  c.push_back({"raw 24 big-endian", "a.raw", {0x12, 0x34, 0x56, 0xAB, 0xCD, 0xEF},
               raw_opts([](auto& o) { o.raw_bit_width = 24; o.raw_big_endian = 1; }), 1, 1, 44100, 3,
               {0x12345600, int32_t(0xABCDEF00u)}, {}});
  // Nine bytes hold one stereo frame of 8 bytes; the ninth is dropped without an error. The
  // estimate is 9 / 4 = 2 frames.
  c.push_back({"raw 32 le, trailing partial frame dropped", "a.raw", {1, 2, 3, 4, 5, 6, 7, 8, 9},
               raw_opts([](auto& o) { o.raw_bit_width = 32; }), 2, 2, 44100, 2, {0x04030201}, {0x08070605}});
  return c;
}

}  // namespace

// Every WAV, AIFF/AIFC and raw variant opens with the right channels, rate and expected count and
// delivers exactly the samples it holds, widened to 32 bits.
TEST(AudioReader, FormatTable) {
  zt::temp_dir dir;
  for (const auto& c : format_cases()) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.file_name);
    zt::write_file(path, c.file);
    // The preset rate of 44100 serves the raw rows, which have no header. Rows with other rates
    // show that a header replaces it.
    opened o = open_and_read(path, c.opt, c.option_channels, 44100);
    ASSERT_EQ(o.result, 1) << o.err;
    EXPECT_EQ(o.channels, c.want_channels);
    EXPECT_EQ(o.rate, c.want_rate);
    EXPECT_EQ(o.expected, c.want_expected);
    EXPECT_EQ(o.left, c.want_left);
    // An empty want_right stands for a mono input, whose right array must hold as many zeros as
    // the left holds samples.
    std::vector<int32_t> right = c.want_right.empty() ? std::vector<int32_t>(c.want_left.size(), 0) : c.want_right;
    EXPECT_EQ(o.right, right);
    EXPECT_EQ(o.last_read, 0);
  }
}

// A raw file's length is estimated at two bytes per sample whatever the bit width.
TEST(AudioReader, RawLengthEstimate) {
  zt::temp_dir dir;
  std::string path = dir.file("big.raw");
  // 1000000 bytes / (2 bytes * 2 channels) = 250000 frames, for the 24-bit width too, where 6-byte
  // frames would give about 166667.
  zt::write_file(path, bytes(1000000, 0));
  for (int width : {16, 24}) {
    encoder_params* p = encoder_create();
    set_input_channels(p, 2);
    input_options o = raw_opts([&](auto& x) { x.raw_bit_width = width; x.silence_level = 10; });
    sample_source src;
    ASSERT_EQ(input_open(&src, p, &o, path.c_str()), 1);
    EXPECT_EQ(get_expected_samples(p), 250000u) << width;
    input_close(&src);
    encoder_close(p);
  }
}

// Samples skipped at the start leave the header's end in place: the whole header count minus the
// skip is delivered, and the encoder is told that count.
TEST(AudioReader, DelayOverrideDropsStartOnly) {
  zt::temp_dir dir;
  zt::wav_spec s;
  s.channels = 1;
  s.data = ramp16(1000, 1);
  std::string path = dir.file("d.wav");
  zt::write_file(path, zt::make_wav(s));
  input_options o;
  o.mp3_delay_override = 100;
  // The separate flag makes the override count; the value alone cannot, as 0 is a possible
  // setting.
  o.mp3_delay_override_set = 1;
  opened r = open_and_read(path, o, 1);
  ASSERT_EQ(r.result, 1);
  EXPECT_EQ(r.expected, 900);
  auto all = ramp16_channel(1000, 1, 0);
  // Samples 100 to 999 remain. Comparing whole vectors shows that the skip did not shorten the end
  // by another 100.
  EXPECT_EQ(r.left, std::vector<int32_t>(all.begin() + 100, all.end()));
}

// --swap-channel delivers the first channel of the input in the right array.
TEST(AudioReader, SwapChannels) {
  zt::temp_dir dir;
  std::string path = dir.file("s.wav");
  zt::wav_spec s;
  s.data = ramp16(2000, 2);
  zt::write_file(path, zt::make_wav(s));
  input_options o;
  o.swap_channels = 1;
  opened r = open_and_read(path, o);
  EXPECT_EQ(r.right, ramp16_channel(2000, 2, 0));
  EXPECT_EQ(r.left, ramp16_channel(2000, 2, 1));
}

// Read-time failures (widths other than 8/16/24/32, --unsigned above 8 bits) end the reading with
// their message and a negative result.
TEST(AudioReader, ReadErrors) {
  zt::temp_dir dir;
  std::string path = dir.file("e.raw");
  zt::write_file(path, bytes(64, 1));
  struct row {
    input_options opt;
    const char* message;
  } rows[] = {
      {raw_opts([](auto& o) { o.raw_bit_width = 12; }), "Only 8, 16, 24 and 32 bit input files supported \n"},
      {raw_opts([](auto& o) { o.raw_signedness = 0; }), "Unsigned input only supported with bitwidth 8\n"},
  };
  for (const auto& r : rows) {
    opened o = open_and_read(path, r.opt);
    // Opening succeeds in both rows because raw input is not checked until the first read. That
    // read fails before delivering a sample, hence the empty vector.
    ASSERT_EQ(o.result, 1);
    EXPECT_LT(o.last_read, 0);
    EXPECT_TRUE(o.left.empty());
    EXPECT_NE(o.err.find(r.message), std::string::npos) << o.err;
  }
}

// A WAV file read from a FIFO skips its chunks by reading and delivers the same samples.
TEST(AudioReader, WavFromFifo) {
  zt::temp_dir dir;
  std::string path = dir.file("fifo.wav");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  zt::wav_spec s;
  // A skipped chunk of 5000 bytes and one of odd size 7, since a FIFO cannot seek past either.
  s.chunks_before_fmt = {5000, 7};
  s.data = ramp16(3000, 2);
  bytes file = zt::make_wav(s);
  // Opening a FIFO normally blocks until the other end is opened too, so writing needs its own
  // thread. It is joined before the assertion, as an early return with a joinable thread would end
  // the program.
  std::thread writer([&] { zt::write_file(path, file); });
  opened o = open_and_read(path, {});
  writer.join();
  ASSERT_EQ(o.result, 1) << o.err;
  EXPECT_EQ(o.expected, 3000);
  EXPECT_EQ(o.left, ramp16_channel(3000, 2, 0));
  EXPECT_EQ(o.right, ramp16_channel(3000, 2, 1));
}

// Standard input ("-") is read like a file; an AIFF file with SSND before COMM cannot be rewound on
// a pipe and is refused with its message and exit code 1.
TEST(AudioReader, StandardInputThroughTheProbeTool) {
  zt::wav_spec s;
  s.channels = 1;
  s.chunks_before_fmt = {9};
  s.data = le16({100, -100, 32767});
  bytes wav = zt::make_wav(s);
  auto r = zt::run({zt::tool_path("audio_probe"), "--samples", "-"}, std::string(wav.begin(), wav.end()));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Samples print as 32-bit hex: 100 is 0x0064 and gives 00640000, -100 gives ff9c0000. The second
  // column is the silent right channel of a mono input.
  EXPECT_EQ(r.out, "channels 1 rate 44100 expected 3\n00640000 00000000\nff9c0000 00000000\n7fff0000 00000000\ntotal 3\n");

  // Four 16-bit values make two stereo frames. A pipe has no size to estimate from, so the
  // expected count is -1.
  bytes raw = le16({1, 2, 3, 4});
  r = zt::run({zt::tool_path("audio_probe"), "-r", "-", "--quiet"}, std::string(raw.begin(), raw.end()));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "channels 2 rate 44100 expected -1\ntotal 2\n");

  zt::aiff_spec a;
  a.ssnd_before_comm = true;
  a.data = bytes(4000, 0x11);
  bytes aiff = zt::make_aiff(a);
  r = zt::run({zt::tool_path("audio_probe"), "-"}, std::string(aiff.begin(), aiff.end()));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Can't rewind stream to audio data position\n");
  EXPECT_EQ(r.out, "");
}

// Hostile or unusable headers end the process with exit code 1 and one clear message, never a crash,
// a hang or a division by zero.
TEST(AudioReaderDeathTest, HostileHeaders) {
  // Each builder starts from a valid file with 16 zero bytes of sound data, so a row is refused
  // for the field it changes and not for lacking samples.
  auto wav = [](std::function<void(zt::wav_spec&)> f) {
    zt::wav_spec s;
    s.data = bytes(16, 0);
    f(s);
    return zt::make_wav(s);
  };
  auto aiff = [](std::function<void(zt::aiff_spec&)> f) {
    zt::aiff_spec s;
    s.data = bytes(16, 0);
    f(s);
    return zt::make_aiff(s);
  };
  // The file ends after 7 bytes, inside the RIFF size field.
  bytes riff_only = {'R', 'I', 'F', 'F', 0x10, 0, 0};
  // The FORM claims 0x7FFFFFFF bytes, but the file ends after an empty unknown chunk. A parser
  // that trusted the claimed size would keep looking for chunks past the end.
  bytes loop_form = {'F', 'O', 'R', 'M', 0x7F, 0xFF, 0xFF, 0xFF, 'A', 'I', 'F', 'F', 'x', 'x', 'x', 'x', 0, 0, 0, 0};
  // A chunk of 0xFFFFFFFF bytes tests skipping far beyond the end, and a size that turns negative
  // when held as a signed 32-bit value.
  bytes huge_chunk = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'J', 'U', 'N', 'K', 0xFF, 0xFF, 0xFF, 0xFF};
  const std::string corrupt_wav = "Warning: corrupt or unsupported WAVE format\n";
  const std::string corrupt_aiff = "Warning: corrupt or unsupported AIFF format\n";
  // One refused input and the text it must print. Rows without a type leave the format to be
  // detected from the content; the last rows use good sound data and fail through the rate
  // override alone.
  struct row {
    const char* name;
    bytes file;
    std::string message;
    int type = INPUT_UNKNOWN;
    int rate_override = 0;  // -s, which also sets the handle's input rate
  } rows[] = {
      {"empty file", {}, "Warning: unsupported audio format\n"},
      {"text", bytes{'h', 'e', 'l', 'l', 'o'}, "Warning: unsupported audio format\n"},
      {"ogg by name", bytes{'O', 'g', 'g', 'S'}, "sorry, vorbis support in ZEKO is deprecated.\n", INPUT_OGG},
      {"truncated RIFF", riff_only, corrupt_wav},
      {"cut inside fmt", bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0},
       corrupt_wav},
      {"RIFF not WAVE", wav([](auto& s) {}), corrupt_wav},  // patched below
      {"fmt too short", wav([](auto& s) { s.fmt_size = 14; }), corrupt_wav},
      {"21 chunks", wav([](auto& s) { s.junk_chunks_before_data = 19; }), corrupt_wav},
      {"no data chunk", wav([](auto& s) { s.omit_data = true; }), corrupt_wav},
      {"huge chunk", huge_chunk, corrupt_wav},
      {"format 2", wav([](auto& s) { s.format_tag = 2; }), "Unsupported data format: 0x0002\n"},
      {"extensible with other GUID", wav([](auto& s) { s.format_tag = 0xFFFE; s.fmt_size = 40; s.sub_format = 0x55; }),
       "Unsupported data format: 0x0055\n"},
      {"data before fmt", wav([](auto& s) { s.data_before_fmt = true; }), "Unsupported data format: 0x0000\n"},
      {"zero channels", wav([](auto& s) { s.channels = 0; }), "Unsupported number of channels: 0\n"},
      {"three channels", wav([](auto& s) { s.channels = 3; }), "Unsupported number of channels: 3\n"},
      {"65535 channels", wav([](auto& s) { s.channels = 65535; }), "Unsupported number of channels: 65535\n"},
      {"zero bits", wav([](auto& s) { s.bits = 0; }), "Unsupported number of bits per sample: 0\n"},
      // Widths the sample reader cannot unpack are refused before the stream begins.
      {"12 bits wav", wav([](auto& s) { s.bits = 12; }), "Unsupported number of bits per sample: 12\n"},
      {"64-bit float", wav([](auto& s) { s.format_tag = 3; s.bits = 64; }), "Unsupported number of bits per sample: 64\n"},
      {"16-bit float", wav([](auto& s) { s.format_tag = 3; s.bits = 16; }), "Unsupported number of bits per sample: 16\n"},
      {"rate zero", wav([](auto& s) { s.rate = 0; }), "Unsupported sample rate: 0 Hz\n"},
      {"absurd rate", wav([](auto& s) { s.rate = 0xFFFFFFFFu; }), "Unsupported sample rate: 4294967295 Hz\n"},
      {"truncated FORM", bytes{'F', 'O', 'R', 'M', 0, 0}, corrupt_aiff},
      {"FORM not AIFF", aiff([](auto& s) { s.form_type = "WAVE"; }), corrupt_aiff},
      {"FORM size 0", aiff([](auto& s) { s.form_size = 0; }), corrupt_aiff},
      {"FORM size negative", aiff([](auto& s) { s.form_size = -8; }), corrupt_aiff},
      {"chunk loop at end of file", loop_form, corrupt_aiff},
      {"unknown compression", aiff([](auto& s) { s.aifc = true; s.compression = "ulaw"; }), corrupt_aiff},
      {"no COMM", aiff([](auto& s) { s.omit_comm = true; }), corrupt_aiff},
      {"COMM too short", aiff([](auto& s) { s.comm_size = 10; }), corrupt_aiff},
      {"frames but no SSND", aiff([](auto& s) { s.omit_ssnd = true; s.frames = 4; }), corrupt_aiff},
      {"no frames, no SSND", aiff([](auto& s) { s.omit_ssnd = true; s.frames = 0; }),
       "ERROR: input sound data is not PCM\n"},
      {"12 bits", aiff([](auto& s) { s.bits = 12; }), "ERROR: input sound data is not 8, 16, 24 or 32 bits\n"},
      {"zero bits aiff", aiff([](auto& s) { s.bits = 0; }), "ERROR: input sound data is not 8, 16, 24 or 32 bits\n"},
      {"zero channels aiff", aiff([](auto& s) { s.channels = 0; }), "ERROR: input sound data is not mono or stereo\n"},
      {"six channels aiff", aiff([](auto& s) { s.channels = 6; }), "ERROR: input sound data is not mono or stereo\n"},
      {"block size", aiff([](auto& s) { s.block_size = 4; }), "ERROR: block size of input sound data is not 0 bytes\n"},
      {"rate zero aiff", aiff([](auto& s) { s.rate = 0; }), "Unsupported sample rate: 0 Hz\n"},
      {"rate infinite", aiff([](auto& s) { s.rate_bytes = bytes{0x7F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}; }),
       "Unsupported sample rate: inf Hz\n"},
      {"rate negative", aiff([](auto& s) { s.rate = -44100; }), "Unsupported sample rate: -44100 Hz\n"},
      {"rate 1e300", aiff([](auto& s) { s.rate = 1e300; }), "Unsupported sample rate: 1e+300 Hz\n"},
      {"-s below range", wav([](auto&) {}), "Unsupported sample rate: 193 Hz\n", INPUT_UNKNOWN, 193},
      {"-s negative, raw", bytes(64, 0), "Unsupported sample rate: -4999 Hz\n", INPUT_RAW, -4999},
      {"-s huge, aiff", aiff([](auto&) {}), "Unsupported sample rate: 2147483647 Hz\n", INPUT_UNKNOWN, 2147483647},
  };
  // Offset 8 follows the 4-byte "RIFF" and the 4-byte size, so this changes the first letter of
  // the form type.
  for (auto& r : rows)
    if (r.name == std::string("RIFF not WAVE")) r.file[8] = 'X';  // "WAVE" -> "XAVE"
  zt::temp_dir dir;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string path = dir.file("hostile.bin");
    zt::write_file(path, r.file);
    input_options opt;
    opt.input_type = r.type;
    opt.input_rate_override = r.rate_override;
    std::string message = r.message;
    // The statement runs in a child process, as the reader ends the process itself. If input_open
    // returns instead, exit(0) gives the wrong code and the row fails without stopping the others.
    EXPECT_EXIT(
        {
          encoder_params* p = encoder_create();
          set_input_channels(p, 2);
          if (r.rate_override != 0) set_input_rate_hz(p, r.rate_override);
          sample_source src;
          input_open(&src, p, &opt, path.c_str());
          std::exit(0);
        },
        testing::ExitedWithCode(1), testing::HasSubstr(message));
  }
  // A missing file takes the same exit path. The message quotes the full path, so the temporary
  // name is part of the expected text.
  EXPECT_EXIT(
      {
        encoder_params* p = encoder_create();
        input_options opt;
        sample_source src;
        input_open(&src, p, &opt, dir.file("missing.wav").c_str());
        std::exit(0);
      },
      testing::ExitedWithCode(1), testing::HasSubstr("Could not find \"" + dir.file("missing.wav") + "\".\n"));
}

// Extended-precision numbers decode by their exponent and 64-bit mantissa.
TEST(FileUtil, ExtendedFloat) {
  // The exponent 0x400E - 16383 is 15, and the mantissa starts with 0xAC44. With the binary point
  // after its first bit it is 44100 / 2^15, so the value is 44100.
  const uint8_t r44100[10] = {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(decode_extended_float(r44100), 44100.0);
  const uint8_t zero[10] = {};
  EXPECT_EQ(decode_extended_float(zero), 0.0);
  // An exponent of all ones means infinity; the top bit of the first byte is the sign, so the
  // result is negative.
  const uint8_t inf[10] = {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(decode_extended_float(inf), -HUGE_VAL);
  // Whole, fractional and negative values survive a round trip through the test encoder exactly,
  // which is why plain equality works here.
  for (double v : {1.0, 8000.0, 22050.0, 48000.0, 96000.0, 11025.75, -3.5}) {
    auto b = zt::extended_bytes(v);
    EXPECT_EQ(decode_extended_float(b.data()), v);
  }
}

// Skips go forward on pipes by reading, and seek on files; a pipe refuses backward skips.
TEST(FileUtil, SkipBytes) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  bytes data(10000);
  // Since 13 is odd, the pattern repeats only every 256 bytes, so a position that is off by a few
  // bytes reads a different value.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13);
  // The writer runs beside the reader because a pipe holds a limited amount. write may take only
  // part of the data, so the loop goes on from off, and closing the end lets the reader see the
  // end of the stream.
  std::thread writer([&] {
    size_t off = 0;
    while (off < data.size()) off += size_t(write(fds[1], data.data() + off, data.size() - off));
    close(fds[1]);
  });
  FILE* f = fdopen(fds[0], "rb");
  EXPECT_TRUE(stream_is_pipe(f));
  EXPECT_EQ(file_size(f), -1);
  EXPECT_EQ(skip_bytes(f, 9000, SEEK_CUR), 0);
  EXPECT_EQ(std::fgetc(f), data[9000]);
  // Going back is refused on a pipe even by one byte, and so is an absolute position.
  EXPECT_EQ(skip_bytes(f, -1, SEEK_CUR), -1);
  EXPECT_EQ(skip_bytes(f, 0, SEEK_SET), -1);
  // 9001 bytes are used up by now, so only 999 are left for a skip of 5000.
  EXPECT_EQ(skip_bytes(f, 5000, SEEK_CUR), -1);  // the stream ends first
  writer.join();
  std::fclose(f);

  zt::temp_dir dir;
  zt::write_file(dir.file("f"), data);
  f = open_file_utf8(dir.file("f").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(stream_is_pipe(f));
  EXPECT_EQ(file_size(f), 10000);
  EXPECT_EQ(skip_bytes(f, 1234, SEEK_SET), 0);
  EXPECT_EQ(std::fgetc(f), data[1234]);
  // Stepping back one byte makes the next read return byte 1234 again; read_le16 then takes 1235
  // and 1236, low byte first.
  EXPECT_EQ(skip_bytes(f, -1, SEEK_CUR), 0);
  EXPECT_EQ(std::fgetc(f), data[1234]);
  EXPECT_EQ(read_le16(f), data[1235] | (data[1236] << 8));
  std::fclose(f);
}

// Kind by extension: the last four characters decide, case ignored; shorter names decide nothing.
TEST(AudioReader, TypeFromExtension) {
  // "x.AIFF" ends in "AIFF" without a dot and stays unknown, while ".wav" is just long enough to
  // count. "wav" is one character too short.
  struct row {
    const char* name;
    int type;
  } rows[] = {{"a.mp3", INPUT_MPEG_ANY}, {"A.MPG", INPUT_MPEG_ANY}, {"x.mp1", INPUT_MPEG_ANY}, {"x.Mp2", INPUT_MPEG_ANY},
              {"a.wav", INPUT_WAV},      {"a.AIF", INPUT_AIFF},     {"x.AIFF", INPUT_UNKNOWN}, {"a.raw", INPUT_RAW},
              {"a.ogg", INPUT_OGG},      {"wav", INPUT_UNKNOWN},    {".wav", INPUT_WAV},       {"a.flac", INPUT_UNKNOWN}};
  for (const auto& r : rows) EXPECT_EQ(input_type_from_extension(r.name), r.type) << r.name;
}

// MPEG Layer III input without a Xing/Info frame loses the decoder's 529 samples at the start (plus
// a --decode-mp3delay value) and nothing at the end.
TEST(AudioReader, MpegInputIsTrimmed) {
  zt::temp_dir dir;
  std::string path = dir.file("silent.mp3");
  bytes file;
  for (int i = 0; i < 20; ++i) {
    bytes f = zt::silent_mp3_frame(i % 3 == 1);
    file.insert(file.end(), f.begin(), f.end());
  }
  zt::write_file(path, file);
  for (int delay : {0, 100}) {
    input_options o;
    o.mp3_delay_override = delay;
    // With delay 0 the flag stays unset, so that round tests the default trimming.
    o.mp3_delay_override_set = delay != 0;
    opened r = open_and_read(path, o);
    ASSERT_EQ(r.result, 1) << r.err;
    EXPECT_EQ(r.channels, 2);
    EXPECT_EQ(r.rate, 44100);
    // 20 frames of 1152 samples are 23040. Without an override 22511 remain, with a delay of 100
    // it is 22411.
    EXPECT_EQ(r.left.size(), size_t(20 * 1152 - 529 - delay)) << delay;
    EXPECT_TRUE(std::all_of(r.left.begin(), r.left.end(), [](int32_t s) { return s == 0; }));
    EXPECT_TRUE(std::all_of(r.right.begin(), r.right.end(), [](int32_t s) { return s == 0; }));
  }
}

// The program itself ends with exit code 1 and the reader's message for an unusable input file.
TEST(AudioReader, ProgramExitsOnUnusableInput) {
  // Three unusable files, one each for the unrecognized, WAV and AIFF paths, checked through the
  // real program instead of a direct call to the reader.
  zt::temp_dir dir;
  zt::wav_spec zero_channels;
  zero_channels.channels = 0;
  zt::aiff_spec twelve_bits;
  twelve_bits.bits = 12;
  twelve_bits.data = bytes(6, 0);
  struct row {
    const char* name;
    bytes file;
    std::string message;
  } rows[] = {
      {"noise.wav", bytes{'h', 'e', 'l', 'l', 'o'}, "Warning: unsupported audio format\n"},
      {"zero.wav", zt::make_wav(zero_channels), "Unsupported number of channels: 0\n"},
      {"twelve.aif", zt::make_aiff(twelve_bits), "ERROR: input sound data is not 8, 16, 24 or 32 bits\n"},
  };
  for (const auto& r : rows) {
    std::string path = dir.file(r.name);
    zt::write_file(path, r.file);
    // The first argument is a loopback destination, so the run does not depend on an outside
    // network.
    auto res = zt::run({zt::program_path(), "127.0.0.1:5999", path, dir.file("out.mp3")});
    EXPECT_EQ(res.exit_code, 1) << r.name;
    EXPECT_NE(res.err.find(r.message), std::string::npos) << r.name << ": " << res.err;
  }
  // A missing input is checked apart from the table because its message contains the path, which
  // is known only once the directory exists.
  auto res = zt::run({zt::program_path(), "127.0.0.1:5999", dir.file("absent.wav"), dir.file("out.mp3")});
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_NE(res.err.find("Could not find \"" + dir.file("absent.wav") + "\".\n"), std::string::npos) << res.err;
}
