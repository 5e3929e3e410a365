// Constant-bitrate encoding end to end through the encoder's interface (create, accessors,
// initialization, encode, flush): the streams must decode with libmpg123 and libmad without errors,
// to the right length, close to the input, with every frame at the chosen bitrate and the bit
// reservoir within its limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "encoder/encoder_params.h"
#include "util/bitstream_util.h"
#include "util/pipeline_util.h"
#include "util/test_util.h"

namespace {

struct cbr_case {
  int rate;
  int channels;
  int kbps;
  double min_snr_db;  // music16, least-squares level fit (measured values are in the comments)
  bool crc = false;
  bool no_reservoir = false;
};

std::string case_name(const testing::TestParamInfo<cbr_case>& info) {
  const cbr_case& c = info.param;
  return std::to_string(c.rate) + "_" + std::to_string(c.kbps) + "k_" + (c.channels == 1 ? "mono" : "stereo") +
         (c.crc ? "_crc" : "") + (c.no_reservoir ? "_noreservoir" : "");
}

class CbrStream : public testing::TestWithParam<cbr_case> {};

// Two seconds of music16 come back from both decoders without errors, at the input rate, one frame
// per 576 x granules samples of delay + input + padding, at the SNR bar; every frame carries the
// chosen bitrate index, and the reservoir is never overdrawn nor reaches past main_data_begin's field.
TEST_P(CbrStream, DecodesCleanlyAtTheChosenBitrate) {
  const cbr_case c = GetParam();
  const std::vector<int16_t> pcm = zt::music16(2 * c.rate, c.channels, c.rate);
  pl::encode_setup setup;
  setup.rate = c.rate;
  setup.channels = c.channels;
  setup.kbps = c.kbps;
  setup.crc = c.crc;
  setup.no_reservoir = c.no_reservoir;
  const pl::encode_output e = pl::encode(pcm, setup);
  ASSERT_EQ(e.init_result, 0);
  ASSERT_EQ(e.error, 0);

  const int spf = c.rate > 24000 ? 1152 : 576;
  const int n = static_cast<int>(pcm.size()) / c.channels;
  EXPECT_EQ(e.delay, 576);
  EXPECT_EQ((e.delay + n + e.padding) % spf, 0);
  EXPECT_EQ(e.frames, (e.delay + n + e.padding) / spf);

  int bad_begin = 0;
  const std::vector<bt::read_frame> frames = bt::read_frames(e.bytes, 0, &bad_begin);
  EXPECT_EQ(bad_begin, 0);
  ASSERT_GE(frames.size(), static_cast<size_t>(e.frames));
  const size_t tag_frames = frames.size() - e.frames;
  EXPECT_LE(tag_frames, 1u);
  const int index = bt::bitrate_index_of(c.rate, c.kbps);
  size_t end = 0;
  for (const bt::read_frame& f : frames) {
    EXPECT_EQ(f.bitrate_index, index) << "frame at " << f.offset;
    EXPECT_EQ(f.rate, c.rate);
    EXPECT_EQ(f.protection, c.crc ? 0 : 1);
    if (c.no_reservoir) EXPECT_EQ(f.main_data_begin, 0);
    if (c.crc) {
      // The CRC covers header bytes 2 and 3 and the side information after the CRC word.
      std::vector<uint8_t> covered(e.bytes.begin() + f.offset + 2, e.bytes.begin() + f.offset + 4);
      covered.insert(covered.end(), e.bytes.begin() + f.offset + 6, e.bytes.begin() + f.offset + f.sideinfo_len);
      EXPECT_EQ(f.crc_word, bt::crc16_msb(covered.data(), covered.size())) << "frame at " << f.offset;
    }
    end = f.offset + f.frame_len;
  }
  EXPECT_EQ(end, e.bytes.size()) << "bytes after the last frame";
  EXPECT_GE(e.lowest_reservoir, 0);
  EXPECT_LE(e.largest_main_data_begin, spf == 1152 ? 511 : 255);

  const bt::decoded a = bt::decode_mpg123(e.bytes);
  const bt::decoded b = bt::decode_mad(e.bytes);
  for (const bt::decoded* d : {&a, &b}) {
    EXPECT_EQ(d->errors, 0);
    EXPECT_EQ(d->rate, c.rate);
    EXPECT_EQ(d->channels, c.channels);
    EXPECT_EQ(d->pcm.size(), frames.size() * spf * c.channels);
    int delay = 0;
    const double snr = pl::fitted_snr_db(pcm, d->pcm, c.channels, 3000, &delay);
    std::printf("%s snr %.2f dB delay %d\n", d == &a ? "mpg123" : "libmad", snr, delay);
    EXPECT_GE(snr, c.min_snr_db);
    // The decoders' own delay (529) comes after the encoder's and the tag frame.
    EXPECT_EQ(delay, 576 + 529 + static_cast<int>(tag_frames) * spf);
  }
}

// Bars about 1 dB under the measured SNR (in the comments): music16 carries white noise 18 dB under
// the partials, which a perceptual coder rightly leaves coarse, so a plain quantizer with one gain per
// granule lands within a dB of these figures too (20.8 dB at 44100 Hz, 128 kbps).
INSTANTIATE_TEST_SUITE_P(Rates, CbrStream,
                         testing::Values(cbr_case{44100, 2, 128, 19.0},   // 20.3
                                         cbr_case{48000, 2, 128, 18.5},   // 19.6
                                         cbr_case{44100, 2, 192, 22.0, true},  // 23.4, with CRC
                                         cbr_case{44100, 2, 128, 19.0, false, true},  // 20.4, no reservoir
                                         cbr_case{32000, 2, 96, 18.0},    // 19.2
                                         cbr_case{44100, 1, 64, 18.5},    // 19.8
                                         cbr_case{22050, 2, 64, 17.0},    // 18.0
                                         cbr_case{16000, 1, 32, 20.0},    // 21.3
                                         cbr_case{24000, 1, 48, 20.0},    // 21.0
                                         cbr_case{11025, 2, 32, 15.0},    // 15.9
                                         cbr_case{12000, 1, 24, 19.5},    // 20.8
                                         cbr_case{8000, 2, 24, 17.0},     // 18.0
                                         cbr_case{8000, 1, 16, 19.0}),    // 20.0
                         case_name);

std::vector<int16_t> mix(const std::vector<std::vector<int16_t>>& parts) {
  std::vector<int16_t> out(parts[0].size(), 0);
  for (const auto& p : parts)
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int16_t>(out[i] + p[i]);
  return out;
}

// Tones of very different levels come back at high fidelity over the whole stream and already in
// its first 4096 samples, where the signal starts abruptly. (A waveform SNR does not reward
// perceptual noise shaping, so this bar is about accuracy, not about beating a plain quantizer.)
TEST(CbrQuality, TonesAreAccurateFromTheStart) {
  const int n = 44100 * 2;
  const std::vector<int16_t> pcm = mix({zt::sine16(n, 2, 44100, 440.0, 12000.0), zt::sine16(n, 2, 44100, 3000.0, 400.0),
                                        zt::sine16(n, 2, 44100, 8000.0, 150.0)});
  pl::encode_setup setup;
  const pl::encode_output ours = pl::encode(pcm, setup);
  ASSERT_EQ(ours.error, 0);
  const bt::decoded d = bt::decode_mpg123(ours.bytes);
  ASSERT_EQ(d.errors, 0);
  const double whole = pl::fitted_snr_db(pcm, d.pcm, 2, 3000);
  const std::vector<int16_t> start(pcm.begin(), pcm.begin() + 2 * 4096);
  const double first = pl::fitted_snr_db(start, d.pcm, 2, 3000);
  std::printf("tones: %.2f dB, first 4096 samples %.2f dB\n", whole, first);
  EXPECT_GE(whole, 60.0);  // measured 73
  EXPECT_GE(first, 50.0);  // measured 65
}

// SNR in dB of the stretch [from, to) of input channel 0 against the decoded output delayed by
// delay, with the decoded level fitted over the stretch [2000, 20000) of the tone.
double stretch_snr_db(const std::vector<int16_t>& input, const std::vector<int16_t>& decoded, int delay, int from,
                      int to) {
  double xy = 0, yy = 0;
  for (int i = 2000; i < 20000; ++i) {
    xy += double(input[2 * i]) * decoded[2 * (i + delay)];
    yy += double(decoded[2 * (i + delay)]) * decoded[2 * (i + delay)];
  }
  const double gain = yy > 0 ? xy / yy : 1.0;
  double signal = 0, noise = 0;
  for (int i = from; i < to; ++i) {
    const double x = input[2 * i], y = gain * decoded[2 * (i + delay)];
    signal += x * x;
    noise += (x - y) * (x - y);
  }
  return 10.0 * std::log10(signal / std::max(noise, 1e-9));
}

// A click in a quiet tone switches the granules around it to short blocks, which keeps the click's
// quantization noise (pre-echo) out of the tone 400 samples and more before it; the quiet stretch
// away from the stream's start and the click stays in long blocks. With long blocks only the noise
// spreads over the whole long window.
TEST(CbrQuality, ClickGivesShortBlocks) {
  const int rate = 44100;
  std::vector<int16_t> pcm = zt::sine16(rate, 2, rate, 440.0, 300.0);
  const int click = rate / 2;
  for (int i = click; i < click + 32; ++i) pcm[2 * i] = pcm[2 * i + 1] = 20000;
  pl::encode_setup setup;
  const pl::encode_output e = pl::encode(pcm, setup);
  ASSERT_EQ(e.error, 0);
  const std::vector<bt::read_frame> frames = bt::read_frames(e.bytes, 0);
  const int tag_frames = static_cast<int>(frames.size()) - e.frames;
  // Frame f (after the tag frame) codes stream samples from 1152 f - 576 of the input on.
  const int click_frame = (click + 576) / 1152 + tag_frames;
  int short_near = 0, short_far = 0;
  for (int f = 0; f < static_cast<int>(frames.size()); ++f) {
    for (int gr = 0; gr < 2; ++gr)
      for (int ch = 0; ch < 2; ++ch) {
        if (frames[f].gr[gr][ch].block_type != 2) continue;
        if (std::abs(f - click_frame) <= 1) ++short_near;
        else if (f >= 5 && f < click_frame - 3) ++short_far;
      }
  }
  EXPECT_GT(short_near, 0);
  EXPECT_EQ(short_far, 0);
  // Start and stop blocks frame the short ones.
  for (int f = 1; f < static_cast<int>(frames.size()); ++f)
    for (int ch = 0; ch < 2; ++ch) {
      const int before = frames[f].gr[0][ch].block_type, prev = frames[f - 1].gr[1][ch].block_type;
      if (before == 2) EXPECT_TRUE(prev == 1 || prev == 2) << "frame " << f;
    }

  setup.short_block_policy = 2;  // never short
  const pl::encode_output long_only = pl::encode(pcm, setup);
  const bt::decoded d = bt::decode_mpg123(e.bytes);
  const bt::decoded l = bt::decode_mpg123(long_only.bytes);
  // The tone is periodic, so the delay is the known one: the encoder's, the decoder's and the tag frame.
  const int delay = 576 + 529 + 1152 * tag_frames;
  const double shaped = stretch_snr_db(pcm, d.pcm, delay, click - 800, click - 400);
  const double smeared = stretch_snr_db(pcm, l.pcm, delay, click - 800, click - 400);
  std::printf("tone before the click: %.2f dB with short blocks, %.2f dB with long blocks only\n", shaped, smeared);
  EXPECT_GE(shaped, 40.0);   // measured 54
  EXPECT_LE(smeared, 20.0);  // measured 6
}

// At 44100 Hz and 128 kbps the first audio frame is unpadded, the next one padded, and the frames
// average 417.96 bytes.
TEST(CbrQuality, PaddingKeepsTheAverageBitrate) {
  const std::vector<int16_t> pcm = zt::music16(44100 * 2, 2, 44100);
  pl::encode_setup setup;
  setup.info_tag = false;
  const pl::encode_output e = pl::encode(pcm, setup);
  const std::vector<bt::read_frame> frames = bt::read_frames(e.bytes, 0);
  ASSERT_GE(frames.size(), 50u);
  EXPECT_EQ(frames[0].padding, 0);
  EXPECT_EQ(frames[1].padding, 1);
  double bytes = 0;
  for (const auto& f : frames) bytes += f.frame_len;
  EXPECT_NEAR(bytes / frames.size(), 2.0 * 128 * 72000 / 44100, 0.5);
}

// Digital silence (long enough to fill the perceptual-entropy history with zeros) and then music:
// the silent stretch decodes to silence and the music after it comes back as usual.
TEST(CbrQuality, SilenceThenMusic) {
  const int rate = 44100;
  std::vector<int16_t> pcm(2 * rate * 3 / 2, 0);
  const std::vector<int16_t> music = zt::music16(rate, 2, rate);
  pcm.insert(pcm.end(), music.begin(), music.end());
  pl::encode_setup setup;
  const pl::encode_output e = pl::encode(pcm, setup);
  ASSERT_EQ(e.error, 0);
  const bt::decoded d = bt::decode_mad(e.bytes);
  ASSERT_EQ(d.errors, 0);
  ASSERT_GT(d.pcm.size(), pcm.size());
  int loudest = 0;
  for (size_t i = 0; i < static_cast<size_t>(2 * rate); ++i) loudest = std::max(loudest, std::abs(int(d.pcm[i])));
  EXPECT_LE(loudest, 1);
  std::vector<int16_t> tail(d.pcm.begin() + 2 * (rate * 3 / 2), d.pcm.end());
  EXPECT_GE(pl::fitted_snr_db(music, tail, 2, 3000), 19.0);
}

// Joint stereo codes mid/side where it pays: nearly always for two equal channels, rarely for two
// unrelated ones; forced mid/side codes every frame mid/side, a click in one channel included.
TEST(CbrQuality, MidSideDecision) {
  const int rate = 44100;
  const std::vector<int16_t> mono = zt::music16(rate, 1, rate);
  const std::vector<int16_t> other = zt::music16(rate, 1, rate, 99);
  std::vector<int16_t> same(2 * rate), unrelated(2 * rate);
  for (int i = 0; i < rate; ++i) {
    same[2 * i] = same[2 * i + 1] = mono[i];
    unrelated[2 * i] = mono[i];
    unrelated[2 * i + 1] = static_cast<int16_t>(other[(i * 7) % rate] / 2);
  }
  std::vector<int16_t> clicked = same;
  for (int i = rate / 2; i < rate / 2 + 64; ++i) clicked[2 * i] = static_cast<int16_t>(i % 2 ? 24000 : -24000);

  auto ms_share = [](const pl::encode_output& e) {
    const std::vector<bt::read_frame> frames = bt::read_frames(e.bytes, 0);
    int ms = 0;
    for (const auto& f : frames) ms += f.mode == 1 && f.mode_ext == 2;
    return static_cast<double>(ms) / frames.size();
  };
  pl::encode_setup setup;
  setup.channel_mode = MODE_JOINT_STEREO;
  setup.info_tag = false;
  EXPECT_GE(ms_share(pl::encode(same, setup)), 0.9);
  EXPECT_LE(ms_share(pl::encode(unrelated, setup)), 0.1);

  setup.force_mid_side = true;
  const pl::encode_output forced = pl::encode(clicked, setup);
  EXPECT_EQ(ms_share(forced), 1.0);
  EXPECT_EQ(bt::decode_mad(forced.bytes).errors, 0);
}

struct search_case {
  int quality;
  int noise_compare;
};

class CbrSearch : public testing::TestWithParam<search_case> {};

// Every quality level's search (full outer search, the amplification modes, half steps, no noise
// shaping) and every comparison method gives a stream both decoders accept, close to the input.
TEST_P(CbrSearch, EveryVariantDecodes) {
  const std::vector<int16_t> pcm = zt::music16(44100, 2, 44100);
  pl::encode_setup setup;
  setup.quality = GetParam().quality;
  setup.noise_compare = GetParam().noise_compare;
  const pl::encode_output e = pl::encode(pcm, setup);
  ASSERT_EQ(e.error, 0);
  EXPECT_GE(e.lowest_reservoir, 0);
  for (const bt::decoded& d : {bt::decode_mpg123(e.bytes), bt::decode_mad(e.bytes)}) {
    EXPECT_EQ(d.errors, 0);
    EXPECT_GE(pl::fitted_snr_db(pcm, d.pcm, 2, 3000), 18.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, CbrSearch,
                         testing::Values(search_case{0, -1}, search_case{1, -1}, search_case{2, -1},
                                         search_case{4, -1}, search_case{5, -1}, search_case{7, -1},
                                         search_case{3, 0}, search_case{3, 1}, search_case{3, 2},
                                         search_case{3, 3}, search_case{3, 4}, search_case{3, 5},
                                         search_case{3, 6}, search_case{3, 7}, search_case{3, 8}),
                         [](const testing::TestParamInfo<search_case>& info) {
                           return "q" + std::to_string(info.param.quality) + "_method" +
                                  (info.param.noise_compare < 0 ? std::string("default")
                                                                : std::to_string(info.param.noise_compare));
                         });

}  // namespace
