// Psychoacoustic model records: the model's tables, the ATH record, the running state and the
// per-band result handed to the quantizer, plus the per-granule masking analysis.
//
// Analysis channels are 0 left, 1 right, 2 mid, 3 side; output channels are 0 and 1. All energies
// are in 16-bit units squared (full scale 32768) and all arithmetic is single precision.
#pragma once

#include <cstdint>

struct encoder_state;

constexpr int PSY_MAX_PARTITIONS = 64;      // critical-band partitions of one layout
constexpr int PSY_LONG_BANDS = 22;          // long scalefactor bands 0..21
constexpr int PSY_SHORT_BANDS = 13;         // short scalefactor bands 0..12
constexpr int PSY_SHORT_WINDOWS = 3;        // short windows per granule
constexpr int PSY_LONG_FFT = 1024;          // long transform size in samples
constexpr int PSY_SHORT_FFT = 256;          // short transform size in samples
constexpr int PSY_CHANNELS = 4;             // analysis channels: left, right, mid, side
constexpr int PSY_SUBBLOCKS = 9;            // high-passed sub-blocks of 64 samples per granule
constexpr int PSY_SPREAD_MAX = PSY_MAX_PARTITIONS * PSY_MAX_PARTITIONS;  // packed matrix bound

// Block types of the bitstream.
constexpr int BLOCK_NORMAL = 0;
constexpr int BLOCK_START = 1;
constexpr int BLOCK_SHORT = 2;
constexpr int BLOCK_STOP = 3;

// One value per scalefactor band, long and short (by band, then window).
struct band_values {
  float long_band[PSY_LONG_BANDS];
  float short_band[PSY_SHORT_BANDS][PSY_SHORT_WINDOWS];
};

// Energy and allowed noise (masking threshold) per scalefactor band of one granule and channel.
struct psy_ratio {
  band_values threshold;
  band_values energy;
};

// The grouping of transform lines into critical-band partitions and of partitions into bands.
struct partition_layout {
  float lower_factor[PSY_MAX_PARTITIONS];      // masking lowering factor (1.0 beyond the count)
  float min_level[PSY_MAX_PARTITIONS];         // minimum masking level, times the line count
  float inv_lines[PSY_MAX_PARTITIONS];         // 1 / line_count (0 for an empty partition)
  float stereo_demask_cb[PSY_MAX_PARTITIONS];  // stereo demasking factor (1.0 beyond the count)
  float edge_weight[PSY_LONG_BANDS];           // share 0..1 of edge_partition[sfb] inside band sfb
  int spread_range[PSY_MAX_PARTITIONS][2];     // first and last contributing partition of each row
  int line_count[PSY_MAX_PARTITIONS];          // transform lines per partition
  int first_line[PSY_MAX_PARTITIONS];          // first transform line of each partition
  int edge_partition[PSY_LONG_BANDS];          // partition holding the upper boundary of band sfb
  int partition_count;                         // 1..64
  int band_count;                              // 22 (long) or 13 (short)
  int spread_length;                           // entries used in spread_matrix
  float spread_matrix[PSY_SPREAD_MAX];         // rows packed: row b holds spread_range[b][0..1]
};

// The per-encoder tables of the model, built once by init_psy_tables.
struct psy_tables {
  int built;                                   // 1 once init_psy_tables has run
  partition_layout long_part;                  // 1024-point transform, 22 long bands
  partition_layout short_part;                 // 256-point transform, 13 short bands
  partition_layout long_to_short_part;         // 1024-point transform, 13 short bands
  float attack_threshold[PSY_CHANNELS];        // attack-detection thresholds per analysis channel
  float temporal_decay;                        // per-short-block decay of temporal masking
  int short_masking_always;                    // compute short masking even for long granules
  // Analysis windows and masking-combination limits.
  float long_window[PSY_LONG_FFT];             // Blackman
  float short_window[PSY_SHORT_FFT / 2];       // Hann, first half (mirrored for the second)
  float combine_limit_near;                    // 10^0.5625
  float combine_limit_far;                     // 10^1.5
  // Transform tables: cos/sin(2 pi k / 1024) for k = 0..512 and the bit reversal of 9 bits.
  float transform_cos[PSY_LONG_FFT / 2 + 1];
  float transform_sin[PSY_LONG_FFT / 2 + 1];
  uint16_t bit_reverse[PSY_LONG_FFT / 2];
};

// The absolute threshold of hearing in the forms the model and the quantizer use.
struct ath_tables {
  int adjust_kind;              // automatic ATH adjustment kind (set by parameter initialization)
  float adjust_sensitivity;     // 10^(-sensitivity_db / 10)
  float adjust_factor;          // current adjustment factor (initial 0.01, updated per frame)
  float adjust_limit;           // current adjustment limit (initial 1.0)
  float floor_db;               // ATH minimum in dB
  float band_long[PSY_LONG_BANDS];          // per long band, for the quantizer
  float band_short[PSY_SHORT_BANDS];        // per short band, times the band width
  float band_psfb21[6];                     // per sub-band of long band 21
  float band_psfb12[6];                     // per sub-band of short band 12, times band 12's width
  float partition_long[PSY_MAX_PARTITIONS];   // per long partition, for the model
  float partition_short[PSY_MAX_PARTITIONS];  // per short partition
  float loudness_weight[PSY_LONG_FFT / 2];    // equal-loudness weight per line, sum 1
};

// The model's running state between granules.
struct psy_state {
  float prev_threshold_1[PSY_CHANNELS][PSY_MAX_PARTITIONS];  // spread threshold, last long analysis
  float prev_threshold_2[PSY_CHANNELS][PSY_MAX_PARTITIONS];  // the one before
  band_values stored_threshold[PSY_CHANNELS];  // computed by the last call, returned by the next
  band_values stored_energy[PSY_CHANNELS];
  float subblock_peak[PSY_CHANNELS][PSY_SUBBLOCKS];  // high-passed sub-block peaks of the last call
  int last_attack[PSY_CHANNELS];               // attack index of the last short window
  int pending_block_type[2];                   // decided for the last granule, not yet returned
  float loudness_saved[2];                     // loudness estimate of the last call
  float loudness[2][2];                        // by granule and output channel, as returned
  float total_energy[PSY_CHANNELS];            // long-transform energy of lines 11..512, last call
};

// Analyses one granule. inputs[ch] points at sample 304 + 576 * gr of the frame's input window of
// output channel ch (inputs[1] is unused for one output channel); samples 0..1023 relative to it
// are read. Fills ratio[gr][ch] (and ms_ratio[gr][ch] in joint stereo) with the values computed
// by the previous call, pe[ch] / ms_pe[ch] with their perceptual entropy, energy[c] with the total
// energy of the previous call and block_type[ch] with the final block type of the previous
// granule. Returns 0, or -1 (nothing written) when the model's tables have not been built.
int psy_analyze_granule(encoder_state* state, const float* const inputs[2], int gr,
                        psy_ratio ratio[2][2], psy_ratio ms_ratio[2][2], float pe[2],
                        float ms_pe[2], float energy[4], int block_type[2]);

// The per-frame automatic ATH adjustment; called once per frame after the analysis of all
// granules.
void update_ath_adjustment(encoder_state* state);

// Combines two masking energies m1, m2 of partitions k apart, with reach r of the receiver.
float combine_masking(const psy_tables* tables, float m1, float m2, int k, int r);

// Hartley transform in place: data[k] becomes sum over i of data[i] * (cos + sin)(2 pi i k / n),
// unnormalised. n is 1024 or 256.
void hartley_transform(const psy_tables* tables, float* data, int n);
