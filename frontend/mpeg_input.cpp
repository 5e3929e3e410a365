#include "frontend/mpeg_input.h"

#include "frontend/audio_reader.h"

// FIXME: placeholder until the MPEG road lands; every MPEG input is refused for now.
FILE* open_mpeg_input(sample_source* source, encoder_params* params, const char* name, int* delay,
                      int* padding) {
  return nullptr;
}

int read_mpeg_frame(sample_source* source, encoder_params* params, int16_t left[1152], int16_t right[1152]) {
  return 0;
}

void close_mpeg_input(sample_source* source) {}
