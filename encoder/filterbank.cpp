#include "encoder/filterbank.h"

#include <cmath>

#include "encoder/encoder_state.h"
#include "encoder/huffman_tables.h"

namespace {

#include "encoder/tables/analysis_window.inc"

constexpr double PI = 3.14159265358979323846;

// The polyphase analysis computes, for the 512-sample window X (X[0] the newest sample),
//   Y[k] = sum_j C[k + 64 j] X[k + 64 j]          (k = 0..63, j = 0..7)
//   S[i] = sum_k cos((2i + 1)(k - 16) pi / 64) Y[k]   (i = 0..31).
// The 64 matrix columns fold into 32 by the symmetries of the cosine: columns 16 - m and 16 + m are
// equal, columns 16 + m and 80 - m are opposite and column 48 is zero; what is left is a 32-point
// cosine transform a[m] -> S[i] = sum_m a[m] cos((2i + 1) m pi / 64).
struct analysis_tables {
  float window[512];        // C[i] / 32768: the 16-bit units of the input scaled to full scale 1
  float cosine[32][32];     // [m][i], so that the inner loop runs over the outputs
};

// The MDCT matrices with the window and the normalization folded in.
struct mdct_tables {
  // Indexed [n][j] so that the inner loops run over the outputs.
  float long_block[4][36][18];   // [block type][n][j]; type 2 unused
  float short_block[12][6];      // [n][j]
};

analysis_tables build_analysis() {
  analysis_tables t{};
  for (int i = 0; i < 512; ++i) t.window[i] = static_cast<float>(ANALYSIS_WINDOW_K[i] / 2097152.0 / 32768.0);
  for (int i = 0; i < 32; ++i)
    for (int m = 0; m < 32; ++m) t.cosine[m][i] = static_cast<float>(std::cos((2 * i + 1) * m * PI / 64.0));
  return t;
}

double long_window(int type, int n) {
  const double normal = std::sin(PI / 36.0 * (n + 0.5));
  switch (type) {
    case 1:  // start
      if (n < 18) return normal;
      if (n < 24) return 1.0;
      if (n < 30) return std::sin(PI / 12.0 * (n - 18 + 0.5));
      return 0.0;
    case 3:  // stop
      if (n < 6) return 0.0;
      if (n < 12) return std::sin(PI / 12.0 * (n - 6 + 0.5));
      if (n < 18) return 1.0;
      return normal;
    default:
      return normal;
  }
}

mdct_tables build_mdct() {
  mdct_tables t{};
  for (int type = 0; type < 4; ++type) {
    if (type == 2) continue;
    for (int j = 0; j < 18; ++j)
      for (int n = 0; n < 36; ++n)
        t.long_block[type][n][j] = static_cast<float>(
            long_window(type, n) * std::cos(PI / 72.0 * (2 * n + 1 + 18) * (2 * j + 1)) / 9.0);
  }
  for (int j = 0; j < 6; ++j)
    for (int n = 0; n < 12; ++n)
      t.short_block[n][j] = static_cast<float>(std::sin(PI / 12.0 * (n + 0.5)) *
                                               std::cos(PI / 24.0 * (2 * n + 1 + 6) * (2 * j + 1)) / 3.0);
  return t;
}

const analysis_tables& analysis() {
  static const analysis_tables t = build_analysis();
  return t;
}

const mdct_tables& mdct() {
  static const mdct_tables t = build_mdct();
  return t;
}

}  // namespace

void polyphase_analysis(const float* window, float out[SUBBANDS]) {
  const analysis_tables& t = analysis();
  // X[i] = window[511 - i]. X[0], the newest sample, has weight C[0] = 0 and lies beyond the 511
  // samples the caller provides, so it is taken as 0.
  float x[512];
  x[0] = 0.0f;
  for (int i = 1; i < 512; ++i) x[i] = window[511 - i];
  float y[64];
  for (int k = 0; k < 64; ++k) y[k] = t.window[k] * x[k];
  for (int j = 1; j < 8; ++j)
    for (int k = 0; k < 64; ++k) y[k] += t.window[k + 64 * j] * x[k + 64 * j];
  float a[32];
  a[0] = y[16];
  for (int m = 1; m < 16; ++m) a[m] = y[16 + m] + y[16 - m];
  a[16] = y[32] + y[0];
  for (int m = 17; m < 32; ++m) a[m] = y[16 + m] - y[80 - m];
  float s[32];
  for (int i = 0; i < 32; ++i) s[i] = t.cosine[0][i] * a[0];
  for (int m = 1; m < 32; ++m)
    for (int i = 0; i < 32; ++i) s[i] += t.cosine[m][i] * a[m];
  for (int i = 0; i < 32; ++i) out[i] = s[i];
}

void mdct_long(const float s[36], int block_type, float out[18]) {
  const mdct_tables& t = mdct();
  const int type = (block_type == 1 || block_type == 3) ? block_type : 0;
  float acc[18] = {};
  for (int n = 0; n < 36; ++n) {
    const float* row = t.long_block[type][n];
    for (int j = 0; j < 18; ++j) acc[j] += row[j] * s[n];
  }
  for (int j = 0; j < 18; ++j) out[j] = acc[j];
}

void mdct_short(const float s[36], float out[18]) {
  const mdct_tables& t = mdct();
  for (int w = 0; w < 3; ++w) {
    const float* x = s + 6 + 6 * w;
    float acc[6] = {};
    for (int n = 0; n < 12; ++n)
      for (int j = 0; j < 6; ++j) acc[j] += t.short_block[n][j] * x[n];
    for (int j = 0; j < 6; ++j) out[3 * j + w] = acc[j];
  }
}

void alias_reduce_boundary(float coeffs[576], int b) {
  for (int i = 0; i < 8; ++i) {
    const float lo = coeffs[18 * b - 1 - i];
    const float hi = coeffs[18 * b + i];
    coeffs[18 * b - 1 - i] = lo * ALIAS_CS[i] + hi * ALIAS_CA[i];
    coeffs[18 * b + i] = hi * ALIAS_CS[i] - lo * ALIAS_CA[i];
  }
}

void filterbank_frame(encoder_state* state, const float* in0, const float* in1) {
  filterbank_state& fb = state->filterbank;
  const int granules = state->granules_per_frame == 1 ? 1 : 2;
  const int channels = state->output_channels == 1 ? 1 : 2;
  for (int ch = 0; ch < channels; ++ch) {
    const float* in = ch == 0 ? in0 : in1;
    for (int gr = 0; gr < granules; ++gr) {
      const int cur = 1 - gr;
      const int prev = gr;
      float (*now)[SUBBANDS] = fb.subband_history[ch][cur];
      float (*before)[SUBBANDS] = fb.subband_history[ch][prev];
      for (int t = 0; t < SUBBAND_SLOTS; ++t) {
        polyphase_analysis(in + 576 * gr + 32 * t, now[t]);
        // The analysis filterbank inverts the spectrum of odd subbands in odd slots.
        if (t & 1)
          for (int b = 1; b < SUBBANDS; b += 2) now[t][b] = -now[t][b];
      }
      granule_info& gi = state->l3_side.granules[gr][ch];
      float* coeffs = gi.coeffs;
      for (int b = 0; b < SUBBANDS; ++b) {
        int type = gi.block_type;
        if (gi.mixed_block_flag && b < 2) type = 0;
        const float amplitude = state->band_amplitude[b];
        float* out = coeffs + 18 * b;
        if (amplitude < 1e-12f) {
          for (int j = 0; j < 18; ++j) out[j] = 0.0f;
        } else {
          if (amplitude < 1.0f)
            for (int t = 0; t < SUBBAND_SLOTS; ++t) now[t][b] *= amplitude;
          float s[36];
          for (int t = 0; t < SUBBAND_SLOTS; ++t) {
            s[t] = before[t][b];
            s[18 + t] = now[t][b];
          }
          if (type == 2)
            mdct_short(s, out);
          else
            mdct_long(s, type, out);
        }
        if (type != 2 && b > 0) alias_reduce_boundary(coeffs, b);
      }
    }
    // With one granule per frame the next frame's previous granule must be in slot 0.
    if (granules == 1) {
      for (int t = 0; t < SUBBAND_SLOTS; ++t)
        for (int b = 0; b < SUBBANDS; ++b) fb.subband_history[ch][0][t][b] = fb.subband_history[ch][1][t][b];
    }
  }
}
