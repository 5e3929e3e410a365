#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/gain_analysis.h"
#include "util/test_util.h"

namespace {

const int RATES[9] = {48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};

// The filter rows of the reference table, by the rate each is labelled with.
struct filter_rows {
  std::vector<double> yule_b, yule_a, butter_b, butter_a;
};

std::map<int, filter_rows> load_filters() {
  std::map<int, filter_rows> rows;
  std::string path = std::string(zt::shared_dir()) + "/tables/replaygain_filters.txt";
  FILE* f = fopen(path.c_str(), "r");
  EXPECT_NE(f, nullptr);
  if (!f) return rows;
  char line[2048];
  while (fgets(line, sizeof line, f)) {
    if (line[0] == '#') continue;
    std::istringstream ss(line);
    std::string key;
    int rate;
    if (!(ss >> key >> rate)) continue;
    std::vector<double> v;
    double x;
    while (ss >> x) v.push_back(x);
    filter_rows& r = rows[rate];
    if (key == "yule_b") r.yule_b = v;
    if (key == "yule_a") r.yule_a = v;
    if (key == "butter_b") r.butter_b = v;
    if (key == "butter_a") r.butter_a = v;
  }
  fclose(f);
  return rows;
}

// A straightforward double-precision ReplayGain analysis of one track, written from the algorithm's
// description (equal-loudness filter, 50 ms mean power, 95th percentile of 0.01 dB levels).
double reference_gain(const std::vector<float>& l, const std::vector<float>& r, int rate) {
  static const std::map<int, filter_rows> rows = load_filters();
  const filter_rows& f = rows.at(rate);
  std::vector<double> hist(12000, 0.0);
  const size_t window = (rate + 19) / 20;
  std::vector<double> energy(l.size() / window + 1, 0.0);
  for (int ch = 0; ch < 2; ++ch) {
    const std::vector<float>& x = ch ? r : l;
    std::vector<double> s(x.size()), y(x.size());
    for (size_t n = 0; n < x.size(); ++n) {
      double v = 0;
      for (int k = 0; k <= 10; ++k)
        if (n >= size_t(k)) v += f.yule_b[k] * x[n - k] - (k ? f.yule_a[k] * s[n - k] : 0.0);
      s[n] = v;
      double w = 0;
      for (int k = 0; k <= 2; ++k)
        if (n >= size_t(k)) w += f.butter_b[k] * s[n - k] - (k ? f.butter_a[k] * y[n - k] : 0.0);
      y[n] = w;
      energy[n / window] += w * w;
    }
  }
  const size_t windows = l.size() / window;
  if (windows == 0) return -24601;
  for (size_t i = 0; i < windows; ++i) {
    double v = 1000 * std::log10(energy[i] / window * 0.5 + 1e-37);
    int bin = v <= 0 ? 0 : std::min(11999, int(v));
    hist[bin] += 1;
  }
  // 1 - 0.95 in double precision is slightly above 0.05, so 20 windows give a limit of 2.
  const double limit = std::ceil(windows * (1.0 - 0.95));
  double sum = 0;
  int i = 11999;
  for (; i > 0; --i)
    if ((sum += hist[i]) >= limit) break;
  return 64.82 - i / 100.0;
}

std::vector<float> music(int rate, double seconds, double scale, int channel = 0, uint32_t seed = 3) {
  const int frames = static_cast<int>(rate * seconds);
  auto v = zt::music16(frames, 2, rate, seed);
  std::vector<float> out(frames);
  for (int i = 0; i < frames; ++i) out[i] = static_cast<float>(v[2 * i + channel] * scale);
  return out;
}

float analyse(int rate, const std::vector<float>& l, const std::vector<float>* r, int piece = 1152) {
  auto a = std::make_unique<gain_analyzer>();
  EXPECT_EQ(gain_init(a.get(), rate), 1);
  for (size_t pos = 0; pos < l.size(); pos += piece) {
    const int n = static_cast<int>(std::min<size_t>(piece, l.size() - pos));
    EXPECT_EQ(gain_analyze(a.get(), l.data() + pos, r ? r->data() + pos : nullptr, n, r ? 2 : 1), 1);
  }
  return gain_track_result(a.get());
}

}  // namespace

// At every rate the track gain equals an independent double-precision analysis that uses the filter
// row labelled with that rate in the reference table.
TEST(GainAnalysis, MatchesReferenceAtEveryRate) {
  for (int rate : RATES) {
    const auto l = music(rate, 3.0, 1.0, 0), r = music(rate, 3.0, 0.7, 1);
    const float got = analyse(rate, l, &r, 1000 + rate % 777);
    EXPECT_NEAR(got, reference_gain(l, r, rate), 0.011) << rate;
  }
}

// The same signal at half the amplitude gives a track gain 6.02 dB higher.
TEST(GainAnalysis, HalfAmplitudeIsSixDecibelsMore) {
  for (int rate : {44100, 16000}) {
    const auto full = music(rate, 5.0, 1.0), half = music(rate, 5.0, 0.5);
    EXPECT_NEAR(analyse(rate, half, &half) - analyse(rate, full, &full), 6.02, 0.05) << rate;
  }
}

// Digital silence lands every window in the lowest bin: 64.82 dB.
TEST(GainAnalysis, SilenceGivesReference) {
  const std::vector<float> zero(44100, 0.0f);
  EXPECT_FLOAT_EQ(analyse(44100, zero, &zero), 64.82f);
}

// A mono stream gives exactly the result of the same signal on both channels, and how the input is
// cut into calls does not matter.
TEST(GainAnalysis, MonoEqualsDoubledStereoAndCallSizesDoNotMatter) {
  const auto x = music(22050, 4.0, 1.0);
  const float mono = analyse(22050, x, nullptr, 1152);
  EXPECT_EQ(mono, analyse(22050, x, &x, 1152));
  EXPECT_EQ(mono, analyse(22050, x, nullptr, 7));
  EXPECT_EQ(mono, analyse(22050, x, nullptr, 5000));
}

// Too little input for one 50 ms window gives -24601; one window is enough. The analyser is reset by
// the result, so the next track starts empty.
TEST(GainAnalysis, TooLittleInput) {
  auto a = std::make_unique<gain_analyzer>();
  ASSERT_EQ(gain_init(a.get(), 44100), 1);
  const auto x = music(44100, 0.1, 1.0);
  ASSERT_EQ(gain_analyze(a.get(), x.data(), nullptr, 2204, 1), 1);
  EXPECT_EQ(gain_track_result(a.get()), GAIN_NOT_ENOUGH_SAMPLES);
  ASSERT_EQ(gain_analyze(a.get(), x.data(), nullptr, 2205, 1), 1);
  EXPECT_NE(gain_track_result(a.get()), GAIN_NOT_ENOUGH_SAMPLES);
  EXPECT_EQ(gain_track_result(a.get()), GAIN_NOT_ENOUGH_SAMPLES);
}

// Bad set-up and bad calls fail cleanly: an unknown rate, a channel count other than 1 or 2, an
// analyser that was never set up; n = 0 succeeds.
TEST(GainAnalysis, Failures) {
  auto a = std::make_unique<gain_analyzer>();
  const float x[4] = {1, 2, 3, 4};
  EXPECT_EQ(gain_analyze(a.get(), x, x, 4, 2), 0);  // not set up
  EXPECT_EQ(gain_init(a.get(), 44000), 0);
  ASSERT_EQ(gain_init(a.get(), 8000), 1);
  EXPECT_EQ(a->window_length, 400);
  EXPECT_EQ(gain_analyze(a.get(), x, x, 4, 3), 0);
  EXPECT_EQ(gain_analyze(a.get(), x, x, 4, 0), 0);
  EXPECT_EQ(gain_analyze(a.get(), x, x, 0, 2), 1);
  ASSERT_EQ(gain_init(a.get(), 11025), 1);
  EXPECT_EQ(a->window_length, 552);
}

// Infinite samples (an input scale beyond the float range) give NaN levels, which are counted in
// the lowest histogram bin instead of indexing outside the histogram.
TEST(GainAnalysis, InfiniteSamplesStayInsideTheHistogram) {
  auto a = std::make_unique<gain_analyzer>();
  ASSERT_EQ(gain_init(a.get(), 44100), 1);
  std::vector<float> x(4410, INFINITY);
  for (size_t i = 1; i < x.size(); i += 2) x[i] = -INFINITY;
  ASSERT_EQ(gain_analyze(a.get(), x.data(), x.data(), static_cast<int>(x.size()), 2), 1);
  uint32_t counted = 0;
  for (uint32_t c : a->level_histogram) counted += c;
  EXPECT_EQ(counted, 2u);
  EXPECT_EQ(a->level_histogram[0], 2u);
}
