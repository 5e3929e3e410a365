#include "encoder/encoder_init.h"

#include "encoder/encoder_state.h"

const int STANDARD_BITRATES[3][16] = {
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, -1},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, -1, -1, -1, -1, -1, -1, -1},
};
const int PRESET_BITRATES[17] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};

int encoder_init_params(encoder_params*) { return -1; }
int nearest_bitrate(int kbps, int, int) { return kbps; }
int bitrate_index_of(int, int, int) { return -1; }
int rate_index_of(int, int* v) { *v = 0; return -1; }
int next_standard_rate(int) { return 48000; }
int choose_output_rate(int r, int) { return r; }
int lowpass_for_bitrate(int) { return 17000; }
int preset_bitrate_row(int) { return 0; }
void compute_band_amplitude(encoder_state*) {}
int compute_max_frame_bits(const encoder_state*, int) { return 11520; }
int load_band_tables(encoder_state*, int) { return -1; }
