// The filterbank, the quantizer and the Huffman coder judged by independent decoders: a plain
// test-only frame writer (one global gain per granule, scalefactors 0, no reservoir) turns their output
// into MPEG-1 Layer III frames that libmpg123 and libmad must decode back to the input.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "encoder/encoder_state.h"
#include "encoder/filterbank.h"
#include "encoder/huffman.h"
#include "encoder/quantize_tables.h"
#include "util/bitstream_util.h"
#include "util/dsp_util.h"
#include "util/test_util.h"

namespace {

// A mono stream format whose frames need no padding (and whose granules fit the 12-bit
// part2_3_length).
struct format {
  int rate;
  int kbps;
  int bitrate_index;
  int rate_index;
  int granules() const { return rate > 24000 ? 2 : 1; }
  int frame_bytes() const { return (granules() == 2 ? 144 : 72) * kbps * 1000 / rate; }
  int side_bits() const { return granules() == 2 ? 17 * 8 : 9 * 8; }
  int granule_budget() const { return (frame_bytes() * 8 - 32 - side_bits()) / granules(); }
};

// Reorders a short-block granule from the transform's interleaved order (line l of window w at 3l + w)
// into the coded order: band by band, window by window.
void reorder_short(const encoder_state* st, float* coeffs) {
  float tmp[576];
  int j = 0;
  for (int b = 0; b < 13; ++b) {
    const int start = st->short_band_start[b], end = st->short_band_start[b + 1];
    for (int w = 0; w < 3; ++w)
      for (int l = start; l < end; ++l) tmp[j++] = coeffs[3 * l + w];
  }
  std::copy(tmp, tmp + 576, coeffs);
}

// How often the scalefactor codings were used.
struct {
  int scale = 0, preflag = 0, scfsi = 0;
} coding_seen;

// Quantizes a granule with the smallest global gain whose bits fit the budget. With scalefactors,
// every slot gets a random scalefactor (granule 1 repeats granule 0's in band groups 0 and 2) and its
// lines are amplified by it, as the rate-control loops do; the scalefactors are finalized afterwards.
void quantize_plain(encoder_state* st, int gr, int block_type, int budget, std::mt19937* rng, bool preflag) {
  granule_info* gi = &st->l3_side.granules[gr][0];
  zt::setup_granule(st, gi, block_type);
  if (block_type == 2) reorder_short(st, gi->coeffs);
  float xp[576];
  for (int i = 0; i < 576; ++i) xp[i] = std::pow(std::fabs(gi->coeffs[i]), 0.75f);
  if (rng) {
    const bool mpeg1 = st->granules_per_frame == 2;
    gi->preflag = preflag && block_type != 2 ? 1 : 0;  // the preemphasis belongs to long bands
    for (int s = 0; s < gi->sfb_count; ++s) {
      int top = s < gi->slen1_sfb_count ? 7 : 3;
      if (!mpeg1 && gi->preflag) top = s < 11 ? 7 : 1;  // partitions of at most 7 and 3 with the preemphasis
      gi->scalefacs[s] = static_cast<int>((*rng)() % (top + 1));
    }
    // Some granules get values that finalizing turns into scalefac_scale 1 (all even) or into
    // preflag (long bands 11..20 at or above the preemphasis).
    const int kind = static_cast<int>((*rng)() % 3);
    if (mpeg1 && kind == 1)
      for (int s = 0; s < gi->sfb_count; ++s) gi->scalefacs[s] = 2 * (gi->scalefacs[s] / 2);
    if (mpeg1 && kind == 2 && block_type != 2)
      for (int s = 11; s < 21; ++s) gi->scalefacs[s] = std::min(gi->scalefacs[s] + PRETAB[s], 7);
    if (mpeg1 && gr == 1 && block_type != 2 && st->l3_side.granules[0][0].block_type != 2) {
      // Granule 0's final scalefactors (with its scale and preemphasis undone) in groups 0 and 2.
      const granule_info& g0 = st->l3_side.granules[0][0];
      for (int s : {0, 1, 2, 3, 4, 5, 11, 12, 13, 14, 15}) {
        if (g0.scalefac_scale || g0.preflag) break;
        gi->scalefacs[s] = g0.scalefacs[s];
      }
    }
    int j = 0;
    for (int s = 0; s < gi->sfb_count; ++s) {
      const int v = gi->scalefacs[s] + (gi->preflag && s < 22 ? PRETAB[s] : 0);
      const float f = static_cast<float>(std::pow(2.0, 0.375 * (1 + gi->scalefac_scale) * v));
      for (int k = j; k < j + gi->sfb_width[s]; ++k) xp[k] *= f;
      j += gi->sfb_width[s];
    }
    ASSERT_EQ(count_scalefac_bits(st, gi), 0);
  }
  gi->max_coeff_pow = 0;
  for (int i = 0; i < 576; ++i) gi->max_coeff_pow = std::max(gi->max_coeff_pow, xp[i]);
  const int huffman_budget = budget - gi->part2_bits;
  int lo = 0, hi = 255;
  while (lo < hi) {
    gi->global_gain = (lo + hi) / 2;
    if (quantize_and_count(st, xp, gi, nullptr) <= huffman_budget)
      hi = gi->global_gain;
    else
      lo = gi->global_gain + 1;
  }
  gi->global_gain = lo;
  gi->part2_3_length = quantize_and_count(st, xp, gi, nullptr);
  search_region_division(st, gi);
  if (rng) {
    finalize_scalefactors(st, gr, 0, &st->l3_side);
    coding_seen.scale += gi->scalefac_scale;
    coding_seen.preflag += gi->preflag;
    for (int g = 0; g < 4; ++g) coding_seen.scfsi += st->l3_side.scfsi[0][g];
  }
  ASSERT_LE(gi->part2_3_length + gi->part2_bits, budget);
}

void put_scalefactors(const encoder_state* st, zt::bit_sink& s, int gr) {
  const granule_info& g = st->l3_side.granules[gr][0];
  if (st->granules_per_frame == 2) {
    const int group_start[5] = {0, 6, 11, 16, 21};
    for (int sfb = 0; sfb < g.sfb_count; ++sfb) {
      if (g.block_type != 2 && gr == 1) {
        int group = 0;
        while (sfb >= group_start[group + 1]) ++group;
        if (st->l3_side.scfsi[0][group]) continue;
      }
      s.put(g.scalefacs[sfb], sfb < g.slen1_sfb_count ? SLEN1_BITS[g.scalefac_compress] : SLEN2_BITS[g.scalefac_compress]);
    }
  } else if (g.partition_sizes) {
    int sfb = 0;
    for (int p = 0; p < 4; ++p)
      for (int i = 0; i < g.partition_sizes[p]; ++i, ++sfb) s.put(g.scalefacs[sfb], g.slen[p]);
  }
}

void put_side_granule(zt::bit_sink& s, const granule_info& g, bool mpeg1) {
  const int part2 = g.partition_sizes || mpeg1 ? g.part2_bits : 0;
  auto ts = [](int t) { return t == 14 ? 16 : t; };
  s.put(g.part2_3_length + part2, 12);
  s.put(g.big_values / 2, 9);
  s.put(g.global_gain, 8);
  s.put(g.scalefac_compress, mpeg1 ? 4 : 9);
  if (g.block_type != 0) {
    s.put(1, 1);
    s.put(g.block_type, 2);
    s.put(0, 1);
    s.put(ts(g.table_select[0]), 5);
    s.put(ts(g.table_select[1]), 5);
    s.put(0, 9);  // subblock gains
  } else {
    s.put(0, 1);
    for (int r = 0; r < 3; ++r) s.put(ts(g.table_select[r]), 5);
    s.put(g.region0_count, 4);
    s.put(g.region1_count, 3);
  }
  if (mpeg1) s.put(g.preflag, 1);
  s.put(g.scalefac_scale, 1);
  s.put(g.count1table_select, 1);
}

void put_main_granule(const encoder_state* st, zt::bit_sink& s, const granule_info& g) {
  int r1, r2;
  if (g.block_type == 0) {
    r1 = st->long_band_start[g.region0_count + 1];
    r2 = st->long_band_start[g.region0_count + g.region1_count + 2];
  } else {
    r1 = g.block_type == 2 ? 3 * st->short_band_start[3] : st->long_band_start[8];
    r2 = 576;
  }
  auto sv = [&](int i) { return g.coeffs[i] < 0 ? -g.quantized[i] : g.quantized[i]; };
  for (int i = 0; i < g.big_values; i += 2) {
    const int t = g.table_select[i < r1 ? 0 : i < r2 ? 1 : 2];
    if (!t) continue;
    uint64_t bits;
    const int n = huffman_pair_bits(t, sv(i), sv(i + 1), &bits);
    s.put(bits, n);
  }
  for (int i = g.big_values; i < g.count1_end; i += 4) {
    uint32_t bits;
    const int n = huffman_quad_bits(g.count1table_select, sv(i), sv(i + 1), sv(i + 2), sv(i + 3), &bits);
    s.put(bits, n);
  }
}

std::vector<uint8_t> encode(const format& fmt, const std::vector<float>& in, int frames,
                            const std::vector<int>& block_types, bool scalefactors = false, bool preflag = false) {
  std::mt19937 rng(77);
  auto st = std::make_unique<encoder_state>();
  zt::setup_band_state(st.get(), fmt.rate);
  st->output_channels = 1;
  for (float& a : st->band_amplitude) a = 1.0f;
  huffman_setup(st.get());
  const int granules = fmt.granules();
  const bool mpeg1 = granules == 2;
  std::vector<uint8_t> out;
  for (int f = 0; f < frames; ++f) {
    int types[2];
    for (int gr = 0; gr < granules; ++gr) {
      types[gr] = block_types[(granules * f + gr) % block_types.size()];
      st->l3_side.granules[gr][0].block_type = types[gr];
      st->l3_side.granules[gr][0].mixed_block_flag = 0;
    }
    filterbank_frame(st.get(), in.data() + 576 * granules * f, nullptr);
    for (int gr = 0; gr < granules; ++gr)
      quantize_plain(st.get(), gr, types[gr], fmt.granule_budget(), scalefactors ? &rng : nullptr, preflag);
    zt::bit_sink s;
    s.put(0x7FF, 11);  // sync
    s.put(fmt.rate < 16000 ? 0 : mpeg1 ? 3 : 2, 2);  // version: MPEG-2.5, MPEG-1 or MPEG-2
    s.put(1, 2);   // Layer III
    s.put(1, 1);   // no CRC
    s.put(fmt.bitrate_index, 4);
    s.put(fmt.rate_index, 2);
    s.put(0, 2);   // no padding, private bit 0
    s.put(3, 2);   // mono
    s.put(0, 6);
    if (mpeg1) {
      s.put(0, 9);  // main_data_begin
      s.put(0, 5);  // private bits
      for (int g = 0; g < 4; ++g) s.put(st->l3_side.scfsi[0][g], 1);
    } else {
      s.put(0, 8);
      s.put(0, 1);
    }
    for (int gr = 0; gr < granules; ++gr) put_side_granule(s, st->l3_side.granules[gr][0], mpeg1);
    for (int gr = 0; gr < granules; ++gr) {
      put_scalefactors(st.get(), s, gr);
      put_main_granule(st.get(), s, st->l3_side.granules[gr][0]);
    }
    EXPECT_LE(s.bits.size(), size_t(fmt.frame_bytes() * 8));
    while (s.bits.size() < size_t(fmt.frame_bytes() * 8)) s.put(0, 1);
    for (size_t i = 0; i < s.bits.size(); i += 8) {
      int byte = 0;
      for (int k = 0; k < 8; ++k) byte = byte * 2 + s.bits[i + k];
      out.push_back(static_cast<uint8_t>(byte));
    }
  }
  return out;
}

// Best SNR of the decoded samples against the input over a range of delays.
double best_snr(const std::vector<float>& in, const std::vector<int16_t>& pcm, int* delay_out) {
  double best = -1e9;
  for (int delay = 400; delay < 800; ++delay) {
    double s = 0, n = 0;
    for (size_t i = 3000; i + 3000 < pcm.size(); ++i) {
      const long src = static_cast<long>(i) - delay;
      if (src < 0 || src >= static_cast<long>(in.size())) continue;
      s += double(in[src]) * in[src];
      n += (pcm[i] - double(in[src])) * (pcm[i] - double(in[src]));
    }
    const double snr = 10 * std::log10(s / std::max(n, 1e-9));
    if (snr > best) best = snr, *delay_out = delay;
  }
  return best;
}

}  // namespace

// Frames made of our transform, quantization and Huffman codes decode with libmpg123 and libmad,
// without errors, back to the input, for MPEG-1, MPEG-2 and MPEG-2.5, with long blocks only and with
// start, short and stop blocks, and with short blocks only.
TEST(DspJudge, IndependentDecodersReturnTheInput) {
  const format formats[] = {{48000, 320, 14, 1}, {24000, 160, 14, 1}, {8000, 48, 6, 2}};
  for (const format& fmt : formats) {
    const int frames = 60 / fmt.granules();
    const int samples = 576 * fmt.granules() * frames;
    auto music = zt::music16(samples + 2304, 1, fmt.rate, 5);
    std::vector<float> in(music.begin(), music.end());
    const std::vector<std::vector<int>> sequences = {{0}, {0, 1, 2, 2, 3, 0}, {2}};
    for (const auto& seq : sequences) {
      const auto mp3 = encode(fmt, in, frames, seq);
      for (int judge = 0; judge < 2; ++judge) {
        const bt::decoded d = judge == 0 ? bt::decode_mpg123(mp3) : bt::decode_mad(mp3);
        SCOPED_TRACE(::testing::Message() << (judge == 0 ? "libmpg123" : "libmad") << ", " << fmt.rate
                                          << " Hz, block sequence of " << seq.size());
        EXPECT_EQ(d.errors, 0);
        EXPECT_EQ(d.pcm.size(), size_t(samples));
        int delay = 0;
        const double snr = best_snr(in, d.pcm, &delay);
        EXPECT_EQ(delay, 577);
        EXPECT_GT(snr, 38.0);  // measured 41.6 to 47.9 dB
      }
    }
  }
}

// Scalefactors coded by our scalefactor compression (MPEG-1 with preflag, scalefac_scale and scfsi
// sharing; MPEG-2 partitions, also with the preemphasis rows) are read back by both decoders: the
// amplified bands come back at their level.
TEST(DspJudge, ScalefactorCodingDecodes) {
  struct row {
    format fmt;
    bool preflag;
  };
  const row rows[] = {{{48000, 320, 14, 1}, false}, {{24000, 160, 14, 1}, false}, {{24000, 160, 14, 1}, true},
                      {{8000, 48, 6, 2}, false}};
  for (const row& r : rows) {
    const int frames = 40 / r.fmt.granules();
    const int samples = 576 * r.fmt.granules() * frames;
    auto music = zt::music16(samples + 2304, 1, r.fmt.rate, 9);
    std::vector<float> in(music.begin(), music.end());
    for (const auto& seq : std::vector<std::vector<int>>{{0}, {0, 1, 2, 2, 3, 0}}) {
      const auto mp3 = encode(r.fmt, in, frames, seq, true, r.preflag);
      for (int judge = 0; judge < 2; ++judge) {
        const bt::decoded d = judge == 0 ? bt::decode_mpg123(mp3) : bt::decode_mad(mp3);
        SCOPED_TRACE(::testing::Message() << (judge == 0 ? "libmpg123" : "libmad") << ", " << r.fmt.rate
                                          << " Hz, preflag " << r.preflag << ", block sequence of " << seq.size());
        EXPECT_EQ(d.errors, 0);
        EXPECT_EQ(d.pcm.size(), size_t(samples));
        int delay = 0;
        const double snr = best_snr(in, d.pcm, &delay);
        EXPECT_EQ(delay, 577);
        EXPECT_GT(snr, 36.0);  // measured 39.9 to 47.6 dB
      }
    }
  }
  EXPECT_GT(coding_seen.scale, 10);
  EXPECT_GT(coding_seen.preflag, 10);
  EXPECT_GT(coding_seen.scfsi, 10);
}
