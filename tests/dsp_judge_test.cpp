// The filterbank, the quantizer and the Huffman coder judged by independent decoders: a plain
// test-only frame writer (one global gain per granule, scalefactors 0, no reservoir) turns their output
// into MPEG-1 Layer III frames that libmpg123 and libmad must decode back to the input.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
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

// Quantizes a granule with the smallest global gain whose Huffman bits fit the budget.
void quantize_plain(encoder_state* st, granule_info* gi, int block_type, int budget) {
  zt::setup_granule(st, gi, block_type);
  if (block_type == 2) reorder_short(st, gi->coeffs);
  float xp[576];
  gi->max_coeff_pow = 0;
  for (int i = 0; i < 576; ++i) {
    xp[i] = std::pow(std::fabs(gi->coeffs[i]), 0.75f);
    gi->max_coeff_pow = std::max(gi->max_coeff_pow, xp[i]);
  }
  int lo = 0, hi = 255;
  while (lo < hi) {
    gi->global_gain = (lo + hi) / 2;
    if (quantize_and_count(st, xp, gi, nullptr) <= budget)
      hi = gi->global_gain;
    else
      lo = gi->global_gain + 1;
  }
  gi->global_gain = lo;
  gi->part2_3_length = quantize_and_count(st, xp, gi, nullptr);
  search_region_division(st, gi);
  ASSERT_LE(gi->part2_3_length, budget);
}

void put_side_granule(zt::bit_sink& s, const granule_info& g, bool mpeg1) {
  auto ts = [](int t) { return t == 14 ? 16 : t; };
  s.put(g.part2_3_length, 12);
  s.put(g.big_values / 2, 9);
  s.put(g.global_gain, 8);
  s.put(0, mpeg1 ? 4 : 9);  // scalefac_compress 0: no scalefactor bits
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
  if (mpeg1) s.put(0, 1);  // preflag
  s.put(0, 1);  // scalefac_scale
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
                            const std::vector<int>& block_types) {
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
      quantize_plain(st.get(), &st->l3_side.granules[gr][0], types[gr], fmt.granule_budget());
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
      s.put(0, 4);  // scfsi
    } else {
      s.put(0, 8);
      s.put(0, 1);
    }
    for (int gr = 0; gr < granules; ++gr) put_side_granule(s, st->l3_side.granules[gr][0], mpeg1);
    for (int gr = 0; gr < granules; ++gr) put_main_granule(st.get(), s, st->l3_side.granules[gr][0]);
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
