#include "frontend/pcm_reader.h"

// FIXME: stubs; the sample reader lands next.
int input_read_frame(sample_source* source, encoder_params* params, int32_t pcm[2][INPUT_FRAME_SAMPLES]) {
  return 0;
}
int read_samples(sample_source* source, encoder_params* params, int32_t* left, int32_t* right) { return 0; }
int read_pcm_ints(sample_source* source, int32_t* buffer, int count) { return -1; }
int unpack_samples(sample_source* source, int32_t* buffer, int bytes_per_sample, int count, int flag) { return 0; }
void widen_samples(const uint8_t* bytes, int32_t* out, int bytes_per_sample, int count, int flag,
                   int float_samples) {}
int32_t float_sample_to_int(float x) { return 0; }
int fifo_put(sample_fifo* fifo, int n, const int32_t* left, const int32_t* right) { return 0; }
int fifo_get(sample_fifo* fifo, int max, int32_t* left, int32_t* right, int available) { return 0; }
void fifo_reset(sample_fifo* fifo) {}
void compute_trimming(sample_source* source, encoder_params* params, int delay, int padding) {}
