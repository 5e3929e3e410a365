// Framing and buffering of the frame decoder: chunked input, resynchronization, the reservoir step
// back, the Xing/Info frame, free format, the output-area checks and damaged input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <cstring>

#include "decoder/frame_decoder.h"
#include "util/bitstream_util.h"
#include "util/decoder_util.h"

int decoder_core_for_test(frame_decoder* decoder, const unsigned char* bytes, size_t length, void* pcm,
                          int capacity, int is_float, int* produced_bytes);

namespace {

const char* L1_MONO = "ref-samples/layer1/l1-fl4.bit";
const char* L1_STEREO = "ref-samples/layer1/l1-fl2.bit";
const char* L2_STEREO = "ref-samples/conformance/l2-fl10.bit";
const char* L3_MONO = "ref-samples/conformance/l3-compl.bit";
const char* L3_STEREO = "ref-samples/conformance/l3-si.bit";
const char* L3_LSF = "ref-samples/conformance/M2L3_compl24.bit";

void set_bits(std::vector<uint8_t>& b, size_t bit, int count, uint32_t value) {
  for (int i = 0; i < count; ++i, ++bit) {
    uint8_t mask = static_cast<uint8_t>(0x80 >> (bit & 7));
    if ((value >> (count - 1 - i)) & 1)
      b[bit >> 3] |= mask;
    else
      b[bit >> 3] &= static_cast<uint8_t>(~mask);
  }
}

int count_matching(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

// Size of the MPEG-1/2 frame (all layers) that starts at `at`, from its header.
size_t frame_size_at(const std::vector<uint8_t>& b, size_t at) {
  static const int KBPS[2][3][15] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
  static const int RATES[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
  int v = (b[at + 1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  int lsf = v == 3 ? 0 : 1;
  int layer = 4 - ((b[at + 1] >> 1) & 3);
  int kbps = KBPS[lsf][layer - 1][b[at + 2] >> 4];
  int rate = RATES[v == 3 ? 0 : v == 2 ? 1 : 2][(b[at + 2] >> 2) & 3];
  int pad = (b[at + 2] >> 1) & 1;
  if (layer == 1) return (12000 * kbps / rate + pad) * 4;
  if (layer == 2 || !lsf) return 144000 * kbps / rate + pad;
  return 72000 * kbps / rate + pad;
}

// Feeding a stream one byte at a time gives the same samples as feeding it whole, and no call
// returns more than one frame.
TEST(DecoderStream, ByteAtATimeEqualsWhole) {
  for (const char* name : {L1_MONO, L2_STEREO, L3_MONO, L3_STEREO, L3_LSF}) {
    auto bits = dt::shared_file(name);
    auto whole = dt::decode_ours(bits);
    auto bytes = dt::decode_ours(bits, 1);
    auto odd = dt::decode_ours(bits, 777);
    ASSERT_FALSE(whole.pcm.empty()) << name;
    EXPECT_EQ(whole.pcm, bytes.pcm) << name;
    EXPECT_EQ(whole.pcm, odd.pcm) << name;
    EXPECT_EQ(whole.frames, bytes.frames) << name;
    EXPECT_LE(bytes.max_samples_per_call, 1152) << name;
  }
}

// Stream facts: channels, rate, samples per frame and bitrate of each layer's streams.
TEST(DecoderStream, ReportsStreamFacts) {
  struct row {
    const char* name;
    int channels, rate, frame_samples, kbps, max_call;
  } rows[] = {
      {L1_MONO, 1, 32000, 384, 32, 384},
      {L2_STEREO, 2, 32000, 1152, 192, 1152},
      {L3_MONO, 1, 48000, 1152, 64, 1152},
      {L3_LSF, 1, 24000, 576, 0, 576},
  };
  for (const auto& r : rows) {
    auto d = dt::decode_ours(dt::shared_file(r.name));
    EXPECT_EQ(d.info.header_seen, 1) << r.name;
    EXPECT_EQ(d.channels, r.channels) << r.name;
    EXPECT_EQ(d.info.sample_rate, r.rate) << r.name;
    EXPECT_EQ(d.info.frame_samples, r.frame_samples) << r.name;
    if (r.kbps) EXPECT_EQ(d.info.bitrate_kbps, r.kbps) << r.name;
    EXPECT_EQ(d.max_samples_per_call, r.max_call) << r.name;
    EXPECT_EQ(d.info.total_frames, 0) << r.name;
  }
}

// A complete first frame given in one call returns 0 (its header only); a call without new
// bytes then decodes it.
TEST(DecoderStream, FirstFrameNeedsSecondCall) {
  auto bits = dt::shared_file(L2_STEREO);
  size_t first = frame_size_at(bits, 0);
  frame_decoder* d = decoder_create();
  int16_t l[1152], r[1152];
  mpeg_stream_info info{};
  EXPECT_EQ(decode_chunk(d, bits.data(), first, l, r, &info), 0);
  EXPECT_EQ(info.header_seen, 1);
  EXPECT_EQ(decode_chunk(d, nullptr, 0, l, r, &info), 1152);
  EXPECT_EQ(decode_chunk(d, nullptr, 0, l, r, &info), 0);
  EXPECT_EQ(decode_chunk(nullptr, nullptr, 0, l, r, &info), -1);
  float lf[1152], rf[1152];
  EXPECT_EQ(decode_chunk_float(nullptr, nullptr, 0, lf, rf), 0);
  decoder_free(d);
  EXPECT_EQ(decoder_free(nullptr), 0);
}

// 100 bytes of garbage between two frames give exactly one resync report with the count 100, and
// every frame after them still decodes.
TEST(DecoderStream, GarbageBetweenFramesGivesOneResync) {
  for (const char* name : {L2_STEREO, L3_STEREO}) {
    auto bits = dt::shared_file(name);
    size_t at = frame_size_at(bits, 0);
    at += frame_size_at(bits, at);
    auto damaged = bits;
    damaged.insert(damaged.begin() + at, 100, 0x55);
    auto clean = dt::decode_ours(bits);
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{333}}) {
      auto got = dt::decode_ours(damaged, chunk);
      EXPECT_EQ(count_matching(got.errors, "ruvo: bitstream problem, resyncing skipping 100 bytes...\n"), 1)
          << name << " chunk " << chunk;
      EXPECT_EQ(got.errors.size(), 1u) << name << " chunk " << chunk << ": " << got.errors[0];
      EXPECT_EQ(got.frames, clean.frames) << name;
    }
  }
}

// A first Layer III frame with main_data_begin 100 yields no samples and reports the failed step
// back; the frames after it decode.
TEST(DecoderStream, FirstFrameWithReservoirIsSilent) {
  auto bits = dt::shared_file(L3_MONO);  // MPEG-1 mono, no CRC: main_data_begin at bit 32
  auto clean = dt::decode_ours(bits);
  set_bits(bits, 32, 9, 100);
  auto got = dt::decode_ours(bits);
  EXPECT_EQ(count_matching(got.errors, "ruvo: Can't step back 100 bytes!\n"), 1);
  EXPECT_EQ(got.frames, clean.frames - 1);
}

// A big_values field of 300 is decoded as 288 with one report.
TEST(DecoderStream, BigValuesAreLimited) {
  auto bits = dt::shared_file(L3_MONO);
  // MPEG-1 mono: main_data_begin 9, private 5, scfsi 4, part2_3_length 12, then big_values.
  size_t at = frame_size_at(bits, 0);
  set_bits(bits, at * 8 + 32 + 9 + 5 + 4 + 12, 9, 300);
  auto got = dt::decode_ours(bits);
  EXPECT_EQ(count_matching(got.errors, "big_values too large! 300\n"), 1);
}

// A leading Info frame yields no audio; its frame count, delay and padding are reported.
TEST(DecoderStream, InfoFrameIsConsumed) {
  auto bits = dt::shared_file(L3_STEREO);
  auto clean = dt::decode_ours(bits);
  auto tag = dt::info_frame(bits.data(), 77, 576, 1000);
  auto tagged = tag;
  tagged.insert(tagged.end(), bits.begin(), bits.end());
  for (size_t chunk : {size_t{0}, size_t{1}}) {
    auto got = dt::decode_ours(tagged, chunk);
    EXPECT_EQ(got.pcm, clean.pcm);
    EXPECT_EQ(got.info.total_frames, 77);
    EXPECT_EQ(got.info.total_samples, 77 * 1152);
    EXPECT_EQ(got.delay, 576);
    EXPECT_EQ(got.padding, 1000);
    EXPECT_TRUE(got.errors.empty());
  }
  // Values above 3000 read as unknown.
  auto bad = dt::info_frame(bits.data(), 5, 4000, 3001);
  bad.insert(bad.end(), bits.begin(), bits.end());
  auto got = dt::decode_ours(bad);
  EXPECT_EQ(got.delay, -1);
  EXPECT_EQ(got.padding, -1);
}

// Rewrites every frame header's bitrate index to 0 (free format).
std::vector<uint8_t> to_free_format(std::vector<uint8_t> b) {
  for (size_t at = 0; at + 4 <= b.size();) {
    size_t n = frame_size_at(b, at);
    b[at + 2] &= 0x0f;
    at += n;
  }
  return b;
}

// Free-format Layer II and Layer III streams decode to the same samples as their fixed-bitrate
// originals; libmpg123 decodes the Layer III one to the same samples too (it cannot size
// free-format Layer II frames with a CRC word, so it is no judge there).
TEST(DecoderStream, FreeFormat) {
  for (const char* name : {L2_STEREO, L3_MONO}) {
    auto bits = dt::shared_file(name);
    auto clean = dt::decode_ours(bits);
    auto free = to_free_format(bits);
    auto got = dt::decode_ours(free);
    EXPECT_EQ(got.pcm, clean.pcm) << name;
    EXPECT_EQ(got.info.bitrate_kbps, clean.info.bitrate_kbps) << name;
    EXPECT_EQ(dt::decode_ours(free, 1).pcm, clean.pcm) << name;
    if (name == L3_MONO) {
      auto judge = bt::decode_mpg123(free);
      EXPECT_LE(dt::best_shift_diff(got.pcm, judge.pcm, got.channels), 1) << name;
    }
  }
}

// The core refuses output areas one byte too small for a frame, with its messages.
TEST(DecoderStream, OutputAreaChecks) {
  auto bits = dt::shared_file(L2_STEREO);
  std::vector<std::string> errors;
  std::vector<unsigned char> pcm(9216);
  frame_decoder* d = decoder_create();
  dt::install_capture(d, &errors);
  int produced = 0;
  EXPECT_EQ(decoder_core_for_test(d, bits.data(), bits.size(), pcm.data(), 4607, 0, &produced), DECODE_ERROR);
  EXPECT_EQ(decoder_core_for_test(d, nullptr, 0, pcm.data(), 9215, 1, &produced), DECODE_ERROR);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "ruvo: Insufficient memory for decoding buffer 4607\n");
  EXPECT_EQ(errors[1], "ruvo: out space too small for unclipped mode\n");
  EXPECT_EQ(decoder_core_for_test(d, nullptr, 0, pcm.data(), 4608, 0, &produced), DECODE_NEED_MORE);
  EXPECT_EQ(decoder_core_for_test(d, nullptr, 0, pcm.data(), 4608, 0, &produced), DECODE_OK);
  EXPECT_EQ(produced, 4608);
  EXPECT_EQ(decoder_core_for_test(d, nullptr, 0, pcm.data(), 9216, 1, &produced), DECODE_OK);
  EXPECT_EQ(produced, 9216);
  decoder_free(d);
}

// A full-scale sine clips at 32767 and -32768 in 16-bit output, while the float output goes beyond.
TEST(DecoderStream, ClippingAndFloatRange) {
  auto bits = dt::shared_file("ref-samples/conformance/l3-sin1k0db.bit");
  auto s16 = dt::decode_ours(bits);
  auto fl = dt::decode_ours(bits, 0, true);
  EXPECT_EQ(*std::max_element(s16.pcm.begin(), s16.pcm.end()), 32767);
  EXPECT_EQ(*std::min_element(s16.pcm.begin(), s16.pcm.end()), -32768);
  float peak = 0;
  for (float v : fl.pcm_float) peak = std::max(peak, std::fabs(v));
  EXPECT_GT(peak, 32768.0f);
}

// Damaged streams (random byte changes, cuts and inserted sync words) never crash or hang, and
// each call returns at most one frame.
TEST(DecoderStream, DamagedInputIsSafe) {
  std::mt19937 rng(20261222);
  const char* names[] = {L1_STEREO, L2_STEREO, L3_MONO, L3_STEREO, L3_LSF};
  for (int round = 0; round < 40; ++round) {
    auto bits = dt::shared_file(names[round % 5]);
    bits.resize(std::min<size_t>(bits.size(), 20000));
    int changes = 1 + static_cast<int>(rng() % 200);
    for (int i = 0; i < changes; ++i) {
      size_t at = rng() % bits.size();
      switch (rng() % 3) {
        case 0: bits[at] = static_cast<uint8_t>(rng()); break;
        case 1: bits[at] = 0xff; if (at + 1 < bits.size()) bits[at + 1] = static_cast<uint8_t>(0xe0 | rng()); break;
        default: bits.erase(bits.begin() + at, bits.begin() + std::min(bits.size(), at + rng() % 50)); break;
      }
      if (bits.empty()) bits.push_back(0);
    }
    auto got = dt::decode_ours(bits, (round & 1) ? 1 + rng() % 700 : 0, round & 2);
    EXPECT_LE(got.max_samples_per_call, 1152) << "round " << round;
  }
}

}  // namespace

namespace {

// A stream that changes from stereo to mono is followed once the new format is confirmed by a
// second header: every frame of both parts decodes, and the channel count reported changes.
TEST(DecoderStream, FollowsConfirmedFormatChange) {
  auto stereo = dt::shared_file(L2_STEREO);
  auto mono = dt::shared_file("ref-samples/conformance/l2-fl13.bit");
  auto a = dt::decode_ours(stereo), b = dt::decode_ours(mono);
  auto both = stereo;
  both.insert(both.end(), mono.begin(), mono.end());
  for (size_t chunk : {size_t{0}, size_t{1}, size_t{1000}}) {
    auto got = dt::decode_ours(both, chunk);
    EXPECT_EQ(got.frames, a.frames + b.frames) << chunk;
    EXPECT_EQ(got.channels, 1) << chunk;
    EXPECT_EQ(got.pcm.size(), a.pcm.size() + b.pcm.size()) << chunk;
  }
}

}  // namespace

namespace {

// A stream shorter than the Info-frame probe (five 36-byte frames of 8 kbps at 16 kHz) decodes
// like the same frames at the start of a longer stream, fed whole or byte by byte.
TEST(DecoderStream, StreamShorterThanTheInfoProbe) {
  auto bits = dt::shared_file("ref-samples/conformance/M2L3_bitrate_16_all.bit");
  ASSERT_EQ(frame_size_at(bits, 0), 36u);
  auto full = dt::decode_ours(bits);
  std::vector<uint8_t> five(bits.begin(), bits.begin() + 5 * 36);
  for (size_t chunk : {size_t{0}, size_t{1}}) {
    auto got = dt::decode_ours(five, chunk);
    EXPECT_EQ(got.frames, 5) << chunk;
    ASSERT_EQ(got.pcm.size(), 5u * 576);
    EXPECT_TRUE(std::equal(got.pcm.begin(), got.pcm.end(), full.pcm.begin())) << chunk;
  }
}

}  // namespace

namespace {

// Out-of-range side information is reported with its message and decoding goes on: window
// switching with block type 0, a region-1 index past 22, main data longer than the frame, and a
// granule whose scalefactors already use more bits than it has.
TEST(DecoderStream, SideInformationMessages) {
  const auto clean = dt::shared_file(L3_MONO);  // MPEG-1 mono, no CRC
  // Side information of MPEG-1 mono: main_data_begin 9, private 5, scfsi 4, then per granule 59
  // bits: part2_3_length 12, big_values 9, global_gain 8, scalefac_compress 4, window switching 1,
  // 22 bits of block or region fields, preflag, scalefac_scale, count1table_select.
  const size_t first = frame_size_at(clean, 0);
  const size_t second = first * 8 + 32 + 18;  // granule 0 of the second frame
  struct edit { size_t bit; int count; uint32_t value; };
  struct row {
    std::vector<edit> edits;
    std::string message;  // expected report (a prefix when it ends without a newline)
  };
  const std::string room = std::to_string(1024 - static_cast<int>(first - 4 - 17));
  const row rows[] = {
      {{{second + 33, 3, 0b100}}, "Blocktype == 0 and window-switching == 1 not allowed.\n"},
      {{{second + 33, 1, 0}, {second + 49, 4, 15}, {second + 53, 3, 7}}, "region1index > 22\n"},
      {{{32 + 18, 12, 4095}, {32 + 18 + 59, 12, 4095}}, "ruvo: error audio data exceeds framesize by " + room + " bytes\n"},
      {{{second, 12, 1}}, "ruvo: Can't rewind stream by "},
  };
  for (const row& r : rows) {
    auto bits = clean;
    for (const edit& e : r.edits) set_bits(bits, e.bit, e.count, e.value);
    auto got = dt::decode_ours(bits);
    int seen = 0;
    for (const std::string& line : got.errors) seen += line.rfind(r.message, 0) == 0 ? 1 : 0;
    EXPECT_GE(seen, 1) << r.message << (got.errors.empty() ? "" : " first report: " + got.errors[0]);
    EXPECT_GT(got.frames, 0) << r.message;
  }
}

}  // namespace
