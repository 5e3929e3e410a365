// Per-granule coding records shared by the quantizer, the Huffman coder and the bitstream writer.
#pragma once

#include <cstdint>

constexpr int GRANULE_LINES = 576;  // spectral lines per granule and channel
constexpr int SFB_SLOTS = 39;       // scalefactor slots: 22 long bands, or 13 short bands x 3 windows

// One granule of one channel.
struct granule_info {
  float coeffs[GRANULE_LINES];       // MDCT coefficients; short blocks reordered by granule set-up
  int quantized[GRANULE_LINES];      // quantized magnitudes
  int scalefacs[SFB_SLOTS];          // per slot; -1 = not transmitted (shared with granule 0)
  float max_coeff_pow;               // largest x^(3/4) value of the granule
  int part2_3_length;                // Huffman bits (scalefactor bits part2_bits come on top)
  int big_values;                    // number of coefficients (not pairs) in the big-values region
  int count1_end;                    // one past the last count1 quadruple
  int global_gain;                   // 0..255
  int scalefac_compress;
  int block_type;                    // 0 normal, 1 start, 2 short, 3 stop
  int mixed_block_flag;              // always 0 in this encoder
  int table_select[3];
  int subblock_gain[4];              // windows 0..2; entry 3 (long bands) is always 0
  int region0_count;
  int region1_count;
  int preflag;
  int scalefac_scale;
  int count1table_select;
  int part2_bits;                    // bits of the scalefactors
  int long_sfb_count;                // long bands that carry scalefactors
  int first_short_sfb;               // first short band that carries scalefactors
  int psy_long_sfb_count;            // long bands that get an allowed noise
  int sfb_count;                     // scalefactor slots coded
  int psy_sfb_count;                 // slots that get an allowed noise and are measured
  int slen1_sfb_count;               // leading slots coded with slen1 (MPEG-1)
  int sfb_width[SFB_SLOTS];          // width of each slot in lines
  int sfb_window[SFB_SLOTS];         // 0..2 for short slots, 3 for long slots
  int count1_region_bits;            // bits of the count1 region
  const int* partition_sizes;        // MPEG-2 scalefactor partition row in use (4 entries)
  int slen[4];                       // bits per scalefactor in each partition
  int last_nonzero;                  // highest line that may be non-zero
  uint8_t band_above_cutoff[SFB_SLOTS];  // 1 when the band's energy exceeds its allowed noise
};

// One frame's side information (the encoder's l3_side).
struct side_info {
  granule_info granules[2][2];       // by granule and channel
  int main_data_begin;               // bytes
  int private_bits;                  // always 0
  int resv_drain_pre;                // ancillary bits before the frame's main data
  int resv_drain_post;               // ancillary bits after it
  int scfsi[2][4];                   // by channel and band group
};

// The previous quantization of the same granule, kept by a search to skip unchanged bands.
struct quant_memo {
  int global_gain;
  int first_count1_sfb;              // first long band at or above big_values
  int band_step[SFB_SLOTS];          // step key of each band at the last measurement
  float band_noise[SFB_SLOTS];       // noise energy of each band at that key
  float band_noise_db[SFB_SLOTS];    // its logarithmic distortion
};

struct noise_result {
  float excess_noise_db;             // sum of log distortions of the bands above their allowed noise
  float total_noise_db;              // sum of all bands' log distortions
  float peak_noise_db;               // largest log distortion (starts at -20)
  int excess_band_count;
  int excess_square_sum;
  int bit_count;                     // part2_3_length of the quantization measured
};
