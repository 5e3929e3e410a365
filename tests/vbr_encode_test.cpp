// The variable and average bitrate modes judged end to end: the program's streams decode without an
// error in libmpg123 and libmad, frames choose their own bitrate within the limits, the tag frame
// counts the stream, quality costs bits and buys signal-to-noise ratio, and ABR lands near its target.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "encoder/bit_writer.h"
#include "encoder/encode_entry.h"
#include "encoder/encoder_init.h"
#include "encoder/encoder_state.h"
#include "encoder/info_tag.h"
#include "encoder/quantize.h"
#include "encoder/quantize_vbr_new.h"
#include "encoder/quantize_tables.h"
#include "util/bitstream_util.h"
#include "util/config_util.h"
#include "util/test_util.h"

namespace {

constexpr int SECONDS = 2;        // length of the quality ladder's signal
constexpr int TABLE_SECONDS = 1;  // length of each signal of the mode table

enum signal_kind { MUSIC, SINE, SILENCE };

std::vector<int16_t> make_signal(signal_kind kind, int rate, int channels) {
  const int frames = rate * TABLE_SECONDS;
  if (kind == MUSIC) return zt::music16(frames, channels, rate, 7);
  if (kind == SINE) return zt::sine16(frames, channels, rate, rate / 20.0, 12000.0);
  return std::vector<int16_t>(static_cast<size_t>(frames) * channels, 0);
}

struct encoded {
  int exit_code = -1;
  std::string err;
  std::vector<uint8_t> bytes;             // the whole file
  size_t start = 0;                       // first byte after an ID3v2 tag
  size_t audio_end = 0;                   // one past the last frame
  std::vector<bt::read_frame> frames;     // every frame, the tag frame first
  std::string path;
};

encoded encode(const zt::temp_dir& dir, const std::string& name, const std::vector<int16_t>& pcm, int rate,
               int channels, const std::vector<std::string>& mode) {
  const std::string wav = dir.file(name + ".wav");
  encoded e;
  e.path = dir.file(name + ".mp3");
  zt::write_file(wav, zt::make_wav16(pcm, channels, rate));
  std::vector<std::string> argv = {zt::program_path(), "127.0.0.1:45127", "--silent"};
  argv.insert(argv.end(), mode.begin(), mode.end());
  argv.push_back(wav);
  argv.push_back(e.path);
  const zt::run_result r = zt::run(argv);
  e.exit_code = r.exit_code;
  e.err = r.err;
  if (!zt::file_exists(e.path)) return e;
  e.bytes = zt::read_file(e.path);
  const std::vector<uint8_t>& b = e.bytes;
  if (b.size() > 10 && b[0] == 'I' && b[1] == 'D' && b[2] == '3')
    e.start = 10 + ((b[6] & 0x7F) << 21 | (b[7] & 0x7F) << 14 | (b[8] & 0x7F) << 7 | (b[9] & 0x7F));
  e.frames = bt::read_frames(b, e.start);
  if (!e.frames.empty()) e.audio_end = e.frames.back().offset + e.frames.back().frame_len;
  return e;
}

int samples_per_frame(const bt::read_frame& f) { return f.granules * 576; }

// Signal-to-noise ratio in dB of decoded against the original (interleaved, same channel count), at the
// best alignment within the codec delay.
double snr_db(const std::vector<int16_t>& original, const std::vector<int16_t>& decoded, int channels) {
  const long n = static_cast<long>(original.size()) / channels;
  const long m = static_cast<long>(decoded.size()) / channels;
  double best = -1e9;
  const long skip = n / 8;                           // leave the attack out of the comparison
  for (long lag = 0; lag <= 2400; ++lag) {
    if (skip + lag >= m) break;
    double sig = 0.0, err = 0.0;
    const long end = std::min(n - skip, m - lag) - 1;
    for (long i = skip; i < end; i += 7) {           // a sparse pass is enough to find the lag
      const double a = original[i * channels], d = decoded[(i + lag) * channels];
      sig += a * a;
      err += (a - d) * (a - d);
    }
    if (err > 0.0) best = std::max(best, 10.0 * std::log10(sig / err));
  }
  return best;
}

// Durations that mutagen reads from the tag frames of the given files, in seconds.
std::vector<double> mutagen_lengths(const std::vector<std::string>& paths) {
  std::string script = "import sys, mutagen.mp3\nfor p in sys.argv[1:]: print(mutagen.mp3.MP3(p).info.length)\n";
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), paths.begin(), paths.end());
  const zt::run_result r = zt::run(argv);
  std::vector<double> out;
  std::istringstream in(r.out);
  double v;
  while (in >> v) out.push_back(v);
  return out;
}

struct mode_case {
  const char* name;
  std::vector<std::string> args;
  int min_kbps = 0, max_kbps = 0;                     // the limits given, 0 for the defaults
};

const std::vector<mode_case>& modes() {
  static const std::vector<mode_case> m = {
      {"V0", {"-V", "0"}},
      {"V2", {"-V", "2"}},
      {"V4", {"-V", "4"}},
      {"V6", {"-V", "6"}},
      {"V9", {"-V", "9"}},
      {"V3_5", {"-V", "3.5"}},
      {"new_V5", {"--vbr-new", "-V", "5"}},
      {"V2_limits", {"-V", "2", "-b", "80", "-B", "128"}, 80, 128},
      {"abr64", {"--abr", "64"}},
      {"abr128", {"--abr", "128"}},
      {"abr192", {"--abr", "192"}},
      {"abr128_limits", {"--abr", "128", "-b", "96", "-B", "144"}, 96, 144},
      {"old_V2", {"--vbr-old", "-V", "2"}},
      {"old_V7_limits", {"--vbr-old", "-V", "7", "-b", "64", "-B", "112"}, 64, 112},
  };
  return m;
}

struct format_case {
  int rate, channels;
};
constexpr format_case FORMATS[] = {{44100, 2}, {22050, 1}, {8000, 1}};

// Every mode at every format and for music, a sine and silence gives a stream that both decoders
// play without an error, whose tag frame counts exactly the frames and bytes behind it (as mutagen
// reads it too), whose frames stay within the mode's bitrate limits and vary them for music, and
// whose decoded length is the frames' length.
TEST(VbrEncode, EveryModeDecodesCleanlyWithTagAndBitrateLimits) {
  zt::temp_dir dir;
  std::vector<std::string> tagged_paths;
  std::vector<double> tag_seconds;
  for (const format_case& fmt : FORMATS) {
    for (signal_kind kind : {MUSIC, SINE, SILENCE}) {
      const std::vector<int16_t> pcm = make_signal(kind, fmt.rate, fmt.channels);
      for (const mode_case& mode : modes()) {
        const std::string name = std::string(mode.name) + "_" + std::to_string(fmt.rate) + "_" + std::to_string(kind);
        SCOPED_TRACE(name);
        const encoded e = encode(dir, name, pcm, fmt.rate, fmt.channels, mode.args);
        ASSERT_EQ(e.exit_code, 0) << e.err;
        ASSERT_GE(e.frames.size(), 3u);
        const bt::read_frame& first = e.frames[0];
        info_tag_data tag{};
        ASSERT_EQ(parse_info_tag(&tag, e.bytes.data() + e.start, static_cast<int>(e.bytes.size() - e.start)), 1);
        EXPECT_EQ(static_cast<size_t>(tag.frames), e.frames.size() - 1);
        EXPECT_EQ(static_cast<size_t>(tag.bytes), e.audio_end - e.start);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.bytes.data() + e.start + first.sideinfo_len), 4), "Xing");

        // Bitrate indices: never free format, within the given limits or the defaults (index 1 to 14;
        // below 16 kHz output every limit is held within 1 to 8). A variable-bitrate frame that is
        // all silence takes index 1 whatever the minimum (there is no minimum enforced here); the
        // average-bitrate loop always starts at the minimum.
        const int version = first.granules == 2 ? 1 : 0;
        const int cap = first.rate < 16000 ? 8 : 14;
        int lowest = 1, highest = cap;
        if (mode.min_kbps)
          while (lowest < cap && layer3_bitrate_kbps(version, lowest) < mode.min_kbps) ++lowest;
        if (mode.max_kbps)
          while (highest > 1 && layer3_bitrate_kbps(version, highest) > mode.max_kbps) --highest;
        const bool abr = mode.args[0] == "--abr";
        std::set<int> indices;
        for (size_t i = 1; i < e.frames.size(); ++i) {
          const int index = e.frames[i].bitrate_index;
          indices.insert(index);
          const bool silent_tail = i + 2 >= e.frames.size();  // the flush pads the end with silence
          if (kind == SILENCE) {
            EXPECT_EQ(index, abr ? lowest : 1) << "frame " << i;
          } else if (!(index == 1 && silent_tail && !abr)) {
            EXPECT_GE(index, lowest) << "frame " << i;
          }
          EXPECT_LE(index, highest) << "frame " << i;
        }
        if (kind == MUSIC && mode.max_kbps == 0) {
          EXPECT_GE(indices.size(), 2u) << "bitrate never changes";
        }

        const std::vector<uint8_t> audio(e.bytes.begin(), e.bytes.begin() + static_cast<long>(e.audio_end));
        const bt::decoded mpg = bt::decode_mpg123(audio);
        const bt::decoded mad = bt::decode_mad(audio);
        EXPECT_EQ(mpg.errors, 0);
        EXPECT_EQ(mad.errors, 0);
        const size_t per_frame = static_cast<size_t>(samples_per_frame(first)) * first.channels;
        EXPECT_EQ(mpg.pcm.size(), static_cast<size_t>(tag.frames) * per_frame);
        EXPECT_EQ(mad.pcm.size(), e.frames.size() * per_frame);
        // Trimmed by the tag's delay and padding, the stream is exactly as long as its input.
        const bt::decoded gapless = bt::decode_mpg123(audio, true);
        EXPECT_EQ(gapless.pcm.size() * fmt.rate, pcm.size() * static_cast<size_t>(first.rate));
        // Input plus the encoder's delay and at most a frame of padding.
        const double seconds = static_cast<double>(tag.frames) * samples_per_frame(first) / first.rate;
        EXPECT_GE(seconds, TABLE_SECONDS);
        EXPECT_LE(seconds, TABLE_SECONDS + (576.0 + 2 * samples_per_frame(first)) / first.rate);
        if (kind == MUSIC) {
          tagged_paths.push_back(e.path);
          tag_seconds.push_back(seconds);
        }
      }
    }
  }
  const std::vector<double> lengths = mutagen_lengths(tagged_paths);
  ASSERT_EQ(lengths.size(), tagged_paths.size());
  for (size_t i = 0; i < lengths.size(); ++i) EXPECT_NEAR(lengths[i], tag_seconds[i], 1e-3) << tagged_paths[i];
}

// A lower -V number buys a larger file and a better signal-to-noise ratio: sizes and SNR grow
// along -V 9, 6, 4, 2, 0, by at least 0.5 dB a step and 6 dB from end to end (measured on this
// signal: 16.9, 18.3, 20.3, 22.2 and 25.1 dB for 21.7 to 65.1 kB).
TEST(VbrEncode, HigherQualityCostsBitsAndGainsSnr) {
  zt::temp_dir dir;
  const std::vector<int16_t> pcm = zt::music16(44100 * SECONDS, 2, 44100, 3);
  std::map<int, size_t> size;
  std::map<int, double> snr;
  for (int v : {9, 6, 4, 2, 0}) {
    const encoded e = encode(dir, "q" + std::to_string(v), pcm, 44100, 2, {"-V", std::to_string(v), "--resample", "44.1"});
    ASSERT_EQ(e.exit_code, 0) << e.err;
    size[v] = e.audio_end - e.start;
    const bt::decoded d = bt::decode_mpg123(std::vector<uint8_t>(e.bytes.begin() + static_cast<long>(e.start),
                                                                 e.bytes.begin() + static_cast<long>(e.audio_end)));
    ASSERT_EQ(d.errors, 0);
    ASSERT_EQ(d.channels, 2);
    ASSERT_EQ(d.rate, 44100) << "-V " << v << " resampled";
    snr[v] = snr_db(pcm, d.pcm, 2);
  }
  std::ostringstream figures;
  for (int v : {9, 6, 4, 2, 0}) figures << " V" << v << ": " << size[v] << " bytes, " << snr[v] << " dB;";
  EXPECT_GT(size[6], size[9]) << figures.str();
  EXPECT_GT(size[4], size[6]) << figures.str();
  EXPECT_GT(size[2], size[4]) << figures.str();
  EXPECT_GT(size[0], size[2]) << figures.str();
  EXPECT_GT(snr[6], snr[9] + 0.5) << figures.str();
  EXPECT_GT(snr[4], snr[6] + 0.5) << figures.str();
  EXPECT_GT(snr[2], snr[4] + 0.5) << figures.str();
  EXPECT_GT(snr[0], snr[2] + 0.5) << figures.str();
  EXPECT_GT(snr[0], snr[9] + 6.0) << figures.str();
}

// ABR's mean bitrate over the audio frames lands within 10 % of the requested one (measured on this
// signal: 61.0, 120.6 and 186.0 kbps for 64, 128 and 192 at 44100 Hz stereo, 46.0 for 48 at
// 22050 Hz mono and 16.0 for 16 at 8000 Hz mono).
TEST(VbrEncode, AverageBitrateLandsNearTarget) {
  struct abr_case {
    int rate, channels, kbps;
  };
  constexpr abr_case CASES[] = {{44100, 2, 64}, {44100, 2, 128}, {44100, 2, 192}, {22050, 1, 48}, {8000, 1, 16}};
  zt::temp_dir dir;
  for (const abr_case& c : CASES) {
    const std::vector<int16_t> pcm = zt::music16(c.rate * 4, c.channels, c.rate, 5);
    const encoded e = encode(dir, "abr" + std::to_string(c.kbps), pcm, c.rate, c.channels,
                             {"--abr", std::to_string(c.kbps), "--resample", std::to_string(c.rate / 1000.0)});
    ASSERT_EQ(e.exit_code, 0) << e.err;
    ASSERT_GE(e.frames.size(), 2u);
    ASSERT_EQ(e.frames[1].rate, c.rate);
    size_t bytes = 0;
    size_t samples = 0;
    for (size_t i = 1; i < e.frames.size(); ++i) {
      bytes += e.frames[i].frame_len;
      samples += samples_per_frame(e.frames[i]);
    }
    const double mean_kbps = bytes * 8.0 / (static_cast<double>(samples) / e.frames[1].rate) / 1000.0;
    EXPECT_NEAR(mean_kbps, c.kbps, 0.10 * c.kbps)
        << "--abr " << c.kbps << " at " << c.rate << " Hz gave " << mean_kbps << " kbps";
  }
}

// The largest x^(3/4) value a step index can carry is 8206 after scaling: the lowest usable index
// is the smallest one at which the value still fits, and 255 caps what cannot fit at all.
TEST(VbrEncode, LowestUsableStepIndex) {
  const quantize_tables& qt = quant_tables();
  for (float v : {0.0f, 1.0f, 100.0f, 8206.0f, 1e5f, 1e7f}) {
    const int s = lowest_scalefac(v);
    ASSERT_GE(s, 0);
    ASSERT_LE(s, 255);
    if (s < 255) {
      EXPECT_LE(v * qt.quant_step_factor[s], 8206.0f) << v;
    }
    if (s > 1 && s < 255) {
      EXPECT_GT(v * qt.quant_step_factor[s - 1], 8206.0f) << v;
    }
  }
  EXPECT_EQ(lowest_scalefac(8206.0f), 210);
}

// Two channels that used 4095 and 3600 bits of one granule (7695 > 7680) share 7680 by fourth
// roots as 3901 and 3778; the second channel's excess beyond its use + 32 goes to the first, giving
// 4047 and 3632. A channel that used nothing gets nothing; the exchange runs first channel first.
TEST(VbrEncode, GranuleBudgetSplitByRootsAndUse) {
  int budget[2] = {4095, 3600};
  const int used[2] = {4095, 3600};
  split_channel_budgets(GRANULE_BIT_LIMIT, budget, used, 2, true);
  EXPECT_EQ(budget[0], 4047);
  EXPECT_EQ(budget[1], 3632);

  int empty[2] = {0, 5000};
  const int used_empty[2] = {0, 5000};
  split_channel_budgets(4000, empty, used_empty, 2, false);
  EXPECT_EQ(empty[0], 0);
  EXPECT_EQ(empty[1], 4000);

  // Square roots 10 and 54.8 of 4000 give 617 and 3382; 485 bits beyond 100 + 32 move to the
  // second channel, then its 835 bits beyond 3000 + 32 move back to the first.
  int small[2] = {100, 3000};
  const int used_small[2] = {100, 3000};
  split_channel_budgets(4000, small, used_small, 2, false);
  EXPECT_EQ(small[0], 967);
  EXPECT_EQ(small[1], 3032);
}

// An encoder set up for -V at 44100 Hz stereo whose four granules hold a loud, dense spectrum that
// asks for far more bits than the tight allowed noise below lets any small budget carry.
struct loud_frame {
  encoder_params* p = nullptr;
  float xp[2][2][GRANULE_LINES] = {};
  float allowed[2][2][SFB_SLOTS] = {};
  loud_frame() {
    p = zt::make_captured_params();
    set_input_channels(p, 2);
    set_input_rate_hz(p, 44100);
    set_bitrate_mode(p, RATE_VBR_MTRH);
    if (encoder_init_params(p) != 0) return;
    encoder_state* s = p->state;
    for (int gr = 0; gr < 2; ++gr)
      for (int ch = 0; ch < 2; ++ch) {
        granule_info* gi = &s->l3_side.granules[gr][ch];
        gi->block_type = 0;
        gi->mixed_block_flag = 0;
        for (int i = 0; i < GRANULE_LINES; ++i)
          gi->coeffs[i] = static_cast<float>(3000.0 * std::sin(0.37 * i + gr + 2 * ch) / (1.0 + i / 64.0));
        granule_init(s, gi);
        gi->last_nonzero = GRANULE_LINES - 1;
        for (auto& b : gi->band_above_cutoff) b = 1;
        prepare_magnitudes(s, gi, xp[gr][ch]);
        for (float& a : allowed[gr][ch]) a = 1.0f;
      }
  }
  ~loud_frame() { encoder_close(p); }
};

// A frame whose first pass breaks its budgets is flattened until every channel fits its share and
// the frame its total; a budget that not even the coarsest steps can meet is reported as an
// internal error and returned as -1, without ending the process.
TEST(VbrEncode, QuantizerFitsBudgetsOrReportsWhyNot) {
  {
    // With room to spare the frame takes what its steps ask for: more than the budgets below.
    loud_frame f;
    ASSERT_NE(f.p->state, nullptr);
    const int budgets[2][2] = {{4095, 4095}, {4095, 4095}};
    EXPECT_GT(vbr_quantize_frame(f.p->state, f.xp, f.allowed, budgets), 2800);
  }
  {
    loud_frame f;
    ASSERT_NE(f.p->state, nullptr);
    const int budgets[2][2] = {{700, 700}, {700, 700}};
    const int used = vbr_quantize_frame(f.p->state, f.xp, f.allowed, budgets);
    EXPECT_GT(used, 0);
    EXPECT_LE(used, 2800);
    int sum = 0;
    for (int gr = 0; gr < 2; ++gr)
      for (int ch = 0; ch < 2; ++ch) {
        const granule_info& gi = f.p->state->l3_side.granules[gr][ch];
        EXPECT_LE(gi.part2_3_length + gi.part2_bits, CHANNEL_BIT_LIMIT);
        sum += gi.part2_3_length + gi.part2_bits;
      }
    EXPECT_EQ(sum, used);
  }
  {
    loud_frame f;
    zt::clear_captured();
    const int budgets[2][2] = {{1, 1}, {1, 1}};
    EXPECT_EQ(vbr_quantize_frame(f.p->state, f.xp, f.allowed, budgets), -1);
    EXPECT_NE(zt::captured_text().find("INTERNAL ERROR IN VBR NEW CODE (1313)"), std::string::npos)
        << zt::captured_text();
  }
}

void refuse_frame(encoder_state* state, const float (*)[2], const float*, const psy_ratio (*)[2]) {
  state->bitrate_index = -1;
}

// A rate-control loop that cannot code a frame (it leaves no bitrate index) ends the encode call
// with an error instead of writing a frame or ending the process.
TEST(VbrEncode, LoopFailureEndsTheEncodeWithAnError) {
  encoder_params* p = zt::make_captured_params();
  ASSERT_NE(p, nullptr);
  set_input_channels(p, 2);
  set_input_rate_hz(p, 44100);
  set_bitrate_mode(p, RATE_VBR_MTRH);
  ASSERT_EQ(encoder_init_params(p), 0);
  p->state->quantize_frame = refuse_frame;
  std::vector<int32_t> left(4608, 1 << 24), right(4608, -(1 << 24));
  std::vector<uint8_t> out(147456);
  const int n = encoder_encode_int32(p, left.data(), right.data(), 4608, out.data(), static_cast<int>(out.size()));
  EXPECT_LT(n, 0);
  encoder_close(p);
}

}  // namespace
