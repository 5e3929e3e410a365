#include "frontend/audio_reader.h"

// FIXME: stubs; the reader lands next.
int input_open(sample_source* source, encoder_params* params, const input_options* options, const char* name) {
  return -1;
}
int input_close(sample_source* source) { return 0; }
int input_type_from_extension(const char* name) { return INPUT_UNKNOWN; }
FILE* open_pcm_input(sample_source* source, encoder_params* params, const char* name) { return nullptr; }
int detect_pcm_format(sample_source* source, encoder_params* params) { return INPUT_UNKNOWN; }
int read_wave_header(sample_source* source, encoder_params* params) { return -1; }
int read_aiff_header(sample_source* source, encoder_params* params) { return -1; }
void input_error(const sample_source* source, const char* format, ...) {}
void input_note(const sample_source* source, const char* format, ...) {}
