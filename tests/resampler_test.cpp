#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "encoder/encoder_state.h"
#include "encoder/resampler.h"

namespace {

constexpr double PI = 3.14159265358979323846;

std::unique_ptr<encoder_state> make_state(int in_rate, int out_rate, int channels = 1) {
  auto st = std::make_unique<encoder_state>();
  st->input_rate_hz = in_rate;
  st->output_rate_hz = out_rate;
  st->output_channels = channels;
  st->granules_per_frame = out_rate > 24000 ? 2 : 1;
  return st;
}

// Resamples the whole input through calls with the given input sizes and output requests (both
// cycled), collecting all output, until the input runs out.
std::vector<float> run_resampler(encoder_state* st, const std::vector<float>& in, const std::vector<int>& sizes,
                                 const std::vector<int>& wanted = {1152}, int ch = 0) {
  std::vector<float> out;
  std::vector<float> buf(8192);
  size_t pos = 0;
  for (size_t call = 0; pos < in.size(); ++call) {
    const int avail = static_cast<int>(std::min<size_t>(sizes[call % sizes.size()], in.size() - pos));
    int used = 0;
    const int got = resample_channel(st, buf.data(), wanted[call % wanted.size()], in.data() + pos, avail, ch, &used);
    out.insert(out.end(), buf.begin(), buf.begin() + got);
    pos += used;
    if (got == 0 && used == 0 && pos + avail >= in.size()) break;  // the tail needs more input than there is
  }
  return out;
}

struct tone_fit {
  double amplitude;   // of the sinusoid at the expected frequency
  double residual;    // RMS of what is left after removing it, relative to its amplitude
};

// Least-squares fit of a sinusoid of frequency f (cycles per sample) plus a constant.
tone_fit fit_tone(const std::vector<float>& x, size_t from, size_t to, double f) {
  double scc = 0, sss = 0, ssc = 0, sxc = 0, sxs = 0;
  for (size_t n = from; n < to; ++n) {
    const double c = std::cos(2 * PI * f * n), s = std::sin(2 * PI * f * n);
    scc += c * c;
    sss += s * s;
    ssc += s * c;
    sxc += x[n] * c;
    sxs += x[n] * s;
  }
  const double det = scc * sss - ssc * ssc;
  const double a = (sxc * sss - sxs * ssc) / det, b = (sxs * scc - sxc * ssc) / det;
  double r = 0;
  for (size_t n = from; n < to; ++n) {
    const double e = x[n] - a * std::cos(2 * PI * f * n) - b * std::sin(2 * PI * f * n);
    r += e * e;
  }
  const double amp = std::sqrt(a * a + b * b);
  return {amp, std::sqrt(r / (to - from)) / std::max(amp, 1e-30)};
}

double rms(const std::vector<float>& x, size_t from, size_t to) {
  double s = 0;
  for (size_t n = from; n < to; ++n) s += double(x[n]) * x[n];
  return std::sqrt(s / (to - from));
}

std::vector<float> sine(int rate, double hz, double amplitude, int samples) {
  std::vector<float> v(samples);
  for (int n = 0; n < samples; ++n) v[n] = static_cast<float>(amplitude * std::sin(2 * PI * hz * n / rate + 0.2));
  return v;
}

}  // namespace

// A sine in the passband keeps its level (within 0.05 dB) and its frequency (the fitted sinusoid at
// the expected output frequency leaves almost nothing behind) for down- and upsampling.
TEST(Resampler, PassbandSineKeepsLevelAndFrequency) {
  const int pairs[][2] = {{48000, 44100}, {44100, 32000}, {48000, 24000}, {8000, 11025}};
  for (auto& p : pairs) {
    const double nyquist = std::min(p[0], p[1]) / 2.0;
    for (double frac : {0.05, 0.3, 0.6}) {
      auto st = make_state(p[0], p[1]);
      const double hz = frac * nyquist;
      auto out = run_resampler(st.get(), sine(p[0], hz, 10000, p[0] / 2), {1152});
      // The length follows the ratio, less the filter's look-ahead.
      EXPECT_NEAR(static_cast<double>(out.size()), p[1] / 2.0, 40.0);
      const tone_fit f = fit_tone(out, 100, out.size() - 100, hz / p[1]);
      SCOPED_TRACE(::testing::Message() << p[0] << " -> " << p[1] << " at " << hz << " Hz");
      EXPECT_NEAR(20 * std::log10(f.amplitude / 10000), 0.0, 0.05);
      EXPECT_LT(f.residual, 2e-3);
    }
  }
}

// A tone well above the new Nyquist frequency is removed to the level the 32-tap Blackman filter
// reaches there (measured: -78.5 dB, -83.8 dB and -55.1 dB).
TEST(Resampler, ToneAboveNewNyquistIsAttenuated) {
  struct row {
    int in, out, hz;
    double max_db;
  };
  const row rows[] = {{44100, 32000, 20800, -75.0}, {48000, 24000, 20000, -80.0}, {48000, 24000, 15600, -52.0}};
  for (const row& r : rows) {
    auto st = make_state(r.in, r.out);
    auto out = run_resampler(st.get(), sine(r.in, r.hz, 10000, r.in / 2), {1152});
    EXPECT_LT(20 * std::log10(rms(out, 100, out.size() - 100) * std::sqrt(2.0) / 10000), r.max_db)
        << r.in << " -> " << r.out << " at " << r.hz << " Hz";
  }
}

// Splitting the input into calls of random sizes, with random output requests, gives exactly the
// output of regular calls, on both channels.
TEST(Resampler, OutputIndependentOfCallSizes) {
  const unsigned seed = 4242;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-30000.0f, 30000.0f);
  const int pairs[][2] = {{48000, 44100}, {44100, 32000}, {48000, 24000}, {8000, 11025}, {44100, 48000}};
  for (auto& p : pairs) {
    std::vector<float> in(20000);
    for (float& v : in) v = u(rng);
    std::vector<int> sizes, wanted;
    for (int i = 0; i < 50; ++i) {
      sizes.push_back(std::uniform_int_distribution<int>(0, 3000)(rng));
      wanted.push_back(std::uniform_int_distribution<int>(1, 1152)(rng));
    }
    for (int ch = 0; ch < 2; ++ch) {
      auto a = make_state(p[0], p[1], 2);
      auto b = make_state(p[0], p[1], 2);
      const auto regular = run_resampler(a.get(), in, {1152}, {1152}, ch);
      const auto random = run_resampler(b.get(), in, sizes, wanted, ch);
      const size_t n = std::min(regular.size(), random.size());
      EXPECT_GT(n, in.size() * p[1] / p[0] - 100);
      for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(regular[i], random[i]) << "seed " << seed << " " << p[0] << " -> " << p[1] << " sample " << i;
    }
  }
}

// Rates within 0.05 % of each other are copied, others resampled; the table has unit gain at DC.
TEST(Resampler, DecisionAndTable) {
  EXPECT_EQ(resampling_needed(make_state(44110, 44100).get()), 0);
  EXPECT_EQ(resampling_needed(make_state(44100, 44100).get()), 0);
  EXPECT_EQ(resampling_needed(make_state(44150, 44100).get()), 1);
  EXPECT_EQ(resampling_needed(make_state(48000, 44100).get()), 1);
  auto st = make_state(48000, 24000);
  std::vector<float> dc(4000, 1000.0f), out(2000);
  int used = 0;
  const int got = resample_channel(st.get(), out.data(), 1000, dc.data(), 4000, 0, &used);
  EXPECT_EQ(st->resampler.filter_taps, 33);  // whole ratio
  EXPECT_EQ(st->resampler.steps, 1);
  ASSERT_EQ(got, 1000);
  EXPECT_NEAR(out[500], 1000.0f, 0.01f);
  auto st2 = make_state(44100, 32000);
  resample_channel(st2.get(), out.data(), 10, dc.data(), 4000, 0, &used);
  EXPECT_EQ(st2->resampler.filter_taps, 32);
  EXPECT_EQ(st2->resampler.steps, 320);
}

// Without resampling the frame buffer fill copies at most one frame per channel.
TEST(Resampler, FillCopiesOneFrame) {
  auto st = make_state(44100, 44100, 2);
  std::vector<float> l(3000, 1.0f), r(3000, 2.0f), dl(3000, 0.0f), dr(3000, 0.0f);
  float* dest[2] = {dl.data(), dr.data()};
  const float* src[2] = {l.data(), r.data()};
  int used = 0;
  EXPECT_EQ(fill_frame_buffer(st.get(), dest, src, 3000, &used), 1152);
  EXPECT_EQ(used, 1152);
  EXPECT_EQ(dl[1151], 1.0f);
  EXPECT_EQ(dr[1151], 2.0f);
  EXPECT_EQ(dl[1152], 0.0f);
  EXPECT_EQ(fill_frame_buffer(st.get(), dest, src, 100, &used), 100);
  auto rs = make_state(48000, 44100, 2);
  const int produced = fill_frame_buffer(rs.get(), dest, src, 3000, &used);
  EXPECT_EQ(produced, 1152);
  EXPECT_GT(used, 1152);
  EXPECT_NEAR(dr[600], 2.0f, 1e-4f);
}
