// The whole bitstream path proven by independent decoders: the filterbank, Huffman coding, the bit
// reservoir and the writer, driven by a plain test quantizer (one global gain per granule, zero
// scalefactors), must give streams that libmpg123 and libmad decode without errors, to the right
// number of samples, and back to the input.
#include <gtest/gtest.h>

#include "decoder/frame_decoder.h"
#include "encoder/bit_writer.h"
#include "encoder/gain_analysis.h"
#include "encoder/huffman.h"
#include "util/plain_quantizer.h"
#include "util/test_util.h"

namespace {

struct e2e_case {
  int rate;
  int channels;
  bool mid_side;
  int kbps;
  bool crc;
  bool reservoir;
  bool short_blocks;
  double min_snr_db;
};

std::string case_name(const e2e_case& c) {
  std::string n = std::to_string(c.rate) + "_" + std::to_string(c.kbps) + "k_" +
                  (c.channels == 1 ? "mono" : (c.mid_side ? "ms" : "lr"));
  if (c.crc) n += "_crc";
  if (!c.reservoir) n += "_nores";
  if (c.short_blocks) n += "_short";
  return n;
}

std::vector<e2e_case> cases() {
  std::vector<e2e_case> v;
  // Every rate, mono and both stereo codings, CRC on every other case.
  const int rates[] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};
  bool crc = false;
  for (int rate : rates) {
    const int kbps = rate >= 32000 ? 128 : (rate >= 16000 ? 64 : 32);
    for (int layout = 0; layout < 3; ++layout) {
      v.push_back({rate, layout == 0 ? 1 : 2, layout == 2, kbps, crc, true, false, 13.0});
      crc = !crc;
    }
  }
  // Several bitrates, the reservoir off, forced short blocks.
  for (int kbps : {32, 64, 192, 320}) v.push_back({44100, 2, true, kbps, false, true, false, 13.0});
  // 8 kbps stereo at 22050 Hz leaves 5 bytes of main data per frame. (With CRC protection it would be
  // 3 bytes, and there libmpg123 decodes the second channel differently from libmad, which agrees
  // with the same frame written unprotected; the CRC cases therefore run at 24 and 160 kbps.)
  v.push_back({22050, 2, false, 8, false, true, false, 4.0});
  for (int kbps : {24, 160}) v.push_back({22050, 2, false, kbps, true, true, false, 13.0});
  for (int kbps : {8, 64}) v.push_back({8000, 1, false, kbps, false, true, false, 12.0});
  v.push_back({44100, 2, false, 128, false, false, false, 13.0});
  v.push_back({16000, 1, false, 32, true, false, false, 13.0});
  for (int rate : {44100, 32000, 22050, 16000, 11025, 8000}) {
    const int kbps = rate >= 32000 ? 128 : (rate >= 16000 ? 64 : 32);
    v.push_back({rate, 2, rate == 22050, kbps, rate == 16000, rate != 32000, true, 12.0});
    v.push_back({rate, 1, false, kbps, false, true, true, 12.0});
  }
  return v;
}

class BitstreamE2E : public ::testing::TestWithParam<e2e_case> {};

// A stream of a music-like signal decodes with libmpg123 and with libmad without a single error, to
// exactly the frames' samples, and comes back close to the input.
TEST_P(BitstreamE2E, DecodesBackToTheInput) {
  const e2e_case c = GetParam();
  const int seconds_samples = c.rate;  // one second
  const std::vector<int16_t> input = zt::music16(seconds_samples, c.channels, c.rate, 7);
  pq::encode_options o;
  o.format.rate = c.rate;
  o.format.channels = c.channels;
  o.format.channel_mode = c.channels == 1 ? MODE_MONO : (c.mid_side ? MODE_JOINT_STEREO : MODE_STEREO);
  o.format.kbps = c.kbps;
  o.format.crc = c.crc;
  o.format.reservoir = c.reservoir;
  o.short_blocks = c.short_blocks;
  o.mid_side = c.mid_side;
  const pq::encode_result r = pq::encode_pcm(input, o);
  ASSERT_TRUE(r.errors.empty()) << r.errors.front();
  // The tag frame is there unless one frame of the tag's bitrate is too small to hold the tag.
  const int sideinfo_len =
      (c.rate >= 32000 ? (c.channels == 2 ? 36 : 21) : (c.channels == 2 ? 21 : 13)) + (c.crc ? 2 : 0);
  const int tag_bytes = (c.rate >= 32000 ? 144000 : 72000) * c.kbps / c.rate;
  const int tag_frames = tag_bytes >= sideinfo_len + 156 ? 1 : 0;
  EXPECT_EQ(r.tag_frame_size, tag_frames ? tag_bytes : 0);
  if (c.reservoir && c.kbps <= 64) {
    EXPECT_GT(r.largest_main_data_begin, 0);
  }
  if (!c.reservoir) {
    EXPECT_EQ(r.largest_main_data_begin, 0);
  }

  const int spf = c.rate >= 32000 ? 1152 : 576;
  const bt::decoded mpg = bt::decode_mpg123(r.bytes);
  const bt::decoded mad = bt::decode_mad(r.bytes);
  EXPECT_EQ(mpg.errors, 0);
  EXPECT_EQ(mad.errors, 0);
  EXPECT_EQ(mpg.rate, c.rate);
  EXPECT_EQ(mad.rate, c.rate);
  EXPECT_EQ(mpg.channels, c.channels);
  EXPECT_EQ(mad.channels, c.channels);
  // libmpg123 skips the tag frame; libmad plays it as one frame of silence.
  EXPECT_EQ(mpg.pcm.size(), static_cast<size_t>(r.frames) * spf * c.channels);
  EXPECT_EQ(mad.pcm.size(), static_cast<size_t>(r.frames + tag_frames) * spf * c.channels);

  int delay_mpg = 0, delay_mad = 0;
  const double snr_mpg = pq::snr_db(input, mpg.pcm, c.channels, &delay_mpg);
  const double snr_mad = pq::snr_db(input, mad.pcm, c.channels, &delay_mad);
  RecordProperty("snr_mpg123_db", std::to_string(snr_mpg));
  std::printf("%s: SNR libmpg123 %.1f dB (delay %d), libmad %.1f dB (delay %d)\n", case_name(c).c_str(), snr_mpg,
              delay_mpg, snr_mad, delay_mad);
  EXPECT_GE(snr_mpg, c.min_snr_db);
  EXPECT_GE(snr_mad, c.min_snr_db);
  EXPECT_EQ(delay_mad, delay_mpg + tag_frames * spf);  // the same stream, the tag frame apart
}

INSTANTIATE_TEST_SUITE_P(Streams, BitstreamE2E, ::testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<e2e_case>& i) { return case_name(i.param); });

// The first bar for this plain quantizer: 128 kbps stereo at 44100 Hz on the music-like signal gives
// at least 15 dB SNR through both decoders, with left/right and with mid/side coding.
TEST(BitstreamE2EQuality, Music128kStereoAtLeast15dB) {
  const std::vector<int16_t> input = zt::music16(3 * 44100, 2, 44100, 11);
  for (bool ms : {false, true}) {
    pq::encode_options o;
    o.format.channel_mode = ms ? MODE_JOINT_STEREO : MODE_STEREO;
    o.mid_side = ms;
    const pq::encode_result r = pq::encode_pcm(input, o);
    ASSERT_TRUE(r.errors.empty());
    const double snr_mpg = pq::snr_db(input, bt::decode_mpg123(r.bytes).pcm, 2);
    const double snr_mad = pq::snr_db(input, bt::decode_mad(r.bytes).pcm, 2);
    std::printf("128 kbps stereo %s: SNR libmpg123 %.2f dB, libmad %.2f dB\n", ms ? "M/S" : "L/R", snr_mpg, snr_mad);
    EXPECT_GE(snr_mpg, 15.0);
    EXPECT_GE(snr_mad, 15.0);

    // madplay, the libmad player, plays the file without a warning and hands out our ancillary fill.
    zt::temp_dir dir;
    zt::write_file(dir.file("m.mp3"), r.bytes);
    const zt::run_result mp = zt::run({"madplay", "-q", "-o", "raw:" + dir.file("m.raw"),
                                       "--ancillary-output=" + dir.file("anc.bin"), dir.file("m.mp3")});
    EXPECT_EQ(mp.exit_code, 0);
    EXPECT_EQ(mp.err, "");
    const size_t raw = zt::read_file(dir.file("m.raw")).size();
    std::printf("madplay: %zu bytes of PCM, frames %d\n", raw, r.frames);
    EXPECT_EQ(raw, static_cast<size_t>(r.frames) * 1152 * 2 * 2);
    const std::vector<uint8_t> anc = zt::read_file(dir.file("anc.bin"));
    // The fill need not start on a byte boundary of madplay's packed output: look at every bit offset.
    int found = 0;
    for (int shift = 0; shift < 8; ++shift) {
      std::string text;
      for (size_t i = 0; i + 1 < anc.size(); ++i) text.push_back(static_cast<char>((anc[i] << shift) | (anc[i + 1] >> (8 - shift))));
      for (size_t at = text.find("ZEKO"); at != std::string::npos; at = text.find("ZEKO", at + 1)) ++found;
    }
    std::printf("madplay: %d fills start with ZEKO in %zu ancillary bytes\n", found, anc.size());
    EXPECT_GT(found, 0);
  }
}

// Frames of changing bitrate (every index in turn at random) and free-format frames decode with both
// decoders; for the variable stream mutagen and mediainfo take the frame count from our Xing frame.
TEST(BitstreamE2EFormats, VariableBitrateAndFreeFormat) {
  for (int rate : {44100, 22050, 8000}) {
    for (bool vbr : {true, false}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, " << (vbr ? "variable" : "free format"));
      const std::vector<int16_t> input = zt::music16(rate, 2, rate, 5);
      pq::encode_options o;
      o.format.rate = rate;
      o.format.kbps = rate >= 32000 ? 128 : 64;
      o.vbr = vbr;
      o.free_format = !vbr;
      const pq::encode_result r = pq::encode_pcm(input, o);
      ASSERT_TRUE(r.errors.empty()) << r.errors.front();
      const int spf = rate >= 32000 ? 1152 : 576;
      const bt::decoded mpg = bt::decode_mpg123(r.bytes);
      const bt::decoded mad = bt::decode_mad(r.bytes);
      EXPECT_EQ(mpg.errors, 0);
      EXPECT_EQ(mad.errors, 0);
      EXPECT_EQ(mpg.pcm.size(), static_cast<size_t>(r.frames) * spf * 2);
      EXPECT_EQ(mad.pcm.size(), static_cast<size_t>(r.frames + 1) * spf * 2);
      EXPECT_GE(pq::snr_db(input, mpg.pcm, 2), vbr ? 8.0 : 13.0);
      EXPECT_GE(pq::snr_db(input, mad.pcm, 2), vbr ? 8.0 : 13.0);
      if (!vbr) continue;
      zt::temp_dir dir;
      const std::string path = dir.file("v.mp3");
      zt::write_file(path, r.bytes);
      const zt::run_result mi = zt::run({"mediainfo", "--Inform=Audio;%FrameCount%|%BitRate_Mode%", path});
      EXPECT_EQ(mi.out, std::to_string(r.frames) + "|VBR\n");
      const zt::run_result m = zt::run(
          {"/usr/bin/python3", "-c", "import sys\nfrom mutagen.mp3 import MP3\nprint('%.6f' % MP3(sys.argv[1]).info.length)", path});
      EXPECT_NEAR(std::stod(m.out), static_cast<double>(r.frames) * spf / rate, 1e-6) << m.err;
    }
  }
}

// Block types that switch normal, start, short, short, stop (the windows of the standard's
// sequence) decode with both decoders at every version.
TEST(BitstreamE2EFormats, SwitchingBlockTypes) {
  for (int rate : {44100, 22050, 8000}) {
    SCOPED_TRACE(testing::Message() << rate << " Hz");
    const std::vector<int16_t> input = zt::music16(rate, 2, rate, 6);
    pq::encode_options o;
    o.format.rate = rate;
    o.format.kbps = rate >= 32000 ? 128 : (rate >= 16000 ? 64 : 32);
    o.switching = true;
    const pq::encode_result r = pq::encode_pcm(input, o);
    ASSERT_TRUE(r.errors.empty()) << r.errors.front();
    const bt::decoded mpg = bt::decode_mpg123(r.bytes);
    const bt::decoded mad = bt::decode_mad(r.bytes);
    EXPECT_EQ(mpg.errors, 0);
    EXPECT_EQ(mad.errors, 0);
    const double snr_mpg = pq::snr_db(input, mpg.pcm, 2), snr_mad = pq::snr_db(input, mad.pcm, 2);
    std::printf("switching blocks %d Hz: SNR libmpg123 %.1f dB, libmad %.1f dB\n", rate, snr_mpg, snr_mad);
    EXPECT_GE(snr_mpg, 12.0);
    EXPECT_GE(snr_mad, 12.0);
  }
}

// With decode-to-measure on, the bytes handed out are decoded again: the peak found is the decoded
// signal's peak, near the input's, and the loudness analyser gets the decoded audio.
TEST(BitstreamE2EMeasure, DecodeToMeasurePeakAndLoudness) {
  const std::vector<int16_t> input = zt::music16(2 * 44100, 2, 44100, 3);
  pq::encode_options o;
  o.measure = true;
  const pq::encode_result r = pq::encode_pcm(input, o);
  ASSERT_TRUE(r.errors.empty());
  int input_peak = 0;
  for (int16_t v : input) input_peak = std::max(input_peak, std::abs(static_cast<int>(v)));
  int decoded_peak = 0;
  for (int16_t v : bt::decode_mad(r.bytes).pcm) decoded_peak = std::max(decoded_peak, std::abs(static_cast<int>(v)));
  EXPECT_NEAR(r.peak_sample, decoded_peak, 0.02 * decoded_peak + 2);
  EXPECT_NEAR(r.peak_sample, input_peak, 0.3 * input_peak);

  gain_analyzer direct{};
  ASSERT_EQ(gain_init(&direct, 44100), 1);
  std::vector<float> l(input.size() / 2), rr(input.size() / 2);
  for (size_t i = 0; i < l.size(); ++i) l[i] = input[2 * i], rr[i] = input[2 * i + 1];
  gain_analyze(&direct, l.data(), rr.data(), static_cast<int>(l.size()), 2);
  const float expected = gain_track_result(&direct);
  ASSERT_NE(expected, GAIN_NOT_ENOUGH_SAMPLES);
  std::printf("decode-to-measure: peak %.1f (decoded %d, input %d), gain %.2f dB (input %.2f dB)\n", r.peak_sample,
              decoded_peak, input_peak, r.track_gain_db, expected);
  EXPECT_NEAR(r.track_gain_db, expected, 1.0);
}

}  // namespace
