// Command-line option parser.
//
// Options are handed over unchanged: the accessors and parameter initialization check the limits.
// Every usage error prints one message on the error stream and ends the parse at once with
// PARSE_USAGE_ERROR; screens end it with PARSE_SCREEN_SHOWN.
#include "frontend/option_parser.h"

#include <cctype>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <sys/stat.h>

#include "encoder/encoder_params.h"
#include "encoder/id3_tag.h"
#include "frontend/audio_reader.h"
#include "frontend/console.h"
#include "frontend/file_util.h"
#include "frontend/help_screens.h"

namespace {

// Silence levels at which the parser's notes and its internal-error message stop being printed.
constexpr int NOTE_SILENCE_LIMIT = 9;
constexpr int INTERNAL_ERROR_SILENCE_LIMIT = 10;

// Which tags the user restricted the output to; chooses how tag errors are reported.
constexpr int ID3_MODE_BOTH = 0;
constexpr int ID3_MODE_V1_ONLY = 1;
constexpr int ID3_MODE_V2_ONLY = 2;

// Limits of the option values that the parser itself checks.
constexpr int ABR_BITS_PER_SECOND_FROM = 8000;  // an --abr value from here on is in bit/s
constexpr int ABR_MIN_KBPS = 8;
constexpr int ABR_MAX_KBPS = 320;
constexpr int PAD_SIZE_MAX = 128000;
constexpr double FILTER_FREQ_MIN = 0.001;
constexpr double FILTER_FREQ_MAX = 50000.0;
constexpr double LOWPASS_KHZ_BELOW = 50.0;  // --lowpass values below this are in kHz
constexpr double FILTER_KHZ_BELOW = 16.0;   // the other filter values below this are in kHz
constexpr double INPUT_RATE_KHZ_UP_TO = 192.0;
constexpr int FREE_FORMAT_MIN_KBPS = 8;
constexpr int FREE_FORMAT_MAX_KBPS = 640;
constexpr int PRESET_KELVO = 1000;
// Largest picture a version 2 tag can carry: its size field has 28 bits, and the tag header (10
// bytes) and the picture frame's header and MIME type (at most 14 + 10 bytes) come off that.
constexpr long ALBUM_ART_MAX_BYTES = (1L << 28) - 1 - 10 - 24;

// Longest name derive_output_name may build, counting the 4 characters of the new extension and
// the terminator.
constexpr size_t DERIVED_NAME_LIMIT = 1024;

// An integer read from the start of a text: optional blanks and sign, then decimal digits.
// Values beyond the int range saturate.
struct int_read {
  int value;
  bool found;  // at least one digit was read
};

int_read read_int(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  long long v = 0;
  bool found = false;
  while (*p >= '0' && *p <= '9') {
    found = true;
    if (v <= INT_MAX) v = v * 10 + (*p - '0');
    ++p;
  }
  if (negative) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  return {found ? static_cast<int>(v) : 0, found};
}

int parse_int(const char* text) { return read_int(text).value; }

// A real number read from the start of a text: optional blanks and sign, digits with an optional
// fraction, an optional exponent. Anything else (also "inf", "nan" and hexadecimal forms) ends the
// number; no number gives 0. Overflow saturates to the largest finite double.
double parse_real(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  const char* start = p;
  if (*p == '+' || *p == '-') ++p;
  bool digits = false;
  while (isdigit(static_cast<unsigned char>(*p))) digits = true, ++p;
  if (*p == '.') {
    ++p;
    while (isdigit(static_cast<unsigned char>(*p))) digits = true, ++p;
  }
  if (!digits) return 0.0;
  if (*p == 'e' || *p == 'E') {
    const char* q = p + 1;
    if (*q == '+' || *q == '-') ++q;
    if (isdigit(static_cast<unsigned char>(*q))) {
      while (isdigit(static_cast<unsigned char>(*q))) ++q;
      p = q;
    }
  }
  const std::string number(start, p);
  double value = strtod(number.c_str(), nullptr);
  if (std::isinf(value)) value = value > 0 ? 1.7976931348623157e308 : -1.7976931348623157e308;
  return value;
}

// Rounds a non-negative real to the nearest integer (+0.5, truncated), saturating at the int range.
int round_to_int(double x) {
  const double r = x + 0.5;
  if (r >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (r <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(r);
}

// A real value as single precision, limited to the float range.
float to_float(double x) {
  if (x > FLT_MAX) return FLT_MAX;
  if (x < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(x);
}

// The parser's own texts go to the error stream (the console's message stream is the same one).
__attribute__((format(printf, 1, 2))) void print_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

// Copies at most capacity - 1 characters and always terminates.
void copy_bounded(char* dst, const char* src, size_t capacity) {
  size_t n = strlen(src);
  if (n > capacity - 1) n = capacity - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
}

void print_genre_line(int index, const char* name, void* /*user*/) { fprintf(stderr, "%3d %s\n", index, name); }

// Everything one parse keeps besides the handle and the caller's buffers.
struct parse_state {
  encoder_params* params;
  const char* program_name;
  char* in_path;
  char* out_path;
  char** gapless_paths;
  int gapless_capacity;
  int gapless_taken;
  char out_dir[OUT_DIR_SIZE];
  bool input_given;
  bool nogap_mode;
  bool keep_tag_with_nogap;
  bool downmix;
  bool loudness_refused;
  int id3_text_mode;
  int id3_mode;
  bool ignore_tag_errors;
};

// The result of one option: go on, or end the parse with a result.
constexpr int CONTINUE = 1;

int silence_level() { return run_input_options().silence_level; }

__attribute__((format(printf, 1, 2))) void note(const char* format, ...) {
  if (silence_level() >= NOTE_SILENCE_LIMIT) return;
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

// Takes a positional name (a token that is not an option).
int take_file_name(parse_state& st, const char* token) {
  if (strlen(token) >= NAME_BUFFER_SIZE) {
    print_error("%s: file name too long: %s\n", st.program_name, token);
    return PARSE_USAGE_ERROR;
  }
  if (st.nogap_mode) {
    if (st.gapless_paths == nullptr || st.gapless_taken >= st.gapless_capacity) {
      print_error("Error: 'nogap option'.  Calling program does not allow nogap option, or\n"
                  "you have exceeded maximum number of input files for the nogap option\n");
      return PARSE_USAGE_ERROR;
    }
    copy_bounded(st.gapless_paths[st.gapless_taken++], token, NAME_BUFFER_SIZE);
    st.input_given = true;
    return CONTINUE;
  }
  if (st.in_path[0] == '\0') {
    copy_bounded(st.in_path, token, NAME_BUFFER_SIZE);
    st.input_given = true;
  } else if (st.out_path[0] == '\0') {
    copy_bounded(st.out_path, token, NAME_BUFFER_SIZE);
  } else {
    print_error("%s: excess arg %s\n", st.program_name, token);
    return PARSE_USAGE_ERROR;
  }
  return CONTINUE;
}

// Frequencies of the filter options: the value must lie in 0.001 .. 50000; values below
// khz_below are in kHz. Returns the frequency in Hz, or -1 after printing message.
int filter_frequency_hz(const char* value, double khz_below, const char* message) {
  double f = parse_real(value);
  if (f < FILTER_FREQ_MIN || f > FILTER_FREQ_MAX) {
    print_error("%s", message);
    return -1;
  }
  if (f < khz_below) f *= 1000.0;
  return round_to_int(f);
}

// The ID3 text options. Returns CONTINUE or a parse result.
int tag_option(parse_state& st, char letter, const char* value) {
  const int result = id3_set_field_from_option(st.params, letter, st.id3_text_mode, value);
  if (result == 0 || st.ignore_tag_errors) return CONTINUE;
  if (letter == 'n') {
    if (st.id3_mode == ID3_MODE_V1_ONLY) {
      note("The track number has to be between 1 and 255 for ID3v1.\n");
      return PARSE_USAGE_ERROR;
    }
    if (st.id3_mode == ID3_MODE_BOTH) {
      note("The track number has to be between 1 and 255 for ID3v1, ignored for ID3v1.\n");
    }
    return CONTINUE;
  }
  if (letter == 'g') {
    if (result == -1) {
      print_error("Unknown ID3v1 genre number: '%s'.\n", value);
      return PARSE_USAGE_ERROR;
    }
    if (result == -2) {
      // The tag maps unknown names to Other itself; this is kept for a tag that reports them.
      if (st.id3_mode == ID3_MODE_V1_ONLY) {
        print_error("Unknown ID3v1 genre: '%s'.\n", value);
        return PARSE_USAGE_ERROR;
      }
      if (st.id3_mode == ID3_MODE_BOTH) {
        note("Unknown ID3v1 genre: '%s'.  Setting ID3v1 genre to 'Other'\n", value);
      }
      return CONTINUE;
    }
    if (silence_level() < INTERNAL_ERROR_SILENCE_LIMIT) print_error("Internal error.\n");
    return PARSE_USAGE_ERROR;
  }
  return CONTINUE;
}

// One long option (name without its dashes). next is the following token or null; *used is set
// when the option took it as its value.
int long_option(parse_state& st, const char* name, const char* next, bool* used) {
  encoder_params* gf = st.params;
  input_options& io = run_input_options();
  const char* value = next ? next : "";
  auto takes_value = [&]() {
    *used = next != nullptr;
    return value;
  };
  auto is = [&](const char* option) { return option_name_equals(name, option); };

  if (is("resample")) {
    set_output_rate_hz(gf, resample_rate_from_text(parse_real(takes_value())));
  } else if (is("vbr-old")) {
    set_bitrate_mode(gf, RATE_VBR_OLD);
  } else if (is("vbr-new")) {
    set_bitrate_mode(gf, RATE_VBR_NEW);
  } else if (is("vbr-mtrh")) {
    set_bitrate_mode(gf, RATE_VBR_MTRH);
  } else if (is("cbr")) {
    set_bitrate_mode(gf, RATE_CBR);
  } else if (is("abr")) {
    int kbps = parse_int(takes_value());
    if (kbps >= ABR_BITS_PER_SECOND_FROM) kbps = static_cast<int>((int64_t{kbps} + 500) / 1000);
    if (kbps > ABR_MAX_KBPS) kbps = ABR_MAX_KBPS;
    if (kbps < ABR_MIN_KBPS) kbps = ABR_MIN_KBPS;
    set_bitrate_mode(gf, RATE_ABR);
    set_abr_target_kbps(gf, kbps);
  } else if (is("kelvo")) {
    set_preset(gf, PRESET_KELVO);
  } else if (is("bitwidth")) {
    io.raw_bit_width = parse_int(takes_value());
  } else if (is("signed")) {
    io.raw_signedness = 1;
  } else if (is("unsigned")) {
    io.raw_signedness = 0;
  } else if (is("little-endian")) {
    io.raw_big_endian = 0;
  } else if (is("big-endian")) {
    io.raw_big_endian = 1;
  } else if (is("mp1input")) {
    io.input_type = INPUT_MP1;
  } else if (is("mp2input")) {
    io.input_type = INPUT_MP2;
  } else if (is("mp3input")) {
    io.input_type = INPUT_MP3;
  } else if (is("ogginput")) {
    print_error("sorry, vorbis support in ZEKO is deprecated.\n");
    return PARSE_USAGE_ERROR;
  } else if (is("decode")) {
    set_decode_mode(gf, 1);
  } else if (is("flush")) {
    // Output is written after every encode call anyway.
  } else if (is("decode-mp3delay")) {
    io.mp3_delay_override = parse_int(takes_value());
    io.mp3_delay_override_set = 1;
  } else if (is("nores")) {
    set_reservoir_disabled(gf, 1);
  } else if (is("strictly-enforce-ISO")) {
    set_buffer_constraint(gf, 1);
  } else if (is("buffer-constraint")) {
    const char* word = takes_value();
    if (strcmp(word, "default") == 0) {
      set_buffer_constraint(gf, 0);
    } else if (strcmp(word, "strict") == 0) {
      set_buffer_constraint(gf, 1);
    } else if (strcmp(word, "maximum") == 0) {
      set_buffer_constraint(gf, 2);
    } else {
      print_error("unknown buffer constraint '%s'\n", word);
      return PARSE_USAGE_ERROR;
    }
  } else if (is("scale")) {
    set_input_scale(gf, to_float(parse_real(takes_value())));
  } else if (is("scale-l")) {
    set_input_scale_left(gf, to_float(parse_real(takes_value())));
  } else if (is("scale-r")) {
    set_input_scale_right(gf, to_float(parse_real(takes_value())));
  } else if (is("noasm")) {
    const char* word = takes_value();
    if (strcmp(word, "mmx") == 0) set_cpu_feature(gf, 1, 0);
    if (strcmp(word, "3dnow") == 0) set_cpu_feature(gf, 2, 0);
    if (strcmp(word, "sse") == 0) set_cpu_feature(gf, 3, 0);
  } else if (is("freeformat")) {
    set_use_free_format(gf, 1);
  } else if (is("replaygain-fast")) {
    set_compute_loudness_gain(gf, 1);
  } else if (is("replaygain-accurate")) {
    set_decode_to_measure(gf, 1);
    set_compute_loudness_gain(gf, 1);
  } else if (is("noreplaygain")) {
    set_compute_loudness_gain(gf, 0);
    st.loudness_refused = true;
  } else if (is("clipdetect")) {
    set_decode_to_measure(gf, 1);
  } else if (is("nohist")) {
    // There is no histogram display to switch off.
  } else if (is("priority")) {
    const int_read n = read_int(value);
    if (n.found) *used = true;
    apply_priority_option(n.value);
  } else if (is("id3v2-utf16") || is("id3v2-ucs2")) {
    st.id3_text_mode = ID3_TEXT_UTF16;
    id3_add_v2(gf);
  } else if (is("id3v2-latin1")) {
    st.id3_text_mode = ID3_TEXT_LATIN1;
    id3_add_v2(gf);
  } else if (is("tt")) {
    return tag_option(st, 't', takes_value());
  } else if (is("ta")) {
    return tag_option(st, 'a', takes_value());
  } else if (is("tl")) {
    return tag_option(st, 'l', takes_value());
  } else if (is("ty")) {
    return tag_option(st, 'y', takes_value());
  } else if (is("tc")) {
    return tag_option(st, 'c', takes_value());
  } else if (is("tn")) {
    return tag_option(st, 'n', takes_value());
  } else if (is("tg")) {
    return tag_option(st, 'g', takes_value());
  } else if (is("tv")) {
    const char* field = takes_value();
    if (id3_set_field_from_option(gf, 'v', st.id3_text_mode, field) != 0) {
      note("Invalid field value: '%s'. Ignored\n", field);
    }
  } else if (is("ti")) {
    if (load_album_art(gf, takes_value()) != ALBUM_ART_OK && !st.ignore_tag_errors) {
      return PARSE_USAGE_ERROR;
    }
  } else if (is("ignore-tag-errors")) {
    st.ignore_tag_errors = true;
  } else if (is("add-id3v2")) {
    id3_add_v2(gf);
  } else if (is("id3v1-only")) {
    id3_v1_only(gf);
    st.id3_mode = ID3_MODE_V1_ONLY;
  } else if (is("id3v2-only")) {
    id3_v2_only(gf);
    st.id3_mode = ID3_MODE_V2_ONLY;
  } else if (is("space-id3v1")) {
    id3_space_v1(gf);
  } else if (is("pad-id3v2")) {
    id3_pad_v2(gf);
  } else if (is("pad-id3v2-size")) {
    int n = parse_int(takes_value());
    if (n < 0) n = 0;
    if (n > PAD_SIZE_MAX) n = PAD_SIZE_MAX;
    id3_set_pad_size(gf, static_cast<unsigned>(n));
  } else if (is("genre-list")) {
    id3_print_genre_list(print_genre_line, nullptr);
    return PARSE_SCREEN_SHOWN;
  } else if (is("lowpass")) {
    const char* text = takes_value();
    if (parse_real(text) < 0) {
      set_lowpass_hz(gf, -1);
    } else {
      const int hz = filter_frequency_hz(
          text, LOWPASS_KHZ_BELOW, "Must specify lowpass with --lowpass freq, freq >= 0.001 kHz\n");
      if (hz < 0) return PARSE_USAGE_ERROR;
      set_lowpass_hz(gf, hz);
    }
  } else if (is("lowpass-width")) {
    const int hz = filter_frequency_hz(
        takes_value(), FILTER_KHZ_BELOW,
        "Must specify lowpass width with --lowpass-width freq, freq >= 0.001 kHz\n");
    if (hz < 0) return PARSE_USAGE_ERROR;
    set_lowpass_width_hz(gf, hz);
  } else if (is("highpass")) {
    const char* text = takes_value();
    if (parse_real(text) < 0) {
      set_highpass_hz(gf, -1);
    } else {
      const int hz = filter_frequency_hz(
          text, FILTER_KHZ_BELOW, "Must specify highpass with --highpass freq, freq >= 0.001 kHz\n");
      if (hz < 0) return PARSE_USAGE_ERROR;
      set_highpass_hz(gf, hz);
    }
  } else if (is("highpass-width")) {
    const int hz = filter_frequency_hz(
        takes_value(), FILTER_KHZ_BELOW,
        "Must specify highpass width with --highpass-width freq, freq >= 0.001 kHz\n");
    if (hz < 0) return PARSE_USAGE_ERROR;
    set_highpass_width_hz(gf, hz);
  } else if (is("comp")) {
    const double ratio = parse_real(takes_value());
    if (ratio < 1.0) {
      print_error("Must specify compression ratio >= 1.0\n");
      return PARSE_USAGE_ERROR;
    }
    set_target_compression_ratio(gf, to_float(ratio));
  } else if (is("quiet")) {
    io.silence_level = 10;
  } else if (is("silent")) {
    io.silence_level = 9;
  } else if (is("brief")) {
    io.silence_level = -5;
  } else if (is("verbose")) {
    io.silence_level = -10;
  } else if (is("version") || is("license")) {
    print_version_line(stdout);
    print_license_notice(stdout);
    return PARSE_SCREEN_SHOWN;
  } else if (is("help") || is("usage")) {
    // The word after --help chooses the screen but stays a token of its own.
    if (option_prefix_equals(value, "id3", 3)) {
      print_id3_help(stdout);
    } else if (option_prefix_equals(value, "dev", 3)) {
      print_dev_help(stdout);
    } else {
      print_help(gf, stdout, st.program_name);
    }
    return PARSE_SCREEN_SHOWN;
  } else if (is("longhelp")) {
    print_long_help(gf, stdout, st.program_name, 0);
    return PARSE_SCREEN_SHOWN;
  } else if (is("?")) {
    print_long_help(gf, stdout, st.program_name, 1);
    return PARSE_SCREEN_SHOWN;
  } else if (is("disptime")) {
    (void)takes_value();
  } else if (is("nogaptags")) {
    st.keep_tag_with_nogap = true;
  } else if (is("nogapout")) {
    copy_bounded(st.out_path, takes_value(), NAME_BUFFER_SIZE);
  } else if (is("out-dir")) {
    copy_bounded(st.out_dir, takes_value(), OUT_DIR_SIZE);
  } else if (is("nogap")) {
    st.nogap_mode = true;
  } else if (is("swap-channel")) {
    io.swap_channels = 1;
  } else if (is("athaa-sensitivity")) {
    set_ath_adjust_sensitivity_db(gf, to_float(parse_real(takes_value())));
  } else {
    print_error("%s: unrecognized option --%s\n", st.program_name, name);
    return PARSE_USAGE_ERROR;
  }
  return CONTINUE;
}

// The --preset option: any number of "fast" and "cbr" words, then the preset name. Returns the
// number of tokens taken from argv[i + 1] on, or -1 when the parse must end.
int preset_option(parse_state& st, int argc, char** argv, int i) {
  int fast = 0, cbr = 0, taken = 0;
  const char* name = "";
  for (int k = i + 1; k < argc; ++k) {
    const char* token = argv[k] ? argv[k] : "";
    ++taken;
    if (strcmp(token, "fast") == 0) {
      fast = 1;
    } else if (strcmp(token, "cbr") == 0) {
      cbr = 1;
    } else {
      name = token;
      break;
    }
  }
  if (apply_preset_option(name, st.params, fast, cbr, st.program_name) < 0) return -1;
  return taken;
}

// Short option letters that take a value.
bool short_takes_value(char c) { return strchr("BVXZbemqs", c) != nullptr && c != '\0'; }

// One short option letter with its value (the rest of the token or the next token; "" when there
// is none). Sets *used when the value was taken. Returns CONTINUE or a parse result.
int short_option(parse_state& st, char c, const char* value, bool* used) {
  encoder_params* gf = st.params;
  input_options& io = run_input_options();
  *used = short_takes_value(c);
  switch (c) {
    case '?':
      print_long_help(gf, stdout, st.program_name, 0);
      return PARSE_USAGE_ERROR;
    case 'B':
      set_max_bitrate_kbps(gf, parse_int(value));
      break;
    case 'F':
      set_enforce_min_bitrate(gf, 1);
      break;
    case 'S':
      io.silence_level = 5;
      break;
    case 'T':
      set_write_info_tag(gf, 1);
      st.keep_tag_with_nogap = true;
      break;
    case 'V':
      if (get_bitrate_mode(gf) == RATE_CBR) set_bitrate_mode(gf, RATE_VBR_MTRH);
      set_vbr_quality_float(gf, to_float(parse_real(value)));
      break;
    case 'X':
      // Noise-measurement choice: read for compatibility, not used by this encoder.
      break;
    case 'Y':
      set_ignore_sfb21_noise(gf, 1);
      break;
    case 'Z': {
      const int_read n = read_int(value);
      set_short_masking_always(gf, n.found ? n.value : 1);
      *used = n.found || value[0] == '\0';
      break;
    }
    case 'a':
      set_channel_mode(gf, MODE_MONO);
      st.downmix = true;
      break;
    case 'b': {
      const int kbps = parse_int(value);
      set_cbr_bitrate_kbps(gf, kbps);
      set_min_bitrate_kbps(gf, kbps);
      break;
    }
    case 'c':
      set_copyright_bit(gf, 1);
      break;
    case 'd':
    case 'k':
      print_error("WARNING: -%c is obsolete.\n", c);
      break;
    case 'e':
      switch (value[0]) {
        case 'n': set_emphasis(gf, 0); break;
        case '5': set_emphasis(gf, 1); break;
        case 'c': set_emphasis(gf, 3); break;
        default:
          print_error("%s: -e emp must be n/5/c not %s\n", st.program_name, value);
          return PARSE_USAGE_ERROR;
      }
      break;
    case 'f':
      set_quality_level(gf, 7);
      break;
    case 'h':
      set_quality_level(gf, 2);
      break;
    case 'm':
      switch (value[0]) {
        case 's': set_channel_mode(gf, MODE_STEREO); break;
        case 'j':
        case 'a': set_channel_mode(gf, MODE_JOINT_STEREO); break;
        case 'f':
          set_force_mid_side(gf, 1);
          set_channel_mode(gf, MODE_JOINT_STEREO);
          break;
        case 'd': set_channel_mode(gf, MODE_DUAL_CHANNEL); break;
        case 'm': set_channel_mode(gf, MODE_MONO); break;
        case 'l':
          set_channel_mode(gf, MODE_MONO);
          set_input_scale_left(gf, 2.0f);
          set_input_scale_right(gf, 0.0f);
          break;
        case 'r':
          set_channel_mode(gf, MODE_MONO);
          set_input_scale_left(gf, 0.0f);
          set_input_scale_right(gf, 2.0f);
          break;
        default:
          print_error("%s: -m mode must be s/d/j/f/m not %s\n", st.program_name, value);
          return PARSE_USAGE_ERROR;
      }
      break;
    case 'o':
      set_original_bit(gf, 0);
      break;
    case 'p':
      set_crc_protection(gf, 1);
      break;
    case 'q':
      set_quality_level(gf, parse_int(value));
      break;
    case 'r':
      io.input_type = INPUT_RAW;
      break;
    case 's': {
      double rate = parse_real(value);
      if (rate <= INPUT_RATE_KHZ_UP_TO) rate *= 1000.0;
      const int hz = round_to_int(rate);
      // A rate the resampler cannot step through (zero, negative, absurd) is a usage error here,
      // with the same limits as a file header's rate.
      if (!(rate >= MIN_INPUT_RATE_HZ && rate <= MAX_INPUT_RATE_HZ)) {
        print_error("%s: -s sample rate must be 1 to 768 kHz, not %s\n", st.program_name, value);
        return PARSE_USAGE_ERROR;
      }
      io.input_rate_override = hz;
      set_input_rate_hz(gf, hz);
      break;
    }
    case 't':
      set_write_info_tag(gf, 0);
      break;
    case 'v':
      if (get_bitrate_mode(gf) == RATE_CBR) set_bitrate_mode(gf, RATE_VBR_MTRH);
      break;
    case 'x':
      io.swap_bytes_option = 1;
      break;
    default:
      print_error("%s: unrecognized option -%c\n", st.program_name, c);
      return PARSE_USAGE_ERROR;
  }
  return CONTINUE;
}

// True when both names are files (not the standard streams) and denote the same existing file, by
// name or through another path to it.
bool names_same_file(const char* in_path, const char* out_path) {
  if (std::strcmp(in_path, "-") == 0 || std::strcmp(out_path, "-") == 0 || out_path[0] == '\0') return false;
  if (std::strcmp(in_path, out_path) == 0) return true;
  struct stat in_status, out_status;
  if (stat(in_path, &in_status) != 0 || stat(out_path, &out_status) != 0) return false;
  return in_status.st_dev == out_status.st_dev && in_status.st_ino == out_status.st_ino;
}

// The steps after the last token: defaults that depend on the whole command line.
int finish_parse(parse_state& st) {
  encoder_params* gf = st.params;
  input_options& io = run_input_options();
  if (!st.input_given) {
    print_short_usage(stderr, st.program_name);
    return PARSE_USAGE_ERROR;
  }
  const bool from_stdin = st.in_path[0] == '-';
  if (from_stdin && io.silence_level <= 1) io.silence_level = 1;
  // The file system keeps names as given on this platform, so the input name needs no new spelling.
  if (st.out_path[0] == '\0' && st.gapless_taken == 0) {
    if (from_stdin) {
      copy_bounded(st.out_path, "-", NAME_BUFFER_SIZE);
    } else if (derive_output_name(st.out_dir, st.in_path, get_decode_mode(gf), st.out_path,
                                  NAME_BUFFER_SIZE) != 0) {
      return PARSE_USAGE_ERROR;
    }
  }
  // The output is created (truncated) before the input is read, so one file named twice would be
  // destroyed before a single sample was encoded.
  if (names_same_file(st.in_path, st.out_path)) {
    print_error("Input file and Output file are the same. Abort.\n");
    return PARSE_USAGE_ERROR;
  }
  if (!st.loudness_refused) set_compute_loudness_gain(gf, 1);
  if (st.nogap_mode && get_write_info_tag(gf) && !st.keep_tag_with_nogap) {
    print_error("Note: Disabling VBR Xing/Info tag since it interferes with --nogap\n");
    set_write_info_tag(gf, 0);
  }
  if (st.out_path[0] == '-') set_write_info_tag(gf, 0);
  if (io.input_type == INPUT_UNKNOWN) io.input_type = input_type_from_extension(st.in_path);
  set_input_channels(gf, st.downmix ? 2 : (get_channel_mode(gf) == MODE_MONO ? 1 : 2));
  if (get_use_free_format(gf)) {
    const int kbps = get_cbr_bitrate_kbps(gf);
    if (kbps < FREE_FORMAT_MIN_KBPS || kbps > FREE_FORMAT_MAX_KBPS) {
      print_error("For free format, specify a bitrate between 8 and 640 kbps\n");
      print_error("with the -b <bitrate> option\n");
      return PARSE_USAGE_ERROR;
    }
  }
  return PARSE_OK;
}

int run_parse(parse_state& st, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* token = argv[i];
    if (token == nullptr) continue;  // an argument the platform could not convert
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (next == nullptr && i + 1 < argc) next = "";

    if (token[0] != '-') {
      const int r = take_file_name(st, token);
      if (r != CONTINUE) return r;
      continue;
    }
    if (token[1] == '\0') {
      // A lone "-": standard input, then standard output.
      if (st.in_path[0] == '\0') {
        copy_bounded(st.in_path, "-", NAME_BUFFER_SIZE);
      } else if (st.out_path[0] == '\0') {
        copy_bounded(st.out_path, "-", NAME_BUFFER_SIZE);
      }
      st.input_given = true;
      continue;
    }
    if (token[1] == '-') {
      const char* name = token + 2;
      if (option_name_equals(name, "preset") || option_name_equals(name, "alt-preset")) {
        const int taken = preset_option(st, argc, argv, i);
        if (taken < 0) return PARSE_USAGE_ERROR;
        i += taken;
        continue;
      }
      bool used = false;
      const int r = long_option(st, name, next, &used);
      if (r != CONTINUE) return r;
      if (used) ++i;
      continue;
    }
    // Short options, letter by letter. A letter with a value takes the rest of the token, or the
    // next token when nothing follows it.
    for (const char* p = token + 1; *p != '\0'; ++p) {
      const char c = *p;
      const bool value_in_token = p[1] != '\0';
      const char* value = value_in_token ? p + 1 : (next ? next : "");
      bool used = false;
      const int r = short_option(st, c, value, &used);
      if (r != CONTINUE) return r;
      if (used) {
        if (!value_in_token && next != nullptr) ++i;
        if (value_in_token) break;
      }
    }
  }
  return finish_parse(st);
}

}  // namespace

bool option_name_equals(const char* text, const char* name) {
  for (;; ++text, ++name) {
    if (tolower(static_cast<unsigned char>(*text)) != tolower(static_cast<unsigned char>(*name))) {
      return false;
    }
    if (*text == '\0') return true;
  }
}

bool option_prefix_equals(const char* text, const char* name, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == '\0' || name[i] == '\0') return false;
    if (tolower(static_cast<unsigned char>(text[i])) != tolower(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  return true;
}

input_options& run_input_options() {
  static input_options options;
  return options;
}

int parse_options(encoder_params* params, int argc, char** argv, char* in_path, char* out_path,
                  char** gapless_paths, int* gapless_count) {
  in_path[0] = '\0';
  out_path[0] = '\0';
  parse_state st{};
  st.params = params;
  st.program_name = argc > 0 && argv[0] ? argv[0] : "zekocast";
  st.in_path = in_path;
  st.out_path = out_path;
  st.gapless_paths = gapless_paths;
  st.gapless_capacity = gapless_paths && gapless_count ? *gapless_count : 0;
  st.id3_text_mode = ID3_TEXT_UTF16;
  st.id3_mode = ID3_MODE_BOTH;

  input_options& io = run_input_options();
  io.silence_level = 0;
  io.mp3_delay_override = 0;
  io.mp3_delay_override_set = 0;
  id3_init(params);

  if (argc < 2) {
    print_short_usage(stderr, st.program_name);
    return PARSE_USAGE_ERROR;
  }
  int result = run_parse(st, argc, argv);
  if (result == PARSE_OK && gapless_paths && gapless_count) *gapless_count = st.gapless_taken;
  // A screen that could not be written (a full disk, a closed pipe) is a failure, not a shown screen.
  if (result == PARSE_SCREEN_SHOWN && (std::fflush(stdout) != 0 || std::ferror(stdout))) {
    print_error("%s: could not write to standard output\n", st.program_name);
    result = PARSE_USAGE_ERROR;
  }
  return result;
}

file_name_parts split_file_name(const char* path) {
  const size_t length = strlen(path);
  const char* slash = strrchr(path, '/');
  const size_t name_start = slash ? static_cast<size_t>(slash - path) + 1 : 0;
  const char* dot = strrchr(path + name_start, '.');
  size_t extension_start = length;
  if (dot && dot != path + name_start) extension_start = static_cast<size_t>(dot - path);
  return {name_start, extension_start};
}

bool is_known_audio_extension(const char* extension) {
  static constexpr const char* KNOWN[] = {".wav", ".raw", ".mp1", ".mp2", ".mp3", ".mpg", ".mpa",
                                          ".cda", ".ogg", ".aif", ".aiff", ".au", ".snd", ".flac",
                                          ".wv", ".ofr", ".tak", ".mp4", ".m4a", ".pcm", ".w64"};
  for (const char* known : KNOWN) {
    if (option_name_equals(extension, known)) return true;
  }
  return false;
}

int derive_output_name(const char* out_dir, const char* in_path, int decode_mode, char* out_path,
                       size_t out_size) {
  const char* new_extension = decode_mode ? ".wav" : ".mp3";
  const file_name_parts parts = split_file_name(in_path);
  std::string name;
  if (out_dir[0] != '\0') {
    name = out_dir;
    if (name.back() != '/') name += '/';
  } else {
    // The input's folder, with its final slash (so "/x.wav" stays in the root folder).
    name.assign(in_path, parts.name_start);
  }
  name.append(in_path + parts.name_start, parts.extension_start - parts.name_start);
  const char* extension = in_path + parts.extension_start;
  if (!is_known_audio_extension(extension) ||
      (out_dir[0] == '\0' && option_name_equals(extension, new_extension))) {
    name += extension;
  }
  if (name.size() + strlen(new_extension) + 1 >= DERIVED_NAME_LIMIT ||
      name.size() + strlen(new_extension) + 1 > out_size) {
    print_error("error: output file name too long");
    if (out_size > 0) out_path[0] = '\0';
    return -1;
  }
  name += new_extension;
  memcpy(out_path, name.c_str(), name.size() + 1);
  return 0;
}

int resample_rate_from_text(double value) {
  double khz = value;
  if (khz >= 1000.0) khz /= 1000.0;
  // Only the integer part counts: 44.1 and 44 both mean 44.1 kHz.
  const int whole = khz >= 0.0 && khz < 1000.0 ? static_cast<int>(khz) : -1;
  switch (whole) {
    case 8: return 8000;
    case 11: return 11025;
    case 12: return 12000;
    case 16: return 16000;
    case 22: return 22050;
    case 24: return 24000;
    case 32: return 32000;
    case 44: return 44100;
    case 48: return 48000;
    default:
      print_error("Illegal resample frequency: %.3f kHz\n", khz);
      return 0;
  }
}

int load_album_art(encoder_params* params, const char* file_name) {
  FILE* file = open_file_utf8(file_name, "rb");
  if (file == nullptr) {
    print_error("Could not find: '%s'.\n", file_name);
    return ALBUM_ART_NOT_FOUND;
  }
  // A folder opens for reading on this platform but holds no image.
  struct stat status;
  if (fstat(fileno(file), &status) == 0 && S_ISDIR(status.st_mode)) {
    fclose(file);
    print_error("Could not find: '%s'.\n", file_name);
    return ALBUM_ART_NOT_FOUND;
  }
  long size = -1;
  if (fseek(file, 0, SEEK_END) == 0) size = ftell(file);
  if (size < 0 || fseek(file, 0, SEEK_SET) != 0) {
    fclose(file);
    print_error("Read error: '%s'.\n", file_name);
    return ALBUM_ART_READ_ERROR;
  }
  if (size > ALBUM_ART_MAX_BYTES) {
    // The version 2 tag's 28-bit size field could not hold it.
    fclose(file);
    print_error("Unsupported image: '%s'.\nSpecify JPEG/PNG/GIF image\n", file_name);
    return ALBUM_ART_UNSUPPORTED;
  }
  unsigned char* data = new (std::nothrow) unsigned char[size > 0 ? size : 1];
  if (data == nullptr) {
    fclose(file);
    print_error("Insufficient memory for reading the albumart.\n");
    return ALBUM_ART_NO_MEMORY;
  }
  const size_t got = fread(data, 1, static_cast<size_t>(size), file);
  fclose(file);
  int result = ALBUM_ART_OK;
  if (got < static_cast<size_t>(size)) {
    print_error("Read error: '%s'.\n", file_name);
    result = ALBUM_ART_READ_ERROR;
  } else if (id3_set_album_art(params, data, static_cast<size_t>(size)) != 0) {
    print_error("Unsupported image: '%s'.\nSpecify JPEG/PNG/GIF image\n", file_name);
    result = ALBUM_ART_UNSUPPORTED;
  }
  delete[] data;
  return result;
}
