#include "frontend/help_screens.h"

// FIXME: stubs until the screens land.
void print_version_line(FILE*) {}
void print_license_notice(FILE*) {}
void print_short_usage(FILE*, const char*) {}
void print_help(const encoder_params*, FILE*, const char*) {}
void print_id3_help(FILE*) {}
void print_dev_help(FILE*) {}
void print_long_help(const encoder_params*, FILE*, const char*, int) {}
void print_preset_help(FILE*) {}
void print_bitrate_table(FILE*) {}
int apply_preset_option(const char*, encoder_params*, int, int, const char*) { return -1; }
