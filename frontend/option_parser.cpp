#include "frontend/option_parser.h"

// FIXME: stubs until the parser lands.
int parse_options(encoder_params*, int, char**, char* in_path, char* out_path, char**, int*) {
  if (in_path) in_path[0] = '\0';
  if (out_path) out_path[0] = '\0';
  return PARSE_USAGE_ERROR;
}
bool option_name_equals(const char*, const char*) { return false; }
bool option_prefix_equals(const char*, const char*, size_t) { return false; }
file_name_parts split_file_name(const char*) { return {0, 0}; }
bool is_known_audio_extension(const char*) { return false; }
int derive_output_name(const char*, const char*, int, char* out_path, size_t) {
  if (out_path) out_path[0] = '\0';
  return -1;
}
int resample_rate_from_text(double) { return 0; }
int load_album_art(encoder_params*, const char*) { return ALBUM_ART_NOT_FOUND; }
