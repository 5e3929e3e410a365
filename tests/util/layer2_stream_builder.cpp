#include "util/layer2_stream_builder.h"

#include <algorithm>
#include <random>

#include "decoder/decoder_tables.h"
#include "util/bit_sink.h"

namespace dt {

namespace {

// ISO/IEC 11172-3 Annex B: allocation table by rate and bitrate per channel; 13818-3 for MPEG-2.
int pick_table(bool lsf, int rate, int kbps, int channels) {
  if (lsf) return 4;
  // The choice depends on the bitrate of one channel: 320 kbps stereo counts as 160, which selects
  // table 1 at 44100 Hz but table 0 at 48000 Hz.
  int per = channels == 1 ? kbps : kbps / 2;
  if (per <= 48) return rate == 32000 ? 3 : 2;
  if (rate == 48000 || per <= 80) return 0;
  return 1;
}

// CRC-16 with polynomial 0x8005 and start value 0xffff, taken over the last two header bytes and
// the first bits of the data. The CRC word itself lies between those two parts in the frame and is
// not covered.
uint16_t crc_bits(const uint8_t* header, const std::vector<uint8_t>& data, size_t bits) {
  uint32_t crc = 0xffff;
  auto fold = [&](int bit) {
    bool b = bit ^ ((crc >> 15) & 1);
    crc = (crc << 1) & 0xffff;
    if (b) crc ^= 0x8005;
  };
  for (int k = 2; k < 4; ++k)
    for (int i = 7; i >= 0; --i) fold((header[k] >> i) & 1);
  for (size_t i = 0; i < bits; ++i) fold((data[i >> 3] >> (7 - (i & 7))) & 1);
  return static_cast<uint16_t>(crc);
}

// Appends one frame: the header (layer bits 3 = layer I, 2 = layer II), the CRC word when asked,
// then the data padded with zeros to frame_bytes.
void append_frame(std::vector<uint8_t>& out, int layer_bits, bool lsf, bool crc, int bitrate_index,
                  int rate_index, int mode, int mode_ext, bit_sink& d, size_t protected_bits,
                  size_t frame_bytes) {
  // The second byte joins the sync bits, the MPEG-1 flag, the layer and an inverted CRC flag:
  // MPEG-1 Layer II gives 0xfd without a CRC and 0xfc with one. The rate code is the index modulo
  // 3, as the MPEG-2 rates reuse codes 0 to 2.
  std::vector<uint8_t> head = {0xff, static_cast<uint8_t>(0xf0 | ((lsf ? 0 : 1) << 3) | (layer_bits << 1) | (crc ? 0 : 1)),
                               static_cast<uint8_t>((bitrate_index << 4) | ((rate_index % 3) << 2)),
                               static_cast<uint8_t>((mode << 6) | (mode_ext << 4))};
  if (crc) {
    uint16_t c = crc_bits(head.data(), d.bytes, protected_bits);
    head.push_back(static_cast<uint8_t>(c >> 8));
    head.push_back(static_cast<uint8_t>(c));
  }
  // The data must already fit, which the callers ensure with their budget check; a longer sink
  // would be truncated here.
  d.bytes.resize(frame_bytes - head.size(), 0);
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), d.bytes.begin(), d.bytes.end());
}

}  // namespace

std::vector<uint8_t> build_layer2_stream(const l12_stream_shape& shape) {
  std::mt19937 rng(shape.seed);
  static const int RATES[6] = {44100, 48000, 32000, 22050, 24000, 16000};
  // The rate must be one of the six listed. Its position supplies the header's rate code and, from
  // index 3 upwards, selects the MPEG-2 tables.
  int rate_index = static_cast<int>(std::find(RATES, RATES + 6, shape.rate) - RATES);
  bool lsf = rate_index >= 3;
  int channels = shape.channels;
  int mode = channels == 1 ? 3 : shape.mode;
  int bitrate_index = shape.bitrate_index;
  if (!bitrate_index) bitrate_index = lsf ? 14 : (channels == 1 ? 10 : 13);  // 160; 192 mono / 320 stereo
  int kbps = BITRATE_KBPS[lsf][1][bitrate_index];
  // The division rounds down, and the header's padding bit stays clear to match: 320 kbps at 44100
  // Hz gives 1044 bytes in every frame.
  int frame_bytes = 144000 * kbps / shape.rate;
  const layer2_alloc_table& table = LAYER2_ALLOC_TABLES[pick_table(lsf, shape.rate, kbps, channels)];
  int sblimit = table.sblimit;

  std::vector<uint8_t> out;
  for (int f = 0; f < shape.frames; ++f) {
    int mode_ext = mode == 1 ? static_cast<int>(rng() % 4) : 0;
    // In joint stereo, subbands from bound upwards share one set of samples. mode_ext 1 gives a
    // bound of 8, capped at the number of subbands the table has.
    int bound = mode == 1 ? std::min((mode_ext + 1) * 4, sblimit) : sblimit;
    // Bits left after the 32-bit header and the optional CRC: 1044 bytes with a CRC leave 8352 -
    // 48 = 8304.
    int budget = frame_bytes * 8 - 32 - (shape.crc ? 16 : 0);
    for (int attempt = 0;; ++attempt) {
      int alloc[2][32] = {}, scfsi[2][32] = {};
      // The allocation ceiling halves after every three failed attempts, going 15, 7, 3 and then
      // 1, so later attempts tend to need fewer bits.
      int max_alloc = std::max(1, 15 >> std::min(attempt / 3, 4));
      for (int sb = 0; sb < sblimit; ++sb) {
        int nbal = table.subband[sb].nbal;
        int limit = std::min((1 << nbal) - 1, max_alloc);
        for (int ch = 0; ch < channels; ++ch) {
          if (sb >= bound && ch == 1) {
            // The shared allocation is written once, but the copy is still needed: selectors and
            // scalefactors are written for both channels.
            alloc[1][sb] = alloc[0][sb];
            continue;
          }
          alloc[ch][sb] = (rng() % 4) ? static_cast<int>(rng() % (limit + 1)) : 0;
        }
      }
      bit_sink d;
      for (int sb = 0; sb < sblimit; ++sb) {
        int nbal = table.subband[sb].nbal;
        for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch) d.put(alloc[ch][sb], nbal);
      }
      for (int sb = 0; sb < sblimit; ++sb)
        for (int ch = 0; ch < channels; ++ch)
          if (alloc[ch][sb]) {
            // The selector says how many of a subband's three scalefactors are sent; COUNT below
            // maps 0 to three, 2 to one, and 1 and 3 to two.
            scfsi[ch][sb] = static_cast<int>(rng() % 4);
            d.put(scfsi[ch][sb], 2);
          }
      // In Layer II the CRC covers the allocations and selectors written so far, so this must be
      // read before the scalefactors go in.
      size_t protected_bits = d.bits;
      for (int sb = 0; sb < sblimit; ++sb)
        for (int ch = 0; ch < channels; ++ch) {
          if (!alloc[ch][sb]) continue;
          static const int COUNT[4] = {3, 2, 1, 2};
          // Draws 0 to 62, leaving out index 63.
          for (int i = 0; i < COUNT[scfsi[ch][sb]]; ++i) d.put(rng() % 63, 6);
        }
      // Twelve rounds of three samples make 36 per subband, or 1152 per channel over 32 subbands.
      for (int gr = 0; gr < 12; ++gr)
        for (int sb = 0; sb < sblimit; ++sb)
          for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch) {
            int a = alloc[ch][sb];
            if (!a) continue;
            const layer2_quant_class& q = LAYER2_QUANT_CLASSES[table.subband[sb].class_index[a]];
            if (q.grouped) {
              uint32_t v[3];
              for (uint32_t& x : v) x = rng() % q.steps;
              // Packs three samples into one code, the first being the least significant digit.
              // With 3 steps, samples 2, 1, 0 give 2 + 3 * (1 + 3 * 0) = 5.
              d.put(v[0] + q.steps * (v[1] + q.steps * v[2]), q.bits);
            } else {
              for (int k = 0; k < 3; ++k) d.put(rng() % q.steps, q.bits);
            }
          }
      // Drops this attempt's bits and tries again. The generator is not rewound, so the next
      // attempt sees different draws.
      if (static_cast<int>(d.bits) > budget) continue;
      append_frame(out, 2, lsf, shape.crc, bitrate_index, rate_index, mode, mode_ext, d, protected_bits,
                   frame_bytes);
      break;
    }
  }
  return out;
}

// Follows the same draw, write and retry scheme as the Layer II builder, but with a fixed 4-bit
// allocation for all 32 subbands, no selectors, and one scalefactor for each channel's active
// subband.
std::vector<uint8_t> build_layer1_stream(const l12_stream_shape& shape) {
  std::mt19937 rng(shape.seed);
  static const int RATES[6] = {44100, 48000, 32000, 22050, 24000, 16000};
  int rate_index = static_cast<int>(std::find(RATES, RATES + 6, shape.rate) - RATES);
  bool lsf = rate_index >= 3;
  int channels = shape.channels;
  int mode = channels == 1 ? 3 : shape.mode;
  int bitrate_index = shape.bitrate_index ? shape.bitrate_index : (lsf ? 13 : 12);
  int kbps = BITRATE_KBPS[lsf][0][bitrate_index];
  int frame_bytes = 12000 * kbps / shape.rate * 4;
  std::vector<uint8_t> out;
  for (int f = 0; f < shape.frames; ++f) {
    int mode_ext = mode == 1 ? static_cast<int>(rng() % 4) : 0;
    int bound = mode == 1 ? (mode_ext + 1) * 4 : 32;
    int budget = frame_bytes * 8 - 32 - (shape.crc ? 16 : 0);
    for (int attempt = 0;; ++attempt) {
      int alloc[2][32] = {};
      int max_alloc = std::max(1, 14 >> std::min(attempt / 3, 4));
      for (int sb = 0; sb < 32; ++sb)
        for (int ch = 0; ch < channels; ++ch)
          alloc[ch][sb] = (sb >= bound && ch == 1) ? alloc[0][sb]
                                                   : ((rng() % 4) ? static_cast<int>(rng() % (max_alloc + 1)) : 0);
      bit_sink d;
      for (int sb = 0; sb < 32; ++sb)
        for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch) d.put(alloc[ch][sb], 4);
      // With no selectors in Layer I, the protected part ends after the allocations.
      size_t protected_bits = d.bits;
      for (int sb = 0; sb < 32; ++sb)
        for (int ch = 0; ch < channels; ++ch)
          if (alloc[ch][sb]) d.put(rng() % 63, 6);
      for (int s = 0; s < 12; ++s)
        for (int sb = 0; sb < 32; ++sb)
          for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch) {
            // An allocation of n means n + 1 bits per sample, and 0 means no samples. The modulus
            // leaves out the all-ones code: allocation 2 gives 3 bits and values 0 to 6.
            int nb = alloc[ch][sb] + 1;
            if (nb > 1) d.put(rng() % ((1u << nb) - 1), nb);
          }
      if (static_cast<int>(d.bits) > budget) continue;
      append_frame(out, 3, lsf, shape.crc, bitrate_index, rate_index, mode, mode_ext, d, protected_bits,
                   frame_bytes);
      break;
    }
  }
  return out;
}

}  // namespace dt
