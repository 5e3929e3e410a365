// Builds the psychoacoustic model's tables once per encoder.
//
// Everything is stored in single precision; transcendental functions are evaluated in double
// precision and rounded on store.
#include "encoder/psy_tables.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "encoder/encoder_params.h"
#include "encoder/encoder_state.h"

namespace {

constexpr double PI = 3.14159265358979323846;

// Lowering-factor exponents by VBR quality 0..10 (dB at the lowest partition).
constexpr float LOWER_SHAPE_DB[11] = {-7.4f, -7.4f, -7.4f, -9.5f, -7.4f, -6.1f,
                                      -5.5f, -4.7f, -4.7f, -4.7f, -4.7f};

// Per-partition centre (bark) and width (bark) of a layout.
struct partition_geometry {
  float centre[PSY_MAX_PARTITIONS];
  float width[PSY_MAX_PARTITIONS];
};

// The centre is the mean bark value of the first and last line. The width runs from half a line
// below the first to half a line above the last, so neighbouring partitions meet without a gap:
// the upper edge (j + n - 0.5) * df is the lower edge of the partition that starts at line j + n.
void partition_centres(const partition_layout* layout, int rate, int fft_size,
                       partition_geometry* g) {
  const float df = static_cast<float>(rate) / static_cast<float>(fft_size);
  for (int i = 0; i < layout->partition_count; ++i) {
    const int j = layout->first_line[i];
    const int n = layout->line_count[i];
    const float lo = hz_to_bark(static_cast<float>(j) * df);
    const float hi = hz_to_bark(static_cast<float>(j + n - 1) * df);
    g->centre[i] = (lo + hi) * 0.5f;
    const float f_hi = std::max(0.0f, (static_cast<float>(j + n) - 0.5f) * df);
    const float f_lo = std::max(0.0f, (static_cast<float>(j) - 0.5f) * df);
    g->width[i] = hz_to_bark(f_hi) - hz_to_bark(f_lo);
  }
}

// Short-layout row weight: -8.25 dB up to 13 bark, then a straight line to -4.5 dB at 24 bark.
float short_row_weight(float centre) {
  double snr;
  if (centre < 13.0f) {
    snr = -8.25;
  } else {
    // The two terms fade between the end points: at 13 bark they give -8.25, at 18.5 bark -2.25 -
    // 4.125 = -6.375, and at 24 bark -4.5.
    snr = (centre - 13.0) * (-4.5) / 11.0 - (24.0 - centre) * 8.25 / 11.0;
  }
  return static_cast<float>(std::pow(10.0, snr / 10.0));
}

// Fills spread_range and the packed spread_matrix of a layout. Returns 0, or -1 when the packed
// rows would not fit (never for at most 64 partitions).
int build_spreading_matrix(partition_layout* layout, const partition_geometry* g, bool is_short) {
  // Row i is the receiving partition and column j the contributing one. Rows are packed back to
  // back without stored offsets, so the start of row i is the sum of the lengths of the earlier
  // ranges, and a reader has to walk them in the same order.
  const int count = layout->partition_count;
  int packed = 0;
  for (int i = 0; i < count; ++i) {
    const float row_weight = is_short ? short_row_weight(g->centre[i]) : 1.0f;
    float row[PSY_MAX_PARTITIONS];
    // A row without a positive entry keeps first = count and last = 0, which makes an empty range
    // that stores nothing. Zeros between the first and last positive entry are stored, because a
    // row is one unbroken run.
    int first = count;
    int last = 0;
    for (int j = 0; j < count; ++j) {
      row[j] = spreading_level(g->centre[i] - g->centre[j]) * g->width[j] * row_weight;
      if (row[j] > 0.0f) {
        if (first == count) first = j;
        last = j;
      }
    }
    if (!is_short) last = std::min(last, count - 1);
    layout->spread_range[i][0] = first;
    layout->spread_range[i][1] = last;
    for (int j = first; j <= last; ++j) {
      if (packed >= PSY_SPREAD_MAX) return -1;
      layout->spread_matrix[packed++] = row[j];
    }
  }
  layout->spread_length = packed;
  return 0;
}

void build_min_levels(partition_layout* layout, const partition_geometry* g, bool is_short,
                      const encoder_state* state) {
  // Each level is worked out in dB from the bark centre, then turned into an energy and multiplied
  // by the partition's line count. The order of the adjustments matters, since later ones override
  // earlier ones.
  for (int i = 0; i < layout->partition_count; ++i) {
    const double c = g->centre[i];
    double x;
    if (!is_short) {
      // This gives -20 dB at 0 bark and 0 dB at 10 bark. At 14 bark it reaches 8 dB, which is
      // above the limit of 6 below and therefore jumps to 30.
      x = 20.0 * (c / 10.0 - 1.0);
    } else {
      x = 7.0 * (c / 12.0 - 1.0);
      // Above 12 bark x is positive and below it negative, so 1 + x here and 1 - x in the next
      // line both exceed 1 and the logarithm stays defined and positive. At exactly 12 bark x is 0
      // and neither line applies.
      if (c > 12.0) x = x * (1.0 + 3.1 * std::log(1.0 + x));
      if (c < 12.0) x = x * (1.0 + 2.3 * std::log(1.0 - x));
    }
    if (x > 6.0) x = 30.0;
    x = std::max(x, static_cast<double>(-state->min_level_floor_db));
    // This comes last so that it replaces both the curve and the floor: below 44000 Hz the level
    // is 10^((30 - 8) / 10), about 158.5, times the number of lines.
    if (state->output_rate_hz < 44000) x = 30.0;
    layout->min_level[i] =
        static_cast<float>(std::pow(10.0, (x - 8.0) / 10.0)) * static_cast<float>(layout->line_count[i]);
  }
}

// Minimum ATH energy over each partition's lines.
void build_partition_ath(const encoder_state* state, const partition_layout* layout, int fft_size,
                         float* out) {
  const float rate = static_cast<float>(state->output_rate_hz);
  int line = 0;
  for (int i = 0; i < PSY_MAX_PARTITIONS; ++i) out[i] = 0.0f;
  for (int i = 0; i < layout->partition_count; ++i) {
    float m = FLT_MAX;
    for (int k = 0; k < layout->line_count[i]; ++k, ++line) {
      const float f = static_cast<float>(line) * rate / static_cast<float>(fft_size);
      // The curve is lowered by 20 dB and scaled by the line count, so the stored minimum stands
      // for the whole partition and not for a single line.
      const float a = static_cast<float>(std::pow(10.0, (ath_curve_db(state, f) - 20.0) / 10.0)) *
                      static_cast<float>(layout->line_count[i]);
      m = std::min(m, a);
    }
    out[i] = m;
  }
}

void build_lower_factors(partition_layout* layout, int vbr_quality, float fraction) {
  float sk = -7.4f;
  if (vbr_quality >= 4) {
    // The cap at 9 keeps the q + 1 lookup below inside the 11 entries. Qualities under 4 don't use
    // the table and stay at -7.4 dB.
    const int q = std::min(vbr_quality, 9);
    sk = LOWER_SHAPE_DB[q] + fraction * (LOWER_SHAPE_DB[q] - LOWER_SHAPE_DB[q + 1]);
  }
  const int count = layout->partition_count;
  for (int i = 0; i < PSY_MAX_PARTITIONS; ++i) {
    if (i < count) {
      // The share falls from 1 at the lowest partition to 1 / count at the highest, so the
      // reduction fades out towards high frequencies. With sk = -7.4 the lowest factor is
      // 10^-0.74, about 0.18, and the last one is close to 1.
      const float share = static_cast<float>(count - i) / static_cast<float>(count);
      layout->lower_factor[i] = static_cast<float>(std::pow(10.0, share * sk * 0.1));
    } else {
      layout->lower_factor[i] = 1.0f;
    }
  }
}

void build_windows(psy_tables* t) {
  for (int i = 0; i < PSY_LONG_FFT; ++i) {
    // The half-sample offset makes the window symmetric about its middle, with no sample exactly
    // on the end points.
    const double x = (i + 0.5) / PSY_LONG_FFT;
    t->long_window[i] =
        static_cast<float>(0.42 - 0.5 * std::cos(2.0 * PI * x) + 0.08 * std::cos(4.0 * PI * x));
  }
  // Half of this window is enough to store, because sample PSY_SHORT_FFT - 1 - i has the same
  // value as sample i.
  for (int i = 0; i < PSY_SHORT_FFT / 2; ++i) {
    t->short_window[i] =
        static_cast<float>(0.5 * (1.0 - std::cos(2.0 * PI * (i + 0.5) / PSY_SHORT_FFT)));
  }
  // These are energy ratios of 5.625 dB (about 3.65) and 15 dB (about 31.6).
  t->combine_limit_near = static_cast<float>(std::pow(10.0, 0.5625));
  t->combine_limit_far = static_cast<float>(std::pow(10.0, 1.5));
}

// Twiddles and the bit-reversal permutation of the transform.
void setup_transform(psy_tables* t) {
  // The end point is included, so the tables hold PSY_LONG_FFT / 2 + 1 entries and cover the
  // angles from 0 to pi.
  for (int k = 0; k <= PSY_LONG_FFT / 2; ++k) {
    t->transform_cos[k] = static_cast<float>(std::cos(2.0 * PI * k / PSY_LONG_FFT));
    t->transform_sin[k] = static_cast<float>(std::sin(2.0 * PI * k / PSY_LONG_FFT));
  }
  for (int i = 0; i < PSY_LONG_FFT / 2; ++i) {
    int r = 0;
    // Reversing nine bits covers indices 0 to 511, which ties this loop to a PSY_LONG_FFT of 1024:
    // index 1 goes to 256 and index 3 to 384. Another transform size needs another bit count.
    for (int b = 0; b < 9; ++b) r |= ((i >> b) & 1) << (8 - b);
    t->bit_reverse[i] = static_cast<uint16_t>(r);
  }
}

}  // namespace

float hz_to_bark(float f) {
  // The frequency is taken in kHz. For 1000 Hz the first term gives about 8.45 and the second
  // about 0.06, so the result is about 8.51 bark.
  const double k = std::max(0.0f, f) * 0.001;
  return static_cast<float>(13.0 * std::atan(0.76 * k) + 3.5 * std::atan(k * k / 56.25));
}

float ath_level_db(float f, float v, float lo_khz, float hi_khz) {
  if (f < -0.3f) f = 3410.0f;
  double k = f / 1000.0;
  k = std::max(k, static_cast<double>(lo_khz));
  k = std::min(k, static_cast<double>(hi_khz));
  const double db = 3.64 * std::pow(k, -0.8) - 6.8 * std::exp(-0.6 * (k - 3.4) * (k - 3.4)) +
                    6.0 * std::exp(-0.15 * (k - 8.7) * (k - 8.7)) +
                    (0.6 + 0.04 * v) * 0.001 * k * k * k * k;
  return static_cast<float>(db);
}

float ath_curve_db(const encoder_state* state, float f) {
  switch (state->ath_formula) {
    case 0: return ath_level_db(f, 9.0f, 0.1f, 24.0f);
    case 1: return ath_level_db(f, -1.0f, 0.1f, 24.0f);
    case 2: return ath_level_db(f, 0.0f, 0.1f, 24.0f);
    case 3: return ath_level_db(f, 1.0f, 0.1f, 24.0f) + 6.0f;
    case 4: return ath_level_db(f, state->ath_curve_shape, 0.1f, 24.0f);
    // The narrower clamp makes the curve flat below 3.41 kHz and above 16.1 kHz, where the other
    // formulas keep rising.
    case 5: return ath_level_db(f, state->ath_curve_shape, 3.41f, 16.1f);
    default: return ath_level_db(f, 0.0f, 0.1f, 24.0f);
  }
}

float ath_energy_at(const encoder_state* state, float f) {
  float a = ath_curve_db(state, f);
  // A fix point of zero or less counts as unset, and 100 dB is subtracted instead.
  if (state->ath_fixpoint_db > 0.0f) {
    a -= state->ath_fixpoint_db;
  } else {
    a -= 100.0f;
  }
  a += state->ath_offset_db;
  return static_cast<float>(std::pow(10.0, a * 0.1));
}

float stereo_demask_factor(float f) {
  // The cap at 15.5 bark stops the cosine at half a period, so the factor rises from 10^-2.5
  // (about 0.003) at 0 Hz to 1 at 15.5 bark and stays there.
  const double b = std::min(static_cast<double>(hz_to_bark(f)), 15.5);
  return static_cast<float>(std::pow(10.0, 1.25 * (1.0 - std::cos(PI * b / 15.5)) - 2.5));
}

float spreading_level(float bark_distance) {
  double x = bark_distance;
  // The two scales shape the sides of the curve. Far from the centre the level drops by about 10
  // dB per unit of positive x and 25 dB per unit of negative x, which makes about 30 dB per bark
  // for positive distances and 37.5 dB for negative ones.
  x = x >= 0.0 ? 3.0 * x : 1.5 * x;
  double t8 = 0.0;
  if (x >= 0.5 && x <= 2.5) {
    const double t = x - 0.5;
    // This adds a dip that is 0 at x = 0.5 and x = 2.5 and reaches -8 dB at x = 1.5, so it joins
    // the rest of the curve without a step.
    t8 = 8.0 * (t * t - 2.0 * t);
  }
  const double u = x + 0.474;
  const double y = 15.811389 + 7.5 * u - 17.5 * std::sqrt(1.0 + u * u);
  // Cutting off to an exact zero is what lets build_spreading_matrix trim its rows. At distance 0,
  // y is about 0 and the result is about 1.51.
  if (y <= -60.0) return 0.0f;
  return static_cast<float>(std::pow(10.0, (t8 + y) / 10.0) / 0.6609193);
}

void build_partition_layout(partition_layout* layout, int rate, int fft_size, int mdct_lines,
                            int bands, const int* boundaries) {
  const float df = static_cast<float>(rate) / static_cast<float>(fft_size);
  const int half = fft_size / 2;
  // Start frequency of every partition, and the end of the last one at [count].
  float start_freq[PSY_MAX_PARTITIONS + 1];
  int partition_of_line[PSY_LONG_FFT / 2 + 1];

  int j = 0;
  int i = 0;
  do {
    const float b0 = hz_to_bark(static_cast<float>(j) * df);
    start_freq[i] = static_cast<float>(j) * df;
    int j2 = j;
    while (hz_to_bark(static_cast<float>(j2) * df) - b0 < 0.34f && j2 <= half) ++j2;
    layout->first_line[i] = j;
    layout->line_count[i] = j2 - j;
    layout->inv_lines[i] = layout->line_count[i] >= 1 ? 1.0f / static_cast<float>(j2 - j) : 0.0f;
    for (int k = j; k < j2 && k <= half; ++k) partition_of_line[k] = i;
    j = j2;
    ++i;
  } while (j <= half && i < PSY_MAX_PARTITIONS);
  const int count = i;
  layout->partition_count = count;
  // When the lines run out j is half + 1, so the end is pulled back to the last line of the
  // spectrum.
  start_freq[count] = static_cast<float>(std::min(j, half)) * df;
  // Lines left over when the partition limit is reached belong to no partition.
  for (int k = j; k <= half; ++k) partition_of_line[k] = count;
  for (int k = count; k < PSY_MAX_PARTITIONS; ++k) {
    layout->first_line[k] = 0;
    layout->line_count[k] = 0;
    layout->inv_lines[k] = 0.0f;
  }

  for (int k = 0; k < PSY_MAX_PARTITIONS; ++k) {
    if (k < count) {
      const int centre_line = layout->first_line[k] + layout->line_count[k] / 2;
      layout->stereo_demask_cb[k] = stereo_demask_factor(static_cast<float>(centre_line) * df);
    } else {
      layout->stereo_demask_cb[k] = 1.0f;
    }
  }

  const float scale = static_cast<float>(fft_size) / static_cast<float>(2 * mdct_lines);
  for (int sfb = 0; sfb < PSY_LONG_BANDS; ++sfb) {
    layout->edge_partition[sfb] = 0;
    layout->edge_weight[sfb] = 0.0f;
  }
  for (int sfb = 0; sfb < bands; ++sfb) {
    const int end = boundaries[sfb + 1];
    // Converts the centre of the band's last MDCT line to the nearest transform line. With a scale
    // of 1024 / 1152, an end of 576 gives floor(0.5 + 511.56) = 512.
    int i2 = static_cast<int>(std::floor(0.5f + scale * (static_cast<float>(end) - 0.5f)));
    i2 = std::clamp(i2, 0, half);
    // The partition that holds the band edge is shared between two bands, and edge_weight is the
    // part of it below the edge. If the edge falls on a left-over line, p equals count and the
    // weight stays 1.
    const int p = partition_of_line[i2];
    layout->edge_partition[sfb] = p;
    float w = 1.0f;
    if (p < count) {
      const float fe = static_cast<float>(end) * static_cast<float>(rate) /
                       static_cast<float>(2 * mdct_lines);
      const float span = start_freq[p + 1] - start_freq[p];
      // A last partition that starts at the end frequency has no width; it lies wholly inside.
      w = span > 0.0f ? (fe - start_freq[p]) / span : 1.0f;
      // The line was rounded, so the exact edge frequency can lie slightly outside partition p.
      w = std::clamp(w, 0.0f, 1.0f);
    }
    layout->edge_weight[sfb] = w;
  }
  layout->band_count = bands;
}

void init_psy_state(psy_state* psy) {
  for (int c = 0; c < PSY_CHANNELS; ++c) {
    for (int b = 0; b < PSY_MAX_PARTITIONS; ++b) {
      psy->prev_threshold_1[c][b] = 1e20f;
      psy->prev_threshold_2[c][b] = 1e20f;
    }
    for (int sfb = 0; sfb < PSY_LONG_BANDS; ++sfb) {
      psy->stored_threshold[c].long_band[sfb] = 1e20f;
      psy->stored_energy[c].long_band[sfb] = 1e20f;
    }
    for (int sfb = 0; sfb < PSY_SHORT_BANDS; ++sfb) {
      for (int w = 0; w < PSY_SHORT_WINDOWS; ++w) {
        psy->stored_threshold[c].short_band[sfb][w] = 1e20f;
        psy->stored_energy[c].short_band[sfb][w] = 1e20f;
      }
    }
    for (int s = 0; s < PSY_SUBBLOCKS; ++s) psy->subblock_peak[c][s] = 10.0f;
    psy->last_attack[c] = 0;
    psy->total_energy[c] = 0.0f;
  }
  for (int ch = 0; ch < 2; ++ch) {
    psy->pending_block_type[ch] = BLOCK_NORMAL;
    psy->loudness_saved[ch] = 0.0f;
    psy->loudness[0][ch] = 0.0f;
    psy->loudness[1][ch] = 0.0f;
  }
}

int init_psy_tables_with(encoder_state* state, const psy_table_options* options) {
  if (state == nullptr || options == nullptr) return -1;
  psy_tables* t = &state->psy_table;
  // The tables are built once: a later call returns here even if its options or the output rate
  // differ.
  if (t->built) return 0;
  const int rate = state->output_rate_hz;
  if (rate <= 0) return -1;

  // Also clears what an attempt that returned -1 may have left behind.
  std::memset(t, 0, sizeof(*t));
  build_windows(t);
  setup_transform(t);

  // Long and short layouts with their spreading, minimum levels and lowering factors.
  partition_geometry geometry;
  // The steps depend on each other: the layout gives the lines, partition_centres turns them into
  // bark, and the spreading and minimum levels read both. The geometry buffer is reused, so the
  // long layout has to be finished before the short one starts.
  build_partition_layout(&t->long_part, rate, PSY_LONG_FFT, 576, PSY_LONG_BANDS,
                         state->long_band_start);
  partition_centres(&t->long_part, rate, PSY_LONG_FFT, &geometry);
  if (build_spreading_matrix(&t->long_part, &geometry, false) != 0) return -1;
  build_min_levels(&t->long_part, &geometry, false, state);

  build_partition_layout(&t->short_part, rate, PSY_SHORT_FFT, 192, PSY_SHORT_BANDS,
                         state->short_band_start);
  partition_centres(&t->short_part, rate, PSY_SHORT_FFT, &geometry);
  if (build_spreading_matrix(&t->short_part, &geometry, true) != 0) return -1;
  build_min_levels(&t->short_part, &geometry, true, state);

  build_partition_ath(state, &t->long_part, PSY_LONG_FFT, state->ath.partition_long);
  build_partition_ath(state, &t->short_part, PSY_SHORT_FFT, state->ath.partition_short);

  const int quality = std::clamp(options->vbr_quality, 0, 9);
  build_lower_factors(&t->short_part, quality, options->vbr_quality_fraction);
  build_lower_factors(&t->long_part, quality, options->vbr_quality_fraction);

  // The long-to-short layout shares everything of the long layout but the band mapping.
  t->long_to_short_part = t->long_part;
  // Rate and transform size match the long layout, so the partitions come out the same and only
  // the band edges, weights and band count change. The copy has to follow build_lower_factors to
  // carry the finished factors along.
  build_partition_layout(&t->long_to_short_part, rate, PSY_LONG_FFT, 192, PSY_SHORT_BANDS,
                         state->short_band_start);

  // The decay applies per step of 192 samples and adds up to a factor of 0.1 over 10 ms. At 44100
  // Hz that is about 2.3 steps, so about 0.37 per step.
  t->temporal_decay =
      static_cast<float>(std::exp(-std::log(10.0) / (0.01 * rate / 192.0)));
  state->ath.adjust_factor = 0.01f;
  state->ath.adjust_limit = 1.0f;

  float fix = 3.5f;
  if (state->safe_joint) fix = 1.0f;
  // A non-zero value that is already set wins over both defaults.
  if (std::fabs(state->ms_mask_fix) > 0.0f) fix = state->ms_mask_fix;
  state->ms_mask_fix = fix;

  for (int i = 0; i < PSY_LONG_FFT / 2; ++i) state->ath.loudness_weight[i] = 0.0f;
  if (state->ath_formula != -1) {
    float sum = 0.0f;
    for (int i = 0; i < PSY_LONG_FFT / 2; ++i) {
      const float f = static_cast<float>(i + 1) * static_cast<float>(rate) / 1024.0f;
      // The weight is the inverse of the ATH energy, so frequencies the ear hears well count more.
      // Dividing by the sum afterwards makes the weights add up to 1; with formula -1 they stay 0.
      const float w = static_cast<float>(1.0 / std::pow(10.0, ath_curve_db(state, f) / 10.0));
      state->ath.loudness_weight[i] = w;
      sum += w;
    }
    if (sum > 0.0f) {
      for (int i = 0; i < PSY_LONG_FFT / 2; ++i) state->ath.loudness_weight[i] /= sum;
    }
  }

  const float attack_long = options->attack_threshold_long < 0.0f ? 4.4f
                                                                   : options->attack_threshold_long;
  // The first three entries share the long threshold, and the fourth has its own.
  t->attack_threshold[0] = attack_long;
  t->attack_threshold[1] = attack_long;
  t->attack_threshold[2] = attack_long;
  t->attack_threshold[3] = options->attack_threshold_short < 0.0f ? 25.0f
                                                                  : options->attack_threshold_short;
  t->short_masking_always = options->short_masking_always;

  init_psy_state(&state->psy);
  // Set at the very end, so a failed build is not mistaken for a finished one.
  t->built = 1;
  return 0;
}

int init_psy_tables(encoder_params* params) {
  if (params == nullptr || params->state == nullptr) return -1;
  psy_table_options options;
  options.vbr_quality = params->vbr_quality;
  options.vbr_quality_fraction = params->vbr_quality_fraction;
  options.attack_threshold_long = params->attack_threshold_long;
  options.attack_threshold_short = params->attack_threshold_short;
  options.short_masking_always = params->short_masking_always;
  return init_psy_tables_with(params->state, &options);
}

void build_quantizer_ath(encoder_state* state) {
  ath_tables* a = &state->ath;
  const float rate = static_cast<float>(state->output_rate_hz);
  const int* lb = state->long_band_start;
  const int* sb = state->short_band_start;
  const int* p21 = state->band21_parts;
  const int* p12 = state->band12_parts;

  auto min_over = [&](int start, int end, float line_hz) {
    float m = FLT_MAX;
    // An empty range leaves FLT_MAX.
    for (int i = start; i < end; ++i) m = std::min(m, ath_energy_at(state, i * line_hz));
    return m;
  };
  const float long_hz = rate / 1152.0f;
  const float short_hz = rate / 384.0f;
  for (int sfb = 0; sfb < PSY_LONG_BANDS; ++sfb) a->band_long[sfb] = min_over(lb[sfb], lb[sfb + 1], long_hz);
  for (int k = 0; k < 6; ++k) a->band_psfb21[k] = min_over(p21[k], p21[k + 1], long_hz);
  for (int sfb = 0; sfb < PSY_SHORT_BANDS; ++sfb) {
    // Short bands hold the minimum times the band width, while long bands hold the bare minimum of
    // their lines.
    a->band_short[sfb] = min_over(sb[sfb], sb[sfb + 1], short_hz) * static_cast<float>(sb[sfb + 1] - sb[sfb]);
  }
  const float width12 = static_cast<float>(sb[13] - sb[12]);
  for (int k = 0; k < 6; ++k) a->band_psfb12[k] = min_over(p12[k], p12[k + 1], short_hz) * width12;

  if (state->ignore_ath) {
    for (float& v : a->band_long) v = 1e-20f;
    for (float& v : a->band_short) v = 1e-20f;
    for (float& v : a->band_psfb21) v = 1e-20f;
    for (float& v : a->band_psfb12) v = 1e-20f;
  }
  // The negative frequency selects 3410 Hz, near the lowest point of the curve. ignore_ath does
  // not affect this value.
  a->floor_db = static_cast<float>(10.0 * std::log10(ath_energy_at(state, -1.0f)));
}
