#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "encoder/encoder_state.h"
#include "encoder/filterbank.h"
#include "util/test_util.h"

namespace {

constexpr double PI = 3.14159265358979323846;

// Analysis window read straight from the standard's table text, independent of the generated source.
std::vector<double> read_window() {
  std::vector<double> c(512, 0.0);
  std::string path = std::string(zt::shared_dir()) + "/tables/analysis_window_C.txt";
  FILE* f = fopen(path.c_str(), "r");
  EXPECT_NE(f, nullptr) << path;
  if (!f) return c;
  char line[256];
  while (fgets(line, sizeof line, f)) {
    if (line[0] == '#') continue;
    int i;
    double printed, exact;
    if (sscanf(line, "%d %lf %lf", &i, &printed, &exact) == 3 && i >= 0 && i < 512) c[i] = exact;
  }
  fclose(f);
  return c;
}

double snr_db(const std::vector<double>& ref, const std::vector<double>& got) {
  double s = 0, n = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    s += ref[i] * ref[i];
    n += (ref[i] - got[i]) * (ref[i] - got[i]);
  }
  return 10.0 * std::log10(s / std::max(n, 1e-300));
}

double direct_long_window(int type, int n) {
  double normal = std::sin(PI / 36 * (n + 0.5));
  if (type == 1) return n < 18 ? normal : n < 24 ? 1.0 : n < 30 ? std::sin(PI / 12 * (n - 18 + 0.5)) : 0.0;
  if (type == 3) return n < 6 ? 0.0 : n < 12 ? std::sin(PI / 12 * (n - 6 + 0.5)) : n < 18 ? 1.0 : normal;
  return normal;
}

std::unique_ptr<encoder_state> make_state(int granules, int channels) {
  auto st = std::make_unique<encoder_state>();
  st->granules_per_frame = granules;
  st->output_channels = channels;
  for (float& a : st->band_amplitude) a = 1.0f;
  return st;
}

}  // namespace

// The folded polyphase analysis equals the standard's window-sum-matrix form computed in double.
TEST(Filterbank, PolyphaseEqualsDirectForm) {
  const std::vector<double> c = read_window();
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-32768.0f, 32767.0f);
  std::vector<float> in(512);
  std::vector<double> ref, got;
  for (int trial = 0; trial < 20; ++trial) {
    for (float& v : in) v = u(rng);
    float out[32];
    polyphase_analysis(in.data(), out);
    // X[i] is the i-th newest sample of the window in[0..511].
    double y[64] = {};
    for (int i = 0; i < 512; ++i) y[i % 64] += c[i] * in[511 - i] / 32768.0;
    for (int i = 0; i < 32; ++i) {
      double s = 0;
      for (int k = 0; k < 64; ++k) s += std::cos((2 * i + 1) * (k - 16) * PI / 64) * y[k];
      ref.push_back(s);
      got.push_back(out[i]);
    }
  }
  EXPECT_GT(snr_db(ref, got), 100.0);
}

// A sinusoid of amplitude 1000 at the centre of subband k gives subband samples of amplitude
// 1000/32768 in subband k and practically nothing in the others.
TEST(Filterbank, SubbandCentreSinusoidHasUnitGain) {
  for (int k : {0, 1, 5, 16, 30, 31}) {
    const double f = (k + 0.5) / 64.0;  // cycles per sample
    std::vector<float> in(32 * 200 + 512);
    for (size_t n = 0; n < in.size(); ++n) in[n] = static_cast<float>(1000.0 * std::sin(2 * PI * f * n + 0.3));
    double energy[32] = {};
    const int slots = 128;
    for (int t = 0; t < slots; ++t) {
      float out[32];
      polyphase_analysis(in.data() + 512 + 32 * t, out);
      for (int b = 0; b < 32; ++b) energy[b] += double(out[b]) * out[b];
    }
    const double amplitude = std::sqrt(2.0 * energy[k] / slots);
    EXPECT_NEAR(amplitude, 1000.0 / 32768.0, 0.0305 * 0.01) << "subband " << k;
    for (int b = 0; b < 32; ++b) {
      if (std::abs(b - k) <= 1) continue;
      EXPECT_LT(std::sqrt(2.0 * energy[b] / slots), amplitude * 1e-4) << "subband " << b << " for centre " << k;
    }
  }
}

// The long-block MDCTs (normal, start, stop) equal the direct formula with the standard's windows.
TEST(Filterbank, LongMdctEqualsDirectFormula) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int type : {0, 1, 3}) {
    std::vector<double> ref, got;
    for (int trial = 0; trial < 50; ++trial) {
      float s[36], out[18];
      for (float& v : s) v = u(rng);
      mdct_long(s, type, out);
      for (int j = 0; j < 18; ++j) {
        double x = 0;
        for (int n = 0; n < 36; ++n)
          x += direct_long_window(type, n) * s[n] * std::cos(PI / 72 * (2 * n + 1 + 18) * (2 * j + 1));
        ref.push_back(x / 9);
        got.push_back(out[j]);
      }
    }
    EXPECT_GT(snr_db(ref, got), 100.0) << "block type " << type;
  }
}

// The three short MDCTs equal the direct formula and are stored interleaved at 3j + w.
TEST(Filterbank, ShortMdctEqualsDirectFormula) {
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<double> ref, got;
  for (int trial = 0; trial < 50; ++trial) {
    float s[36], out[18];
    for (float& v : s) v = u(rng);
    mdct_short(s, out);
    for (int w = 0; w < 3; ++w)
      for (int j = 0; j < 6; ++j) {
        double x = 0;
        for (int n = 0; n < 12; ++n)
          x += std::sin(PI / 12 * (n + 0.5)) * s[6 + 6 * w + n] * std::cos(PI / 24 * (2 * n + 1 + 6) * (2 * j + 1));
        ref.push_back(x / 3);
        got.push_back(out[3 * j + w]);
      }
  }
  EXPECT_GT(snr_db(ref, got), 100.0);
}

// A constant input produces coefficients only in subband 0, for long and for short blocks.
TEST(Filterbank, DcStaysInSubbandZero) {
  for (int type : {0, 2}) {
    auto st = make_state(2, 1);
    std::vector<float> in(1152 * 4 + 1024, 10000.0f);
    for (int frame = 0; frame < 3; ++frame) {
      for (int gr = 0; gr < 2; ++gr) st->l3_side.granules[gr][0].block_type = type;
      filterbank_frame(st.get(), in.data() + 1152 * frame, nullptr);
    }
    for (int gr = 0; gr < 2; ++gr) {
      const float* x = st->l3_side.granules[gr][0].coeffs;
      double low = 0, high = 0;
      for (int i = 0; i < 576; ++i) (i < 18 ? low : high) += double(x[i]) * x[i];
      EXPECT_GT(low, 0.01);
      EXPECT_LT(10 * std::log10(high / low), -90.0) << "block type " << type << " granule " << gr;
    }
  }
}

// A subband with amplitude 0 gives zero coefficients, except the first 8, which the alias butterflies
// fill from the subband below.
TEST(Filterbank, ZeroAmplitudeSubbandOnlyReceivesAlias) {
  auto st = make_state(2, 1);
  for (int b = 10; b < 32; ++b) st->band_amplitude[b] = 0.0f;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-8000.0f, 8000.0f);
  std::vector<float> in(1152 * 2 + 1024);
  for (float& v : in) v = u(rng);
  filterbank_frame(st.get(), in.data(), nullptr);
  const float* x = st->l3_side.granules[1][0].coeffs;
  double alias = 0;
  for (int j = 0; j < 8; ++j) alias += std::abs(x[180 + j]);
  EXPECT_GT(alias, 0.0);
  for (int i = 188; i < 576; ++i) EXPECT_EQ(x[i], 0.0f) << i;
}

// With one granule per frame, consecutive frames give the same coefficients as the two granules of
// a two-granule frame over the same samples (the previous granule is carried over).
TEST(Filterbank, OneGranuleFramesCarryHistory) {
  auto two = make_state(2, 2);
  auto one = make_state(1, 2);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-20000.0f, 20000.0f);
  std::vector<float> l(1152 * 3 + 1024), r(l.size());
  for (size_t i = 0; i < l.size(); ++i) {
    l[i] = u(rng);
    r[i] = u(rng);
  }
  const int types[4] = {0, 1, 2, 3};
  for (int frame = 0; frame < 2; ++frame) {
    for (int ch = 0; ch < 2; ++ch) {
      two->l3_side.granules[0][ch].block_type = types[2 * frame];
      two->l3_side.granules[1][ch].block_type = types[2 * frame + 1];
    }
    filterbank_frame(two.get(), l.data() + 1152 * frame, r.data() + 1152 * frame);
    for (int gr = 0; gr < 2; ++gr) {
      for (int ch = 0; ch < 2; ++ch) one->l3_side.granules[0][ch].block_type = types[2 * frame + gr];
      filterbank_frame(one.get(), l.data() + 1152 * frame + 576 * gr, r.data() + 1152 * frame + 576 * gr);
      for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 576; ++i)
          ASSERT_EQ(one->l3_side.granules[0][ch].coeffs[i], two->l3_side.granules[gr][ch].coeffs[i])
              << "frame " << frame << " granule " << gr << " channel " << ch << " line " << i;
    }
  }
}

namespace {

// A standard decoder's inverse of the hybrid filterbank, written from the decoding process: alias
// butterflies, IMDCT with the block's window and overlap-add, frequency inversion, and the polyphase
// synthesis with the synthesis window D.
struct reference_synthesis {
  std::vector<double> d = std::vector<double>(512, 0.0);
  double overlap[32][18] = {};
  double v[1024] = {};

  reference_synthesis() {
    std::string path = std::string(zt::shared_dir()) + "/tables/synthesis_window_D.txt";
    FILE* f = fopen(path.c_str(), "r");
    EXPECT_NE(f, nullptr);
    if (!f) return;
    char line[256];
    while (fgets(line, sizeof line, f)) {
      int i;
      double printed, exact;
      if (line[0] != '#' && sscanf(line, "%d %lf %lf", &i, &printed, &exact) == 3 && i >= 0 && i < 512) d[i] = exact;
    }
    fclose(f);
  }

  void granule(const float* coeffs, int block_type, std::vector<double>& out) {
    double xr[576];
    for (int i = 0; i < 576; ++i) xr[i] = coeffs[i];
    const double c[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};
    if (block_type != 2)
      for (int b = 1; b < 32; ++b)
        for (int i = 0; i < 8; ++i) {
          const double cs = 1 / std::sqrt(1 + c[i] * c[i]), ca = c[i] / std::sqrt(1 + c[i] * c[i]);
          const double lo = xr[18 * b - 1 - i], hi = xr[18 * b + i];
          xr[18 * b - 1 - i] = lo * cs - hi * ca;
          xr[18 * b + i] = hi * cs + lo * ca;
        }
    double sub[18][32];
    for (int b = 0; b < 32; ++b) {
      double y[36] = {};
      if (block_type == 2) {
        for (int w = 0; w < 3; ++w)
          for (int n = 0; n < 12; ++n) {
            double s = 0;
            for (int k = 0; k < 6; ++k) s += xr[18 * b + 3 * k + w] * std::cos(PI / 24 * (2 * n + 1 + 6) * (2 * k + 1));
            y[6 + 6 * w + n] += s * std::sin(PI / 12 * (n + 0.5));
          }
      } else {
        for (int n = 0; n < 36; ++n) {
          double s = 0;
          for (int k = 0; k < 18; ++k) s += xr[18 * b + k] * std::cos(PI / 72 * (2 * n + 1 + 18) * (2 * k + 1));
          y[n] = s * direct_long_window(block_type, n);
        }
      }
      for (int t = 0; t < 18; ++t) {
        sub[t][b] = y[t] + overlap[b][t];
        overlap[b][t] = y[18 + t];
        if ((b & 1) && (t & 1)) sub[t][b] = -sub[t][b];
      }
    }
    for (int t = 0; t < 18; ++t) {
      for (int i = 1023; i >= 64; --i) v[i] = v[i - 64];
      for (int i = 0; i < 64; ++i) {
        double s = 0;
        for (int k = 0; k < 32; ++k) s += std::cos((16 + i) * (2 * k + 1) * PI / 64) * sub[t][k];
        v[i] = s;
      }
      double u[512];
      for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 32; ++j) {
          u[i * 64 + j] = v[i * 128 + j];
          u[i * 64 + 32 + j] = v[i * 128 + 96 + j];
        }
      for (int j = 0; j < 32; ++j) {
        double s = 0;
        for (int i = 0; i < 16; ++i) s += u[j + 32 * i] * d[j + 32 * i];
        out.push_back(s * 32768.0);
      }
    }
  }
};

}  // namespace

// A standard decoder's inverse transform returns the input at its level, for long, start/stop and
// short blocks (the polyphase filter pair is not perfectly reconstructing, hence a dB floor).
TEST(Filterbank, StandardInverseReturnsTheInput) {
  std::mt19937 rng(21);
  std::normal_distribution<float> g(0.0f, 6000.0f);
  const int frames = 8;
  std::vector<float> in(1152 * (frames + 1) + 1024);
  for (float& x : in) x = g(rng);
  // Sequences of block types a stream may carry: long only, and long-start-short-short-stop.
  const std::vector<std::vector<int>> sequences = {{0}, {0, 1, 2, 2, 2, 3, 0, 0}};
  for (const auto& seq : sequences) {
    auto st = make_state(2, 1);
    reference_synthesis syn;
    std::vector<double> out;
    for (int frame = 0; frame < frames; ++frame) {
      for (int gr = 0; gr < 2; ++gr)
        st->l3_side.granules[gr][0].block_type = seq[(2 * frame + gr) % seq.size()];
      filterbank_frame(st.get(), in.data() + 1152 * frame, nullptr);
      for (int gr = 0; gr < 2; ++gr)
        syn.granule(st->l3_side.granules[gr][0].coeffs, st->l3_side.granules[gr][0].block_type, out);
    }
    // Find the delay, then compare after the start-up.
    int best_delay = -1;
    double best_snr = -1e9;
    for (int delay = -1200; delay <= 1200; ++delay) {
      double s = 0, n = 0;
      for (size_t i = 2000; i < out.size(); ++i) {
        const long src = static_cast<long>(i) - delay;
        if (src < 0 || src >= static_cast<long>(in.size())) continue;
        s += double(in[src]) * in[src];
        n += (out[i] - in[src]) * (out[i] - in[src]);
      }
      const double snr = 10 * std::log10(s / std::max(n, 1e-30));
      if (snr > best_snr) best_snr = snr, best_delay = delay;
    }
    // Measured: 84.3 dB at a delay of 577 samples for both sequences.
    EXPECT_GT(best_snr, 80.0) << "delay " << best_delay;
    EXPECT_EQ(best_delay, 577);
    RecordProperty("delay", best_delay);
  }
}
