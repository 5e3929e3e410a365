// The texts the command line can ask for (version line, usage and help screens, preset help, the
// table of valid bitrates) and the interpretation of the --preset argument.
#pragma once

#include <cstdio>

struct encoder_params;

// "ZEKO <build> version <version> (<web address>)" and an empty line; the address moves to a
// second, right-aligned line when the first would be wider than 80 columns.
void print_version_line(FILE* stream);
// The same with the three texts given (build word, version, web address).
void print_version_line_with(FILE* stream, const char* build, const char* version, const char* address);
// The licence notice shown by --version and --license after the version line.
void print_license_notice(FILE* stream);
// The short usage screen shown when no input was named.
void print_short_usage(FILE* stream, const char* program_name);
// The help screen (--help); shows the handle's current VBR quality.
void print_help(const encoder_params* params, FILE* stream, const char* program_name);
// The ID3 tag options (--help id3).
void print_id3_help(FILE* stream);
// The developer switches (--help dev).
void print_dev_help(FILE* stream);
// The complete options list (--longhelp, --?, -?). With pause set, the stream is flushed and one
// character is read from standard input between the six pieces of the text.
void print_long_help(const encoder_params* params, FILE* stream, const char* program_name, int pause);
// The --preset help screen with the alias table.
void print_preset_help(FILE* stream);
// The sample frequencies and bitrates of MPEG-1, MPEG-2 and MPEG-2.5 layer III.
void print_bitrate_table(FILE* stream);

// Applies the --preset argument: a profile name (medium, standard, extreme, insane), an average
// bitrate from 8 to 320 kbps, or an alias (phone, radio, cd, ...), with the fast and cbr modifiers.
// Returns 0 when applied, -1 after the preset help or an error message.
int apply_preset_option(const char* name, encoder_params* params, int fast, int cbr,
                        const char* program_name);
