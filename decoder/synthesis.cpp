// Polyphase synthesis filterbank (ISO/IEC 11172-3 clause 2.4.3 and Annex B, Table 3-B.3): 32 subband
// samples of one channel become 32 PCM samples, clipped to 16 bits or as unclipped floats.
#include <cmath>
#include <cstring>

#include "decoder/decoder_internal.h"
#include "decoder/decoder_tables.h"

namespace {

// 512 window values in the order of the standard's D, each -scale x D[i].
float g_window[512];
// Butterfly factors of the fast DCT: stage i has 16 >> i entries 1 / (2 cos(pi (2k + 1) / (64 >> i))).
float g_dct_factor[5][16];
bool g_dct_ready = false;

// Unnormalized DCT-II of n values (n = 32 >> stage): out[m] = sum_k in[k] cos(pi m (2k + 1) / (2n)),
// split into the DCT of the sums and the DCT of the weighted differences at each stage.
void fast_dct(const float* in, float* out, int n, int stage) {
  if (n == 1) {
    out[0] = in[0];
    return;
  }
  int half = n / 2;
  float sums[16], diffs[16], even[16], odd[17];
  for (int k = 0; k < half; ++k) {
    sums[k] = in[k] + in[n - 1 - k];
    diffs[k] = (in[k] - in[n - 1 - k]) * g_dct_factor[stage][k];
  }
  fast_dct(sums, even, half, stage + 1);
  fast_dct(diffs, odd, half, stage + 1);
  odd[half] = 0.0f;
  for (int m = 0; m < half; ++m) {
    out[2 * m] = even[m];
    out[2 * m + 1] = odd[m] + odd[m + 1];
  }
}

// One time slot of one channel: matrixes the subband samples into the channel's ring and windows
// the ring into 32 output values (on the -scale x D convention, so the sign is turned back here).
void synth_slot(frame_decoder* d, const float* bands, int channel, float* pcm) {
  if (channel == 0) d->synth_offset = (d->synth_offset - 64) & 1023;
  int o = d->synth_offset;
  float* ring = d->synth_ring[channel & 1];
  // A[m] = sum_k S[k] cos(pi m (2k+1) / 64), m = 0..32 (A[32] = 0).
  float a[33];
  synthesis_dct32(bands, a);
  a[32] = 0.0f;
  // V[i] = A[16 + i] (i <= 16), -A[48 - i] (17..47), -A[i - 48] (48..63).
  for (int i = 0; i < 64; ++i) {
    float v;
    if (i <= 16)
      v = a[16 + i];
    else if (i < 48)
      v = -a[48 - i];
    else
      v = -a[i - 48];
    ring[(o + i) & 1023] = v;
  }
  for (int j = 0; j < 32; ++j) {
    float sum = 0.0f;
    for (int i = 0; i < 8; ++i) {
      sum += ring[(o + i * 128 + j) & 1023] * g_window[i * 64 + j];
      sum += ring[(o + i * 128 + 96 + j) & 1023] * g_window[i * 64 + 32 + j];
    }
    pcm[j] = -sum;
  }
}

int16_t clip16(float sum, int* clipped) {
  if (sum > 32767.0f) {
    ++*clipped;
    return 32767;
  }
  if (sum < -32768.0f) {
    ++*clipped;
    return -32768;
  }
  return static_cast<int16_t>(sum > 0.0f ? static_cast<int>(sum + 0.5f) : static_cast<int>(sum - 0.5f));
}

}  // namespace

void synthesis_window_init(float scale) {
  // Walk the half window forward for positions 0..255 and backward for 256..511; the scale
  // starts negative and changes sign after every 64 values.
  float s = -scale;
  int j = 0;
  for (int i = 0; i < 512; ++i) {
    g_window[i] = static_cast<float>(SYNTH_HALF_WINDOW[j] / 65536.0 * s);
    if (i < 256)
      ++j;
    else
      --j;
    if (i % 64 == 63) s = -s;
  }
  if (!g_dct_ready) {
    for (int i = 0; i < 5; ++i)
      for (int k = 0; k < (16 >> i); ++k)
        g_dct_factor[i][k] = static_cast<float>(1.0 / (2.0 * std::cos(M_PI * (2 * k + 1) / (64 >> i))));
    g_dct_ready = true;
  }
}

void synthesis_dct32(const float* in, float* out) { fast_dct(in, out, 32, 0); }

const float* synthesis_window() { return g_window; }

void synth_channel(frame_decoder* d, const float* bands, int channel, pcm_output* out) {
  float pcm[32];
  synth_slot(d, bands, channel, pcm);
  if (out->is_float) {
    int room = (out->capacity - out->done) / 4;
    float* o = reinterpret_cast<float*>(out->base + out->done) + channel;
    for (int i = 0; i < 32 && 2 * i + channel < room; ++i) o[2 * i] = pcm[i];
  } else {
    int room = (out->capacity - out->done) / 2;
    int16_t* o = reinterpret_cast<int16_t*>(out->base + out->done) + channel;
    for (int i = 0; i < 32 && 2 * i + channel < room; ++i) o[2 * i] = clip16(pcm[i], &out->clipped);
  }
}

void synth_advance_stereo(pcm_output* out) {
  int step = out->is_float ? 256 : 128;
  if (out->done + step <= out->capacity) out->done += step;
}

void synth_mono(frame_decoder* d, const float* bands, pcm_output* out) {
  float pcm[32];
  synth_slot(d, bands, 0, pcm);
  if (out->is_float) {
    if (out->done + 128 > out->capacity) return;
    std::memcpy(out->base + out->done, pcm, sizeof(pcm));
    out->done += 128;
  } else {
    if (out->done + 64 > out->capacity) return;
    int16_t* o = reinterpret_cast<int16_t*>(out->base + out->done);
    for (int i = 0; i < 32; ++i) o[i] = clip16(pcm[i], &out->clipped);
    out->done += 64;
  }
}
