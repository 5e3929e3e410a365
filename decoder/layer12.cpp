// Layer I and Layer II decoding (ISO/IEC 11172-3 clauses 2.4.1 to 2.4.3, 13818-3 for the low rates):
// bit allocation, scalefactors, sample grouping and requantization, then the synthesis filterbank.
#include <cmath>

#include "decoder/decoder_internal.h"
#include "decoder/decoder_tables.h"

namespace {

// Layer I/II scalefactors by index; index 63 is not a valid scalefactor and gives silence.
float g_scalefactor[64];
// Per class: C, D and half = 2^(n - 1) with n the sample width of the class.
struct quant_factors {
  // One entry per quantizer class, filled by layer12_tables_init and read by requantize.
  float c, d, half;
};
quant_factors g_quant[17];
bool g_ready = false;

// These values index LAYER2_ALLOC_TABLES, so their order has to follow the order of that table.
constexpr int ALLOC_TABLE_A = 0, ALLOC_TABLE_B = 1, ALLOC_TABLE_C = 2, ALLOC_TABLE_D = 3, ALLOC_TABLE_LSF = 4;

// Maps a code v of n bits to (v - half) / half, which starts at -1, then shifts it by D and
// stretches it by C so that the steps lie symmetrically around zero.
float requantize(const quant_factors& q, uint32_t v) { return q.c * ((static_cast<float>(v) - q.half) / q.half + q.d); }

// Sends one time slot of 32 subband samples per channel to the synthesis filterbank. For stereo,
// synth_advance_stereo comes once, after both channels. For mono only bands[0] is read, which is
// why layer1_decode may leave bands[1] unset.
void synth_slot_out(frame_decoder* d, float bands[2][32], pcm_output* out) {
  if (d->header.channels == 1) {
    synth_mono(d, bands[0], out);
  } else {
    synth_channel(d, bands[0], 0, out);
    synth_channel(d, bands[1], 1, out);
    synth_advance_stereo(out);
  }
}

}  // namespace

void layer12_tables_init() {
  if (g_ready) return;
  for (int i = 0; i < 63; ++i) g_scalefactor[i] = static_cast<float>(LAYER12_SCALEFACTORS[i]);
  g_scalefactor[63] = 0.0f;
  for (int i = 0; i < 17; ++i) {
    const layer2_quant_class& q = LAYER2_QUANT_CLASSES[i];
    // n is the smallest width that holds all steps: 3 steps give n = 2 and half = 2, 9 steps give
    // n = 4 and half = 8. A class needs at least 2 steps, or the shift by n - 1 would be negative.
    int n = 0;
    while ((1 << n) < q.steps) ++n;
    g_quant[i] = {static_cast<float>(q.c), static_cast<float>(q.d), static_cast<float>(1 << (n - 1))};
  }
  g_ready = true;
}

// The standard's choice of allocation table by sample rate and bitrate per channel.
void layer2_select_table(frame_header* h) {
  // Stores the result in the header; layer2_decode indexes its allocation table with it, so this
  // has to run first.
  int table;
  if (h->lsf) {
    table = ALLOC_TABLE_LSF;
  } else {
    int kbps = BITRATE_KBPS[0][1][h->bitrate_index];
    // 192 kbps stereo counts as 96 per channel, which picks table B at 44100 Hz but table A at
    // 48000 Hz.
    int per_channel = h->channels == 1 ? kbps : kbps / 2;
    int rate = h->sample_rate_index;  // 0 44100, 1 48000, 2 32000
    // Zero has to be tested first, because it would otherwise pass as a rate of at most 48 per
    // channel.
    if (kbps == 0)
      table = rate == 1 ? ALLOC_TABLE_A : ALLOC_TABLE_B;  // free format
    else if (per_channel <= 48)
      table = rate == 2 ? ALLOC_TABLE_D : ALLOC_TABLE_C;
    else if (rate == 1 || per_channel <= 80)
      table = ALLOC_TABLE_A;
    else
      table = ALLOC_TABLE_B;
  }
  h->alloc_table = table;
  h->sblimit = LAYER2_ALLOC_TABLES[table].sblimit;
}

// Decodes 12 slots of 32 subbands, 384 samples per channel, in bitstream order: all allocations,
// all scalefactors, then the samples. Returns out->clipped, not a sample count.
int layer1_decode(frame_decoder* d, pcm_output* out) {
  const frame_header& h = d->header;
  int channels = h.channels;
  // In joint stereo, mode_extension 0 to 3 puts the bound at subband 4, 8, 12 or 16. From there up
  // the channels share allocation and samples but keep their own scalefactors.
  int bound = h.mode == 1 ? (h.mode_extension + 1) * 4 : 32;
  if (channels == 1) bound = 32;
  int alloc[2][32] = {};
  float scale[2][32] = {};
  for (int sb = 0; sb < 32; ++sb) {
    if (sb < bound) {
      for (int ch = 0; ch < channels; ++ch) alloc[ch][sb] = static_cast<int>(decoder_get_bits(d, 4));
    } else {
      alloc[0][sb] = alloc[1][sb] = static_cast<int>(decoder_get_bits(d, 4));
    }
  }
  // This has to precede the scalefactor loop: a subband set to 0 here takes neither scalefactor
  // nor sample bits from the stream.
  for (int ch = 0; ch < channels; ++ch)
    for (int sb = 0; sb < 32; ++sb)
      if (alloc[ch][sb] == 15) alloc[ch][sb] = 0;  // forbidden value: treat the subband as silent
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < channels; ++ch)
      if (alloc[ch][sb]) scale[ch][sb] = g_scalefactor[decoder_get_bits(d, 6)];
  float bands[2][32];
  for (int s = 0; s < 12; ++s) {
    for (int sb = 0; sb < 32; ++sb) {
      if (sb < bound) {
        for (int ch = 0; ch < channels; ++ch) {
          // An allocation of a means samples of a + 1 bits, so 1 here stands for allocation 0, a
          // silent subband without sample bits.
          int nb = alloc[ch][sb] + 1;
          if (nb == 1) {
            bands[ch][sb] = 0.0f;
            continue;
          }
          uint32_t v = decoder_get_bits(d, nb);
          float half = static_cast<float>(1 << (nb - 1));
          float c = static_cast<float>((1 << nb)) / static_cast<float>((1 << nb) - 1);
          // With nb = 2, half is 2 and c is 4/3, so the codes 0, 1 and 2 become -2/3, 0 and 2/3
          // before scaling.
          bands[ch][sb] = c * ((static_cast<float>(v) - half) / half + 1.0f / half) * scale[ch][sb];
        }
      } else {
        int nb = alloc[0][sb] + 1;
        if (nb == 1) {
          bands[0][sb] = bands[1][sb] = 0.0f;
          continue;
        }
        uint32_t v = decoder_get_bits(d, nb);
        float half = static_cast<float>(1 << (nb - 1));
        float c = static_cast<float>((1 << nb)) / static_cast<float>((1 << nb) - 1);
        float x = c * ((static_cast<float>(v) - half) / half + 1.0f / half);
        bands[0][sb] = x * scale[0][sb];
        bands[1][sb] = x * scale[1][sb];
      }
    }
    synth_slot_out(d, bands, out);
  }
  return out->clipped;
}

// Decodes 12 groups of three slots, 1152 samples per channel. The bit reads follow the stream
// order: allocations, scfsi, scalefactors, samples. Moving one read shifts everything after it.
int layer2_decode(frame_decoder* d, pcm_output* out) {
  const frame_header& h = d->header;
  const layer2_alloc_table& table = LAYER2_ALLOC_TABLES[h.alloc_table];
  int channels = h.channels;
  int sblimit = table.sblimit;
  int bound = h.mode == 1 ? (h.mode_extension + 1) * 4 : sblimit;
  // The bound may not pass the last coded subband: a bound of 16 with an sblimit of 8 becomes 8.
  if (channels == 1 || bound > sblimit) bound = sblimit;

  int alloc[2][32] = {};
  int scfsi[2][32] = {};
  float scale[2][32][3] = {};
  for (int sb = 0; sb < sblimit; ++sb) {
    int nbal = table.subband[sb].nbal;
    if (sb < bound) {
      for (int ch = 0; ch < channels; ++ch) alloc[ch][sb] = static_cast<int>(decoder_get_bits(d, nbal));
    } else {
      alloc[0][sb] = alloc[1][sb] = static_cast<int>(decoder_get_bits(d, nbal));
    }
  }
  for (int sb = 0; sb < sblimit; ++sb)
    for (int ch = 0; ch < channels; ++ch)
      if (alloc[ch][sb]) scfsi[ch][sb] = static_cast<int>(decoder_get_bits(d, 2));
  for (int sb = 0; sb < sblimit; ++sb) {
    for (int ch = 0; ch < channels; ++ch) {
      if (!alloc[ch][sb]) continue;
      float* s = scale[ch][sb];
      // scfsi tells which of the frame's three parts share a scalefactor: 0 sends three, 1 shares
      // the first two, 2 sends one for all, 3 shares the last two.
      switch (scfsi[ch][sb]) {
        case 0:
          s[0] = g_scalefactor[decoder_get_bits(d, 6)];
          s[1] = g_scalefactor[decoder_get_bits(d, 6)];
          s[2] = g_scalefactor[decoder_get_bits(d, 6)];
          break;
        case 1:
          s[0] = s[1] = g_scalefactor[decoder_get_bits(d, 6)];
          s[2] = g_scalefactor[decoder_get_bits(d, 6)];
          break;
        case 2:
          s[0] = s[1] = s[2] = g_scalefactor[decoder_get_bits(d, 6)];
          break;
        default:
          s[0] = g_scalefactor[decoder_get_bits(d, 6)];
          s[1] = s[2] = g_scalefactor[decoder_get_bits(d, 6)];
          break;
      }
    }
  }

  float samples[2][3][32];
  for (int gr = 0; gr < 12; ++gr) {
    // Groups 0 to 3 use scalefactor 0, groups 4 to 7 use 1 and groups 8 to 11 use 2.
    int part = gr >> 2;
    // Subbands from sblimit up are not in the stream, yet the filterbank takes all 32, so they are
    // cleared.
    for (int ch = 0; ch < 2; ++ch)
      for (int k = 0; k < 3; ++k)
        for (int sb = sblimit; sb < 32; ++sb) samples[ch][k][sb] = 0.0f;
    for (int sb = 0; sb < sblimit; ++sb) {
      int reads = sb < bound ? channels : 1;
      for (int ch = 0; ch < reads; ++ch) {
        int a = alloc[ch][sb];
        float x[3] = {0.0f, 0.0f, 0.0f};
        if (a) {
          int ci = table.subband[sb].class_index[a];
          // Keeps the index inside the 17 entries of both class tables.
          if (ci < 0 || ci > 16) ci = 0;
          const layer2_quant_class& q = LAYER2_QUANT_CLASSES[ci];
          uint32_t v[3];
          if (q.grouped) {
            uint32_t code = decoder_get_bits(d, q.bits);
            uint32_t steps = static_cast<uint32_t>(q.steps);
            // Three samples share one code, v0 + steps * v1 + steps * steps * v2. With 3 steps,
            // code 23 gives 23 % 3 = 2, then 7 % 3 = 1 and 7 / 3 = 2.
            v[0] = code % steps;
            code /= steps;
            v[1] = code % steps;
            v[2] = code / steps;
            // With 3 steps a 5-bit code of 31 would give v2 = 3, which is capped at 2.
            if (v[2] >= steps) v[2] = steps - 1;  // an invalid code word
          } else {
            for (int k = 0; k < 3; ++k) v[k] = decoder_get_bits(d, q.bits);
          }
          for (int k = 0; k < 3; ++k) x[k] = requantize(g_quant[ci], v[k]);
        }
        if (sb < bound) {
          for (int k = 0; k < 3; ++k) samples[ch][k][sb] = x[k] * scale[ch][sb][part];
        } else {
          for (int k = 0; k < 3; ++k) {
            samples[0][k][sb] = x[k] * scale[0][sb][part];
            samples[1][k][sb] = x[k] * scale[1][sb][part];
          }
        }
      }
    }
    for (int k = 0; k < 3; ++k) {
      float bands[2][32];
      for (int sb = 0; sb < 32; ++sb) {
        bands[0][sb] = samples[0][k][sb];
        bands[1][sb] = samples[1][k][sb];
      }
      synth_slot_out(d, bands, out);
    }
  }
  return out->clipped;
}
