// The option parser: token lists in, parameters, input options, file names, results and messages out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "encoder/encoder_params.h"
#include "encoder/encoder_state.h"
#include "frontend/option_parser.h"
#include "util/cli_util.h"
#include "util/test_util.h"

namespace {

// Owns one encoder for the length of a scope, so a row that leaves early still closes it. Keep it
// as a local variable: a copy would hold the same pointer and close it a second time.
struct handle {
  encoder_params* p = encoder_create();
  ~handle() { encoder_close(p); }
};

using check_fn = std::function<void(const encoder_params&, const input_options&)>;

// One row of a table: the tokens after the program name, the value the parse must return, and an
// optional look at what the parse wrote.
struct parse_case {
  std::vector<std::string> args;
  int result;
  // May be nullptr, as in the rows where only the return value matters; run_cases tests it before
  // the call, since calling an empty std::function throws.
  check_fn check;
};

// Runs each row on an encoder of its own, so a value set by one row cannot make a later one pass.
// The result is compared with EXPECT, not ASSERT, so the row's check still runs after a wrong
// result and the remaining rows follow.
void run_cases(const std::vector<parse_case>& cases) {
  for (const parse_case& c : cases) {
    std::string joined;
    // The brackets show where tokens begin and end in a failure message: {"-b128"} prints as
    // [-b128] and {"-b", "128"} as [-b] [128], two spellings that would otherwise be hard to tell
    // apart.
    for (const std::string& a : c.args) joined += "[" + a + "] ";
    SCOPED_TRACE(joined);
    handle h;
    const zt::parse_outcome o = zt::parse_with(h.p, c.args);
    EXPECT_EQ(o.result, c.result) << o.err;
    // The parser writes to two places: the encoder handle and the input options shared by the
    // whole process. The options must be read here, before the next row's parse writes them again.
    if (c.check) c.check(*h.p, run_input_options());
  }
}

// Bitrate and rate-control options set the values the user asked for, in every spelling.
TEST(OptionParser, BitrateAndModeOptions) {
  // The --abr rows pin how the unit is chosen and then limited to 8 .. 320 kbps. 7999 is still
  // kbps and is cut to 320, while 8000 is taken as bits per second, 8000 / 1000 = 8. 192000 gives
  // 192, and 4 is raised to 8. For the modes, the last explicit one wins, but -v and -V only pick
  // RATE_VBR_MTRH when no VBR mode was chosen before: --vbr-old -v stays RATE_VBR_OLD. -V 2.75 is
  // split into the whole part 2 and the fraction 0.75.
  run_cases({
      {{"-b128", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.cbr_bitrate_kbps, 128); EXPECT_EQ(p.min_bitrate_kbps, 128); }},
      {{"-b", "128", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.cbr_bitrate_kbps, 128); EXPECT_EQ(p.min_bitrate_kbps, 128); }},
      {{"-B256", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.max_bitrate_kbps, 256); }},
      {{"--ABR", "192000", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.bitrate_mode, RATE_ABR); EXPECT_EQ(p.abr_target_kbps, 192); }},
      {{"--abr", "4", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.abr_target_kbps, 8); }},
      {{"--abr", "400", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.abr_target_kbps, 320); }},
      {{"--abr", "7999", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.abr_target_kbps, 320); }},
      {{"--abr", "8000", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.abr_target_kbps, 8); }},
      {{"--abr", "2147483647", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.abr_target_kbps, 320); }},
      {{"--vbr-old", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.bitrate_mode, RATE_VBR_OLD); }},
      {{"--vbr-new", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.bitrate_mode, RATE_VBR_NEW); }},
      {{"--vbr-new", "--vbr-mtrh", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.bitrate_mode, RATE_VBR_MTRH); }},
      {{"--vbr-new", "--cbr", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.bitrate_mode, RATE_CBR); }},
      {{"-v", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.bitrate_mode, RATE_VBR_MTRH); }},
      {{"--vbr-old", "-v", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.bitrate_mode, RATE_VBR_OLD); }},
      {{"-V2", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.bitrate_mode, RATE_VBR_MTRH); EXPECT_EQ(p.vbr_quality, 2); }},
      {{"-V", "2.75", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.vbr_quality, 2); EXPECT_FLOAT_EQ(p.vbr_quality_fraction, 0.75f); }},
      {{"--vbr-new", "-V", "5", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.bitrate_mode, RATE_VBR_NEW); EXPECT_EQ(p.vbr_quality, 5); }},
      {{"-F", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.enforce_min_bitrate, 1); }},
      {{"--comp", "11.5", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_FLOAT_EQ(p.target_compression_ratio, 11.5f); }},
      {{"--freeformat", "-b", "320", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.use_free_format, 1); }},
  });
}

// Quality, stereo mode, header bits and the other encoder switches reach the handle.
TEST(OptionParser, EncoderSwitches) {
  // Single letters can share a token in either order, so -hp equals -ph. A letter with a value
  // takes the rest of its token or the next one: -q5, -m j. -Z takes the next token only if it is
  // a number, so "-Z in.wav" gives 1 and keeps in.wav as the input. --resample 50 returns 0
  // although the rate is refused: the output rate just stays 0. --noasm compares case, so SSE
  // switches nothing off.
  run_cases({
      {{"-hp", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.quality_level, 2); EXPECT_EQ(p.crc_protection, 1); }},
      {{"-ph", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.quality_level, 2); EXPECT_EQ(p.crc_protection, 1); }},
      {{"-f", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.quality_level, 7); }},
      {{"-q5", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.quality_level, 5); }},
      {{"-ms", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.channel_mode, MODE_STEREO); EXPECT_EQ(p.input_channels, 2); }},
      {{"-m", "j", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.channel_mode, MODE_JOINT_STEREO); }},
      {{"-m", "a", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.channel_mode, MODE_JOINT_STEREO); }},
      {{"-mf", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.channel_mode, MODE_JOINT_STEREO); EXPECT_EQ(p.force_mid_side, 1); }},
      {{"-md", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.channel_mode, MODE_DUAL_CHANNEL); }},
      {{"-mm", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.channel_mode, MODE_MONO); EXPECT_EQ(p.input_channels, 1); }},
      {{"-ml", "in.wav"}, 0, [](auto& p, auto&) {
         // -ml selects one channel by scaling, not by a mode of its own. With a mono mix that
         // averages both channels, (2 x left + 0 x right) / 2 gives the left channel back at its
         // own level, which is why the factor is 2 and not 1.
         EXPECT_EQ(p.channel_mode, MODE_MONO);
         EXPECT_FLOAT_EQ(p.input_scale_left, 2.0f);
         EXPECT_FLOAT_EQ(p.input_scale_right, 0.0f);
       }},
      {{"-mr", "in.wav"}, 0, [](auto& p, auto&) {
         // The mirror image of -ml: the left channel is silenced and the right one doubled.
         EXPECT_FLOAT_EQ(p.input_scale_left, 0.0f);
         EXPECT_FLOAT_EQ(p.input_scale_right, 2.0f);
       }},
      // -a downmixes: the input stays stereo, the output is mono.
      {{"-a", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.channel_mode, MODE_MONO); EXPECT_EQ(p.input_channels, 2); }},
      {{"-c", "-o", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.copyright_bit, 1); EXPECT_EQ(p.original_bit, 0); }},
      {{"-en", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.emphasis, 0); }},
      {{"-e", "5", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.emphasis, 1); }},
      {{"-ec", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.emphasis, 3); }},
      {{"-Y", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.ignore_sfb21_noise, 1); }},
      {{"-Z", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.short_masking_always, 1); }},
      {{"-Z", "3", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.short_masking_always, 3); }},
      {{"-Z2", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.short_masking_always, 2); }},
      // A -Z without a number leaves the rest of its token to be read as further letters.
      {{"-Zh", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.short_masking_always, 1); EXPECT_EQ(p.quality_level, 2); }},
      {{"-t", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.write_info_tag, 0); }},
      {{"-t", "-T", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.write_info_tag, 1); }},
      {{"--nores", "--strictly-enforce-ISO", "in.wav"}, 0, [](auto& p, auto&) {
         // Two options in one line must both take effect: --nores sets the reservoir switch, and
         // the strict ISO option is the middle setting of the constraint, between default (0) and
         // maximum (2).
         EXPECT_EQ(p.reservoir_disabled, 1);
         EXPECT_EQ(p.buffer_constraint, 1);
       }},
      {{"--buffer-constraint", "default", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.buffer_constraint, 0); }},
      {{"--buffer-constraint", "maximum", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.buffer_constraint, 2); }},
      {{"--scale", "0.5", "--scale-l", "2", "--scale-r", "1.5e0", "in.wav"}, 0, [](auto& p, auto&) {
         // The three factors are separate fields, so the overall scale does not change the
         // per-channel ones. "1.5e0" shows that exponent notation is read as a number.
         EXPECT_FLOAT_EQ(p.input_scale, 0.5f);
         EXPECT_FLOAT_EQ(p.input_scale_left, 2.0f);
         EXPECT_FLOAT_EQ(p.input_scale_right, 1.5f);
       }},
      {{"--noasm", "sse", "--noasm", "mmx", "in.wav"}, 0, [](auto& p, auto&) {
         // Each --noasm takes one name and the effects add up; an instruction set that was not
         // named keeps its default of 1.
         EXPECT_EQ(p.allow_sse, 0);
         EXPECT_EQ(p.allow_mmx, 0);
         EXPECT_EQ(p.allow_3dnow, 1);
       }},
      {{"--noasm", "SSE", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.allow_sse, 1); }},
      {{"--athaa-sensitivity", "-3.5", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_FLOAT_EQ(p.ath_adjust_sensitivity_db, -3.5f); }},
      {{"--resample", "44100", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.output_rate_hz, 44100); }},
      {{"--resample", "44.1", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.output_rate_hz, 44100); }},
      {{"--resample", "44", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.output_rate_hz, 44100); }},
      {{"--resample", "50", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.output_rate_hz, 0); }},
      {{"-X", "3,4", "in.wav"}, 0, nullptr},
      {{"--disptime", "5", "--flush", "--nohist", "in.wav"}, 0, nullptr},
  });
}

// Loudness analysis is on unless refused; the measuring options switch on decoding.
TEST(OptionParser, LoudnessOptions) {
  // The first row pins the defaults the others are measured against. --replaygain-accurate must
  // end with both fields at 1, because its measurement works on decoded output; order matters only
  // between --noreplaygain and the options that ask for the gain.
  run_cases({
      {{"in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.compute_loudness_gain, 1); EXPECT_EQ(p.decode_to_measure, 0); }},
      {{"--noreplaygain", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.compute_loudness_gain, 0); }},
      {{"--replaygain-fast", "--noreplaygain", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.compute_loudness_gain, 0); }},
      // A later option wins; the refusal only keeps the final default from switching it on.
      {{"--noreplaygain", "--replaygain-fast", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.compute_loudness_gain, 1); }},
      {{"--replaygain-accurate", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.decode_to_measure, 1); EXPECT_EQ(p.compute_loudness_gain, 1); }},
      {{"--clipdetect", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.decode_to_measure, 1); }},
  });
}

// Filter frequencies are read in kHz below a threshold and in Hz above it, and rounded.
TEST(OptionParser, FilterOptions) {
  // The kHz threshold differs by option: 49.9999 is still kHz for --lowpass and becomes 49999.9,
  // rounded to 50000, whereas --lowpass-width reads 2 as 2 kHz but 16 as 16 Hz. For the two cutoff
  // options a negative number is not an error: -1 and -2 are both stored as -1. Zero is refused,
  // as UsageErrors shows.
  run_cases({
      {{"--lowpass", "19.5", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.lowpass_hz, 19500); }},
      {{"--lowpass", "19500", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.lowpass_hz, 19500); }},
      {{"--lowpass", "49.9999", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.lowpass_hz, 50000); }},
      {{"--lowpass", "-1", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.lowpass_hz, -1); }},
      {{"--lowpass-width", "2", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.lowpass_width_hz, 2000); }},
      {{"--lowpass-width", "16", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.lowpass_width_hz, 16); }},
      {{"--highpass", "0.1", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.highpass_hz, 100); }},
      {{"--highpass", "-2", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.highpass_hz, -1); }},
      {{"--highpass", "120", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.highpass_hz, 120); }},
      {{"--highpass-width", "0.5", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.highpass_width_hz, 500); }},
  });
}

// The front end's input options are written by their options.
TEST(OptionParser, InputOptions) {
  // Without an input option the type follows the file name: .wav, .raw and .mp3 are recognized,
  // and in.xyz is left as INPUT_UNKNOWN without an error. For -s, values up to 192 are kHz (192
  // gives 192000, 11.025 gives 11025) and larger ones Hz (1000 stays 1000). A refused rate must
  // leave the override at 0, which the -s193 row checks after its -1.
  run_cases({
      {{"in.wav"}, 0, [](auto&, auto& io) {
         EXPECT_EQ(io.input_type, INPUT_WAV);
         EXPECT_EQ(io.silence_level, 0);
         EXPECT_EQ(io.raw_bit_width, 16);
       }},
      {{"in.xyz"}, 0, [](auto&, auto& io) { EXPECT_EQ(io.input_type, INPUT_UNKNOWN); }},
      {{"-r", "-x", "--bitwidth", "24", "--big-endian", "--unsigned", "in.wav"}, 0, [](auto&, auto& io) {
         // The name ends in .wav, so INPUT_RAW here proves that -r takes precedence over the
         // extension.
         EXPECT_EQ(io.input_type, INPUT_RAW);
         EXPECT_EQ(io.swap_bytes_option, 1);
         EXPECT_EQ(io.raw_bit_width, 24);
         EXPECT_EQ(io.raw_big_endian, 1);
         EXPECT_EQ(io.raw_signedness, 0);
       }},
      {{"--big-endian", "--little-endian", "--signed", "in.raw"}, 0, [](auto&, auto& io) {
         // The later of the two byte-order options wins. No -r is given, so the raw type comes
         // from the .raw extension alone.
         EXPECT_EQ(io.raw_big_endian, 0);
         EXPECT_EQ(io.raw_signedness, 1);
         EXPECT_EQ(io.input_type, INPUT_RAW);
       }},
      {{"--mp1input", "in.wav"}, 0, [](auto&, auto& io) { EXPECT_EQ(io.input_type, INPUT_MP1); }},
      {{"--mp2input", "in.wav"}, 0, [](auto&, auto& io) { EXPECT_EQ(io.input_type, INPUT_MP2); }},
      {{"--mp3input", "in.wav"}, 0, [](auto&, auto& io) { EXPECT_EQ(io.input_type, INPUT_MP3); }},
      {{"in.mp3"}, 0, [](auto&, auto& io) { EXPECT_EQ(io.input_type, INPUT_MPEG_ANY); }},
      {{"--swap-channel", "--decode-mp3delay", "576", "in.wav"}, 0, [](auto&, auto& io) {
         // The delay is kept as a number plus a flag that marks it as given; both have to be
         // written.
         EXPECT_EQ(io.swap_channels, 1);
         EXPECT_EQ(io.mp3_delay_override, 576);
         EXPECT_EQ(io.mp3_delay_override_set, 1);
       }},
      {{"-s", "44.1", "in.wav"}, 0, [](auto& p, auto& io) { EXPECT_EQ(io.input_rate_override, 44100); EXPECT_EQ(p.input_rate_hz, 44100); }},
      {{"-s", "22050", "in.wav"}, 0, [](auto& p, auto& io) { EXPECT_EQ(io.input_rate_override, 22050); EXPECT_EQ(p.input_rate_hz, 22050); }},
      {{"-s", "11.025", "in.wav"}, 0, [](auto&, auto& io) { EXPECT_EQ(io.input_rate_override, 11025); }},
      {{"-s192", "in.wav"}, 0, [](auto&, auto& io) { EXPECT_EQ(io.input_rate_override, 192000); }},
      {{"-s1000", "in.wav"}, 0, [](auto&, auto& io) { EXPECT_EQ(io.input_rate_override, 1000); }},
      // Above 192 the value is Hz, and 193 Hz is below the lowest input rate the encoder takes.
      {{"-s193", "in.wav"}, -1, [](auto&, auto& io) { EXPECT_EQ(io.input_rate_override, 0); }},
      {{"--quiet", "in.wav"}, 0, [](auto&, auto& io) { EXPECT_EQ(io.silence_level, 10); }},
      {{"--silent", "in.wav"}, 0, [](auto&, auto& io) { EXPECT_EQ(io.silence_level, 9); }},
      {{"-S", "in.wav"}, 0, [](auto&, auto& io) { EXPECT_EQ(io.silence_level, 5); }},
      {{"--brief", "in.wav"}, 0, [](auto&, auto& io) { EXPECT_EQ(io.silence_level, -5); }},
      {{"--verbose", "in.wav"}, 0, [](auto&, auto& io) { EXPECT_EQ(io.silence_level, -10); }},
      // Reading standard input raises the silence level to 1 (no lower level survives).
      {{"--verbose", "-"}, 0, [](auto&, auto& io) { EXPECT_EQ(io.silence_level, 1); }},
      {{"--quiet", "-"}, 0, [](auto&, auto& io) { EXPECT_EQ(io.silence_level, 10); }},
  });
}

// Input and output names: positional names, "-", --out-dir, --nogapout and the derived name.
TEST(OptionParser, FileNames) {
  // A row for the file names. The parser must return 0 for each, so refused names belong in
  // UsageErrors instead.
  struct name_case {
    std::vector<std::string> args;
    std::string in, out;
    // Expected to be 0 in exactly the rows whose output is "-". The tag sits at the start of the
    // stream but needs totals known only at the end, and a pipe cannot be rewound.
    int write_info_tag;
  };
  // A lone "-" as input also makes standard output the destination, unless a second name follows.
  // A third "-" is passed over, while a third ordinary name is an error (see UsageErrors). With
  // --out-dir the input's folder is dropped: /d/a/take1.mp3 becomes out/take1.mp3. In the last row
  // -b swallows the "-" as its value, so in.wav is the input.
  const name_case cases[] = {
      {{"music/take1.wav"}, "music/take1.wav", "music/take1.mp3", 1},
      {{"in.wav", "out.mp3"}, "in.wav", "out.mp3", 1},
      {{"-"}, "-", "-", 0},
      {{"-", "-"}, "-", "-", 0},
      {{"-", "out.mp3"}, "-", "out.mp3", 1},
      {{"in.wav", "-"}, "in.wav", "-", 0},
      {{"in.wav", "out.mp3", "-"}, "in.wav", "out.mp3", 1},
      {{"--out-dir", "out", "/d/a/take1.mp3"}, "/d/a/take1.mp3", "out/take1.mp3", 1},
      {{"--decode", "in.mp3"}, "in.mp3", "in.wav", 1},
      {{"--nogapout", "x.mp3", "in.wav"}, "in.wav", "x.mp3", 1},
      {{"-b", "-", "in.wav"}, "in.wav", "in.mp3", 1},
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.args.front());
    // Rows that write to "-" clear write_info_tag, so sharing one encoder could carry that 0 into
    // a row that expects 1.
    handle h;
    const zt::parse_outcome o = zt::parse_with(h.p, c.args);
    EXPECT_EQ(o.result, 0) << o.err;
    EXPECT_EQ(o.in_path, c.in);
    EXPECT_EQ(o.out_path, c.out);
    EXPECT_EQ(h.p->write_info_tag, c.write_info_tag);
  }
}

// Options that take a value always take the next token, whatever it looks like, and the parser
// goes on with the token after it.
TEST(OptionParser, ValueTokensAreConsumed) {
  // In the first row "-b" becomes the title, so the bitrate stays 0 and in.wav is still found as
  // the input. In the second, "-b" is read as a number and gives quality 0. Had either been taken
  // as an option, it would have swallowed in.wav and left the parse without an input.
  run_cases({
      {{"--tt", "-b", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.cbr_bitrate_kbps, 0); }},
      {{"-q", "-b", "in.wav"}, 0, [](auto& p, auto&) { EXPECT_EQ(p.quality_level, 0); EXPECT_EQ(p.cbr_bitrate_kbps, 0); }},
      {{"--priority", "3", "in.wav"}, 0, nullptr},
      {{"--priority", "in.wav"}, 0, nullptr},
  });
  // One encoder serves the three parses below; that is enough here because only names, messages
  // and results are compared, not encoder fields.
  handle h;
  // --priority takes the next token only if it is a number. in.wav is none, so it remains the
  // input name and the priority falls to Low; in the next parse the 2 is consumed and both names
  // after it are kept.
  const zt::parse_outcome o = zt::parse_with(h.p, {"--priority", "in.wav"});
  EXPECT_EQ(o.in_path, "in.wav");
  EXPECT_NE(o.err.find("==> Priority set to Low.\n"), std::string::npos);
  const zt::parse_outcome o2 = zt::parse_with(h.p, {"--priority", "2", "in.wav", "o.mp3"});
  EXPECT_EQ(o2.in_path, "in.wav");
  EXPECT_EQ(o2.out_path, "o.mp3");
  EXPECT_NE(o2.err.find("==> Priority set to Normal.\n"), std::string::npos);
  // The preset modifiers and the name are consumed: the file names come after them.
  const zt::parse_outcome o3 = zt::parse_with(h.p, {"--preset", "cbr", "cbr", "128", "in.wav", "o.mp3"});
  // The word cbr appears twice on purpose: modifiers are consumed for as long as they follow each
  // other, and only the token after them, 128, is the preset's name.
  EXPECT_EQ(o3.result, 0) << o3.err;
  EXPECT_EQ(o3.in_path, "in.wav");
  EXPECT_EQ(o3.out_path, "o.mp3");
}

// Every usage error prints its one message on the error stream and stops with -1.
TEST(OptionParser, UsageErrors) {
  // The message is the whole text expected on the error stream, not a part of it, so an additional
  // warning also makes the row fail.
  struct error_case {
    std::vector<std::string> args;
    std::string message;
  };
  // The text for --nogap followed by a name when the caller passes no gapless list;
  // GaplessListTakesNames covers a caller that does.
  const std::string nogap =
      "Error: 'nogap option'.  Calling program does not allow nogap option, or\n"
      "you have exceeded maximum number of input files for the nogap option\n";
  // Edges worth keeping: -e as the last token prints an empty value instead of reading past the
  // list; --lowpass refuses 50001 although FilterOptions accepts a value that rounds to 50000;
  // --highpass-width abc fails because text without digits counts as 0; and --freeformat fails
  // both without a bitrate and with 641, one above its limit.
  const error_case cases[] = {
      {{"a.wav", "b.mp3", "c.mp3"}, "zeko: excess arg c.mp3\n"},
      {{"--nogap", "a.wav"}, nogap},
      {{"--bogus", "a.wav"}, "zeko: unrecognized option --bogus\n"},
      {{"-j", "a.wav"}, "zeko: unrecognized option -j\n"},
      {{"--ogginput", "a.wav"}, "sorry, vorbis support in ZEKO is deprecated.\n"},
      {{"--buffer-constraint", "Strict", "a.wav"}, "unknown buffer constraint 'Strict'\n"},
      {{"-e", "x", "a.wav"}, "zeko: -e emp must be n/5/c not x\n"},
      {{"-e"}, "zeko: -e emp must be n/5/c not \n"},
      {{"-mq", "a.wav"}, "zeko: -m mode must be s/d/j/f/m not q\n"},
      {{"--lowpass", "0", "a.wav"}, "Must specify lowpass with --lowpass freq, freq >= 0.001 kHz\n"},
      {{"--lowpass", "50001", "a.wav"}, "Must specify lowpass with --lowpass freq, freq >= 0.001 kHz\n"},
      {{"--lowpass-width", "-1", "a.wav"}, "Must specify lowpass width with --lowpass-width freq, freq >= 0.001 kHz\n"},
      {{"--highpass", "0", "a.wav"}, "Must specify highpass with --highpass freq, freq >= 0.001 kHz\n"},
      {{"--highpass-width", "abc", "a.wav"}, "Must specify highpass width with --highpass-width freq, freq >= 0.001 kHz\n"},
      {{"--comp", "0.5", "a.wav"}, "Must specify compression ratio >= 1.0\n"},
      {{"--freeformat", "a.wav"}, "For free format, specify a bitrate between 8 and 640 kbps\nwith the -b <bitrate> option\n"},
      {{"--freeformat", "-b", "641", "a.wav"}, "For free format, specify a bitrate between 8 and 640 kbps\nwith the -b <bitrate> option\n"},
      {{"--ti", "/nonexistent/cover.jpg", "a.wav"}, "Could not find: '/nonexistent/cover.jpg'.\n"},
  };
  for (const error_case& c : cases) {
    SCOPED_TRACE(c.args.front());
    handle h;
    const zt::parse_outcome o = zt::parse_with(h.p, c.args);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.err, c.message);
    // Usage errors must not touch standard output, which may be carrying the encoded stream.
    EXPECT_EQ(o.out, "");
  }
}

// Tokens after an error are not read; options before it have been applied.
TEST(OptionParser, ErrorStopsTheParse) {
  // --bogus stands in the middle so that both sides can be checked: -b 96 before it must have
  // reached the encoder, while -q 1 and the file name after it must not.
  handle h;
  const zt::parse_outcome o = zt::parse_with(h.p, {"-b", "96", "--bogus", "-q", "1", "in.wav"});
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(h.p->cbr_bitrate_kbps, 96);
  // -1 is the value the field has before any quality option is read.
  EXPECT_EQ(h.p->quality_level, -1);
  EXPECT_EQ(o.in_path, "");
}

// Without an input name the short usage screen goes to the error stream.
TEST(OptionParser, MissingInputShowsShortUsage) {
  // The second list shows that -h is no request for help: it is the quality letter, so the parse
  // runs to its end and then finds no input name.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-h"}}) {
    handle h;
    const zt::parse_outcome o = zt::parse_with(h.p, args);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("usage: zeko [options] <infile> [outfile]\n"), std::string::npos);
    EXPECT_NE(o.err.find("\"zeko --preset help\"    for information on suggested predefined settings\n"),
              std::string::npos);
  }
}

// Obsolete letters warn and the parse goes on.
TEST(OptionParser, ObsoleteLettersWarn) {
  // The two letters share one token, so the warnings also prove that the parser goes on inside the
  // token and reports the letters in order.
  handle h;
  const zt::parse_outcome o = zt::parse_with(h.p, {"-dk", "in.wav"});
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.err, "WARNING: -d is obsolete.\nWARNING: -k is obsolete.\n");
}

// --nogap without a gapless list: the Xing/Info note when a tag would be written, none with -T.
TEST(OptionParser, NogapNotes) {
  // "-" after --nogap is read as the ordinary input, so the parse succeeds even with no gapless
  // list; a.wav in the same place is an error in UsageErrors. --nogapout supplies the output name,
  // which keeps "-" from sending the output to standard output and clearing the tag for that
  // reason instead.
  handle h;
  zt::parse_outcome o = zt::parse_with(h.p, {"--nogapout", "o.mp3", "--nogap", "-"});
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.err, "Note: Disabling VBR Xing/Info tag since it interferes with --nogap\n");
  EXPECT_EQ(h.p->write_info_tag, 0);
  // A new encoder, because the first parse has cleared write_info_tag on the other one. Here
  // --nogaptags keeps the tag, and with it the note disappears.
  handle h2;
  o = zt::parse_with(h2.p, {"--nogapout", "o.mp3", "--nogap", "--nogaptags", "-"});
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(h2.p->write_info_tag, 1);
}

// A gapless list, when the caller gives one, takes the names after --nogap and reports the count.
TEST(OptionParser, GaplessListTakesNames) {
  // Calls parse_options directly, since the list and its count are arguments that the other tests
  // do not pass.
  handle h;
  char in_path[NAME_BUFFER_SIZE], out_path[NAME_BUFFER_SIZE];
  char a[NAME_BUFFER_SIZE], b[NAME_BUFFER_SIZE];
  // The list only points at buffers owned by the caller; the parser copies names into them, so
  // each needs the full NAME_BUFFER_SIZE.
  char* list[2] = {a, b};
  // Goes in as the number of buffers in the list and comes back as the number of names stored.
  int count = 2;
  // argv needs writable char pointers, which string literals cannot give, so the tokens live in
  // strings that outlast the call. The first one is the program name and is not parsed as an
  // option.
  std::string args[] = {"zeko", "--nogap", "x.wav", "y.wav"};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data()};
  // The options are shared by the whole process and this call does not go through zt::parse_with,
  // so values left by an earlier test are cleared by hand.
  run_input_options() = input_options{};
  const zt::captured_output c = zt::capture_std([&] {
    EXPECT_EQ(parse_options(h.p, 4, argv, in_path, out_path, list, &count), 0);
  });
  EXPECT_EQ(count, 2);
  EXPECT_STREQ(a, "x.wav");
  EXPECT_STREQ(b, "y.wav");
  // The buffer was not initialized above, so the empty string must have been written by the
  // parser: a gapless run has no single output name to derive.
  EXPECT_STREQ(out_path, "");
  // The same command line with room for one name only: y.wav no longer fits, and the parse fails
  // instead of writing beyond the list.
  count = 1;
  std::string more[] = {"zeko", "--nogap", "x.wav", "y.wav"};
  char* argv2[] = {more[0].data(), more[1].data(), more[2].data(), more[3].data()};
  const zt::captured_output c2 = zt::capture_std([&] {
    EXPECT_EQ(parse_options(h.p, 4, argv2, in_path, out_path, list, &count), -1);
  });
  EXPECT_NE(c2.err.find("Error: 'nogap option'."), std::string::npos);
}

// Screens go to standard output and end the parse with -2; -? ends it with -1.
TEST(OptionParser, ScreensEndTheParse) {
  // The two results separate a screen the user asked for (-2) from one that counts as a failed
  // command line (-1). ScreensAndUsageErrors shows what becomes of them: exit code 0 for the first
  // kind, 1 for a failed parse.
  struct screen_case {
    std::vector<std::string> args;
    int result;
    std::string starts_with;  // of standard output
  };
  const screen_case cases[] = {
      {{"--version"}, -2, "ZEKO 32bits version 3.99.5"},
      {{"--license", "in.wav"}, -2, "ZEKO 32bits version 3.99.5"},
      {{"--help"}, -2, "ZEKO 32bits version 3.99.5"},
      {{"--usage", "in.wav"}, -2, "ZEKO 32bits version 3.99.5"},
      {{"--help", "ID3tags"}, -2, "  ID3 tag options:\n"},
      {{"--help", "developer"}, -2, "    Note: Almost all of the following switches aren't available in this build!\n\n"},
      {{"--longhelp"}, -2, "ZEKO 32bits version 3.99.5"},
      {{"-?", "in.wav"}, -1, "ZEKO 32bits version 3.99.5"},
      {{"--preset", "help", "in.wav"}, -1, "ZEKO 32bits version 3.99.5"},
  };
  for (const screen_case& c : cases) {
    SCOPED_TRACE(c.args.front());
    handle h;
    const zt::parse_outcome o = zt::parse_with(h.p, c.args);
    EXPECT_EQ(o.result, c.result);
    // rfind with position 0 can match only at the very start, so this is a prefix test. Only the
    // beginning is pinned, because the screens are long.
    EXPECT_EQ(o.out.rfind(c.starts_with, 0), 0u) << o.out.substr(0, 200);
    EXPECT_EQ(o.err, "");
    // Empty even in the rows that end in in.wav: the screen stops the parse before the name is
    // reached.
    EXPECT_EQ(o.in_path, "");
  }
  handle h;
  EXPECT_NE(zt::parse_with(h.p, {"--help"}).out.find("RECOMMENDED:\n    zeko -V2 input.wav output.mp3\n"),
            std::string::npos);
  EXPECT_NE(zt::parse_with(h.p, {"--preset", "help"}).out.find("The --preset switches are aliases"),
            std::string::npos);
}

// The genre list is printed as "%3d %s" lines on the message stream, sorted by name.
TEST(OptionParser, GenreList) {
  handle h;
  // The list goes through the message stream, so it arrives in err, although a list the user asked
  // for still ends the parse with -2.
  const zt::parse_outcome o = zt::parse_with(h.p, {"--genre-list"});
  EXPECT_EQ(o.result, -2);
  EXPECT_EQ(o.out, "");
  // One line per genre, numbered 0 to 147, which makes 148. TagOptions refuses 148 as the first
  // number beyond the list.
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 148);
  EXPECT_NE(o.err.find(" 17 Rock\n"), std::string::npos);
  EXPECT_NE(o.err.find("147 SynthPop\n"), std::string::npos);
  // Plain byte order would put "Classic Rock" first, since a space sorts before the letter a. The
  // list has "Classical" ahead of it, so a simple string sort would break this line.
  EXPECT_LT(o.err.find(" 32 Classical\n"), o.err.find(" 1 Classic Rock\n"));
}

// Presets: modifiers and the name are consumed; the result of the preset decides the parse.
TEST(OptionParser, PresetOption) {
  // A numeric preset is a bitrate: 128 is taken and 321, just above the highest one, is refused. A
  // --preset with nothing after it also ends with -1 instead of falling back to a default.
  run_cases({
      {{"--preset", "cbr", "128", "in.wav"}, 0, [](auto& p, auto&) {
         EXPECT_EQ(p.preset_code, 128);
         EXPECT_EQ(p.bitrate_mode, RATE_CBR);
       }},
      // The fast modifier is refused together with a bitrate.
      {{"--preset", "fast", "cbr", "128", "in.wav"}, -1, nullptr},
      {{"--alt-preset", "standard", "in.wav"}, 0, [](auto& p, auto&) {
         EXPECT_EQ(p.vbr_quality, 2);
         EXPECT_EQ(p.bitrate_mode, RATE_VBR_MTRH);
       }},
      {{"--preset", "phone", "in.wav"}, 0, [](auto& p, auto&) {
         // One preset name sets several things at once: the bitrate code, the mono mode and, as
         // -mm does, the number of input channels.
         EXPECT_EQ(p.preset_code, 16);
         EXPECT_EQ(p.channel_mode, MODE_MONO);
         EXPECT_EQ(p.input_channels, 1);
       }},
      {{"--preset", "321", "in.wav"}, -1, nullptr},
      {{"--preset"}, -1, nullptr},
      {{"--kelvo", "in.wav"}, 0, [](auto& p, auto&) {
         EXPECT_EQ(p.bitrate_mode, RATE_VBR_MTRH);
         EXPECT_EQ(p.preset_code, 470);
       }},
  });
}

// ID3 options fill the tag; track-number errors follow the text mode and --id3v1-only.
TEST(OptionParser, TagOptions) {
  {
    handle h;
    // Sets the fields in a single parse, so that an option which consumed too much or too little
    // would shift the ones after it and show up in the wrong field.
    const zt::parse_outcome o =
        zt::parse_with(h.p, {"--tt", "Title", "--ta", "Artist", "--tl", "Album", "--ty", "1999", "--tc",
                             "Note", "--tn", "3/12", "--tg", "Rock", "in.wav"});
    EXPECT_EQ(o.result, 0) << o.err;
    EXPECT_EQ(o.err, "");
    const id3_tag_spec& tag = h.p->state->id3;
    EXPECT_EQ(tag.title, "Title");
    EXPECT_EQ(tag.artist, "Artist");
    EXPECT_EQ(tag.album, "Album");
    EXPECT_EQ(tag.year, 1999);
    EXPECT_EQ(tag.comment, "Note");
    // Holds only the number before the slash. The total is kept elsewhere and is checked by
    // TagOptionsReadBackByMutagen, which reads back 3/12.
    EXPECT_EQ(tag.track, 3);
    // The name was turned into its number, the same 17 that GenreList prints for Rock.
    EXPECT_EQ(tag.genre, 17);
    // No option above asks for a version 2 tag; the flag is set by the fields given.
    EXPECT_TRUE(tag.flags & ID3_ADD_V2);
  }
  struct track_case {
    std::vector<std::string> args;
    int result;
    std::string err;
  };
  // 300 does not fit the single byte that ID3v1 has for the track. In Latin-1 mode this is a
  // warning while a version 2 tag can still hold the number, an error with --id3v1-only, and
  // nothing at all with --id3v2-only. --silent hides the message but keeps the -1, whereas
  // --ignore-tag-errors removes both. For --tg, an unknown number is an error and an unknown name
  // is accepted. A --tv value needs the form ID=text, so "bad" is dropped and the parse goes on.
  const track_case cases[] = {
      {{"--tn", "300", "in.wav"}, 0, ""},
      {{"--id3v2-latin1", "--tn", "300", "in.wav"}, 0,
       "The track number has to be between 1 and 255 for ID3v1, ignored for ID3v1.\n"},
      {{"--id3v2-latin1", "--id3v1-only", "--tn", "300", "in.wav"}, -1,
       "The track number has to be between 1 and 255 for ID3v1.\n"},
      {{"--id3v2-latin1", "--id3v2-only", "--tn", "300", "in.wav"}, 0, ""},
      {{"--id3v2-latin1", "--ignore-tag-errors", "--id3v1-only", "--tn", "300", "in.wav"}, 0, ""},
      {{"--silent", "--id3v2-latin1", "--id3v1-only", "--tn", "300", "in.wav"}, -1, ""},
      {{"--tg", "148", "in.wav"}, -1, "Unknown ID3v1 genre number: '148'.\n"},
      {{"--ignore-tag-errors", "--tg", "148", "in.wav"}, 0, ""},
      {{"--tg", "Nonexistent", "in.wav"}, 0, ""},
      {{"--tv", "bad", "in.wav"}, 0, "Invalid field value: 'bad'. Ignored\n"},
      {{"--quiet", "--tv", "bad", "in.wav"}, 0, ""},
      {{"--tv", "TXXX=desc=text", "in.wav"}, 0, ""},
  };
  for (const track_case& c : cases) {
    // The first token alone would not tell the rows apart, as several start with --id3v2-latin1.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    handle h;
    const zt::parse_outcome o = zt::parse_with(h.p, c.args);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.err, c.err);
  }
}

// The tag flag options reach the tag; the pad size is limited to 0 .. 128000.
TEST(OptionParser, TagFlagOptions) {
  // The encoder is kept across all the parses on purpose: the last check depends on an earlier
  // parse having set a flag that a later one must clear.
  handle h;
  EXPECT_EQ(zt::parse_with(h.p, {"--pad-id3v2-size", "999999", "in.wav"}).result, 0);
  EXPECT_EQ(h.p->state->id3.padding_size, 128000u);
  EXPECT_TRUE(h.p->state->id3.flags & ID3_PAD_V2);
  // A negative size is raised to 0 instead of wrapping round to a huge unsigned number.
  EXPECT_EQ(zt::parse_with(h.p, {"--pad-id3v2-size", "-5", "in.wav"}).result, 0);
  EXPECT_EQ(h.p->state->id3.padding_size, 0u);
  EXPECT_EQ(zt::parse_with(h.p, {"--space-id3v1", "--id3v1-only", "in.wav"}).result, 0);
  // Masking and comparing with both bits demands that both be set; a plain truth test would pass
  // with just one of them.
  EXPECT_EQ(h.p->state->id3.flags & (ID3_SPACE_V1 | ID3_V1_ONLY), ID3_SPACE_V1 | ID3_V1_ONLY);
  EXPECT_EQ(zt::parse_with(h.p, {"--id3v2-only", "in.wav"}).result, 0);
  EXPECT_TRUE(h.p->state->id3.flags & ID3_V2_ONLY);
  // Each parse starts from an empty tag.
  EXPECT_FALSE(h.p->state->id3.flags & ID3_SPACE_V1);
}

// Option names match ignoring case and only when both end together; prefixes need n characters.
TEST(OptionParser, NameMatching) {
  // The pairs cover equality, a text that is longer than the name and one that is shorter, so a
  // comparison that stops at the end of either string fails here.
  EXPECT_TRUE(option_name_equals("ABR", "abr"));
  EXPECT_TRUE(option_name_equals("", ""));
  EXPECT_FALSE(option_name_equals("abr2", "abr"));
  EXPECT_FALSE(option_name_equals("ab", "abr"));
  // Only the first three characters count, so the rest of "ID3tags" is ignored. "id" and the empty
  // string end before the third character and must not match.
  EXPECT_TRUE(option_prefix_equals("ID3tags", "id3", 3));
  EXPECT_FALSE(option_prefix_equals("id", "id3", 3));
  EXPECT_FALSE(option_prefix_equals("", "dev", 3));
}

// derive_output_name: folder, name, known and unknown extensions, the no-overwrite rule, length.
TEST(DeriveOutputName, Cases) {
  struct name_case {
    const char* out_dir;
    const char* in;
    int decode;
    const char* out;
  };
  // A known extension is replaced, anything else is kept and extended. The exception is an input
  // that already has the new extension while no folder is given: take1.mp3 would then name the
  // input itself, so it becomes take1.mp3.mp3. With a folder the name may repeat, as in
  // out/take1.mp3. A dot counts only in the last path part, so dir.v2/take keeps its folder, and a
  // folder that ends in a slash gets no second one.
  const name_case cases[] = {
      {"", "music/take1.wav", 0, "music/take1.mp3"},
      {"", "take1.mp3", 0, "take1.mp3.mp3"},
      {"", "take1.MP3", 0, "take1.MP3.mp3"},
      {"", "take1.xyz", 0, "take1.xyz.mp3"},
      {"", "take1", 0, "take1.mp3"},
      {"out", "/d/a/take1.mp3", 0, "out/take1.mp3"},
      {"out/", "take1.WAV", 0, "out/take1.mp3"},
      {"/", "a/b.flac", 0, "/b.mp3"},
      {"", "/x.wav", 0, "/x.mp3"},
      {"", ".hidden", 0, ".hidden.mp3"},
      {"", "dir.v2/take", 0, "dir.v2/take.mp3"},
      {"", "a.AIFF", 0, "a.mp3"},
      {"", "a.b.m4a", 0, "a.b.mp3"},
      {"", "a.", 0, "a..mp3"},
      {"", "a.mp3", 1, "a.wav"},
      {"", "a.WAV", 1, "a.WAV.wav"},
      {"o", "a.wav", 1, "o/a.wav"},
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.in);
    // Filled beforehand so that a call that returns 0 without writing a name is noticed.
    char out[NAME_BUFFER_SIZE] = "junk";
    EXPECT_EQ(derive_output_name(c.out_dir, c.in, c.decode, out, sizeof out), 0);
    EXPECT_STREQ(out, c.out);
  }
}

// All 21 known extensions are dropped, in any case; a near miss is kept.
TEST(DeriveOutputName, KnownExtensions) {
  const char* known[] = {".WAV", ".RAW", ".MP1", ".MP2", ".MP3", ".MPG", ".MPA", ".CDA", ".OGG", ".AIF", ".AIFF",
                         ".AU",  ".SND", ".FLAC", ".WV", ".OFR", ".TAK", ".MP4", ".M4A", ".PCM", ".W64"};
  for (const char* ext : known) {
    EXPECT_TRUE(is_known_audio_extension(ext)) << ext;
    std::string lower = ext;
    for (char& ch : lower) ch = static_cast<char>(tolower(ch));
    EXPECT_TRUE(is_known_audio_extension(lower.c_str())) << lower;
  }
  // The first is the beginning of known extensions and the second a known one with a letter added:
  // only a match over the full length counts.
  EXPECT_FALSE(is_known_audio_extension(".mp"));
  EXPECT_FALSE(is_known_audio_extension(".wavx"));
  EXPECT_FALSE(is_known_audio_extension(""));
}

// A name that would reach 1024 characters with the new extension is refused with a message.
TEST(DeriveOutputName, TooLong) {
  char out[NAME_BUFFER_SIZE];
  // 1018 characters plus 4 for .mp3 make 1022, the longest result accepted. One more makes 1023,
  // or 1024 bytes with the terminating zero, and is refused.
  const std::string fits(1018, 'a');
  const std::string too_long(1019, 'a');
  zt::captured_output c = zt::capture_std([&] { EXPECT_EQ(derive_output_name("", fits.c_str(), 0, out, sizeof out), 0); });
  EXPECT_EQ(strlen(out), 1022u);
  EXPECT_EQ(c.err, "");
  c = zt::capture_std([&] { EXPECT_EQ(derive_output_name("", too_long.c_str(), 0, out, sizeof out), -1); });
  // The message carries no line break, here and below, so the comparison must not expect one.
  EXPECT_EQ(c.err, "error: output file name too long");
  // The parser ends with -1 on it.
  handle h;
  // Neither part is too long by itself: 1000 for the folder, 1 for the slash, 30 for the name and
  // 4 for .mp3 give 1035, so only the joined name is over the limit.
  const std::string dir(1000, 'd');
  const zt::parse_outcome o = zt::parse_with(h.p, {"--out-dir", dir, std::string(30, 'n') + ".wav"});
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.err, "error: output file name too long");
}

// A positional name longer than the name buffers is refused instead of being cut.
TEST(OptionParser, OverlongFileNameRefused) {
  handle h;
  const std::string name(1100, 'x');
  const zt::parse_outcome o = zt::parse_with(h.p, {name});
  EXPECT_EQ(o.result, -1);
  // The message repeats all 1100 characters, so it must not be built in a buffer of the size that
  // the name has just exceeded.
  EXPECT_EQ(o.err, "zeko: file name too long: " + name + "\n");
}

// --resample values map onto the nine MPEG rates; everything else is refused as automatic.
TEST(ResampleRate, Table) {
  struct rate_case {
    double value;
    int hz;
  };
  // The same rate can be given in kHz or in Hz, as with 22.05 and 22050. The kHz value need not be
  // exact: 8.9 gives 8000 and 44 gives 44100.
  const rate_case cases[] = {{8, 8000},       {8.9, 8000},      {11.025, 11025}, {11025, 11025}, {12, 12000},
                             {16, 16000},     {22.05, 22050},   {22050, 22050},  {24, 24000},    {32, 32000},
                             {44.1, 44100},   {44, 44100},      {44100, 44100},  {48, 48000},    {48000, 48000}};
  for (const rate_case& c : cases) {
    // -1 is neither a rate nor the 0 used for a refusal, so it cannot pass for a real answer.
    int hz = -1;
    const zt::captured_output out = zt::capture_std([&] { hz = resample_rate_from_text(c.value); });
    EXPECT_EQ(hz, c.hz) << c.value;
    EXPECT_EQ(out.err, "");
  }
  struct bad_case {
    double value;
    const char* message;
  };
  // The message shows how the unit was understood: 50 is printed as 50.000 kHz, but 1000 was taken
  // as Hz and appears as 1.000 kHz. The last row must be refused without its size upsetting the
  // conversion; since its printed digits are of no interest, the messages are compared only as
  // prefixes.
  const bad_case bad[] = {{50, "Illegal resample frequency: 50.000 kHz\n"},
                          {1000, "Illegal resample frequency: 1.000 kHz\n"},
                          {96000, "Illegal resample frequency: 96.000 kHz\n"},
                          {-44.1, "Illegal resample frequency: -44.100 kHz\n"},
                          {0, "Illegal resample frequency: 0.000 kHz\n"},
                          {1e300, "Illegal resample frequency: "}};
  for (const bad_case& c : bad) {
    int hz = -1;
    const zt::captured_output out = zt::capture_std([&] { hz = resample_rate_from_text(c.value); });
    EXPECT_EQ(hz, 0) << c.value;
    EXPECT_EQ(out.err.rfind(c.message, 0), 0u) << out.err;
  }
}

// load_album_art: each result code with its message; an accepted image lands in the tag.
TEST(AlbumArt, ResultCodes) {
  zt::temp_dir dir;
  const std::string jpeg = dir.file("cover.jpg");
  // Seven bytes that begin like a JPEG: recognition looks at the leading bytes, so no complete
  // picture is needed. The count returns below as the size stored in the tag.
  zt::write_file(jpeg, std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3});
  const std::string tiny = dir.file("tiny.bin");
  zt::write_file(tiny, std::vector<uint8_t>{1, 2, 3, 4});
  const std::string empty = dir.file("empty.bin");
  zt::write_file(empty, std::vector<uint8_t>{});

  struct art_case {
    std::string file;
    int result;
    std::string message;
  };
  // A directory is reported as not found, like a missing path, and an empty file as an unsupported
  // image, not as a read error.
  const art_case cases[] = {
      {jpeg, ALBUM_ART_OK, ""},
      {dir.file("missing.jpg"), ALBUM_ART_NOT_FOUND, "Could not find: '" + dir.file("missing.jpg") + "'.\n"},
      {dir.path, ALBUM_ART_NOT_FOUND, "Could not find: '" + dir.path + "'.\n"},
      {tiny, ALBUM_ART_UNSUPPORTED, "Unsupported image: '" + tiny + "'.\nSpecify JPEG/PNG/GIF image\n"},
      {empty, ALBUM_ART_UNSUPPORTED, "Unsupported image: '" + empty + "'.\nSpecify JPEG/PNG/GIF image\n"},
  };
  // Copied to a vector because two more rows are added below, one of them only on systems that
  // have the file for it.
  std::vector<art_case> all(std::begin(cases), std::end(cases));
  // A picture too large for a version 2 tag (28-bit size field) is refused before it is read; the
  // file is sparse, so nothing is written to disk.
  const std::string huge = dir.file("huge.jpg");
  zt::write_file(huge, std::vector<uint8_t>{0xFF, 0xD8});
  // 2^28 = 268435456 bytes, one more than the largest number that 28 bits can hold.
  std::filesystem::resize_file(huge, 1u << 28);
  all.push_back({huge, ALBUM_ART_UNSUPPORTED, "Unsupported image: '" + huge + "'.\nSpecify JPEG/PNG/GIF image\n"});
  // A system file that reports more bytes than it holds gives a short read.
  const std::string short_file = "/sys/devices/system/cpu/online";
  // Not every system provides this file; where it is absent, the short-read row is left out and
  // the others still run.
  if (zt::file_exists(short_file)) {
    all.push_back({short_file, ALBUM_ART_READ_ERROR, "Read error: '" + short_file + "'.\n"});
  }
  for (const art_case& c : all) {
    SCOPED_TRACE(c.file);
    handle h;
    int result = -1;
    const zt::captured_output out = zt::capture_std([&] { result = load_album_art(h.p, c.file.c_str()); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(out.err, c.message);
    // A refused picture must leave nothing behind in the tag, so the stored size is either the 7
    // bytes of cover.jpg or 0.
    EXPECT_EQ(h.p->state->id3.album_art.size(), c.result == ALBUM_ART_OK ? 7u : 0u);
  }
  // Through the parser: a refused image stops the parse unless tag errors are ignored.
  handle h;
  EXPECT_EQ(zt::parse_with(h.p, {"--ti", tiny, "in.wav"}).result, -1);
  // The same refused image as in the line before: with tag errors ignored, the parse goes on and
  // finds its input name.
  EXPECT_EQ(zt::parse_with(h.p, {"--ignore-tag-errors", "--ti", tiny, "in.wav"}).result, 0);
  EXPECT_EQ(zt::parse_with(h.p, {"--ti", jpeg, "in.wav"}).result, 0);
  EXPECT_EQ(h.p->state->id3.album_art_type, ALBUM_ART_JPEG);
}

}  // namespace

namespace {

// Through the program: screens end the run with 0, usage errors with 1, each with its text on the
// right stream.
TEST(ProgramCommandLine, ScreensAndUsageErrors) {
  // An empty out_prefix or err_part matches any text, so it leaves that stream unchecked.
  struct program_case {
    std::vector<std::string> args;
    int exit_code;
    std::string out_prefix;   // standard output starts with this
    std::string err_part;     // standard error contains this
  };
  // The address comes before the options, and the parser's results show up as exit codes: the
  // screens end with 0, the usage errors with 1. The error texts start at the colon because the
  // program's name stands before it.
  const program_case cases[] = {
      {{"127.0.0.1", "--version"}, 0, "ZEKO 32bits version 3.99.5 (https://zekocast.invalid/)\n\n", ""},
      {{"127.0.0.1", "--help", "dev"}, 0, "    Note: Almost all", ""},
      {{"127.0.0.1", "--genre-list"}, 0, "", "  0 Blues\n"},
      {{"127.0.0.1", "--bogus", "x.wav"}, 1, "", ": unrecognized option --bogus\n"},
      {{"127.0.0.1", "-b", "128"}, 1, "", "usage: "},
      {{"127.0.0.1", "a.wav", "b.mp3", "c.mp3"}, 1, "", ": excess arg c.mp3\n"},
  };
  for (const program_case& c : cases) {
    std::vector<std::string> argv{zt::program_path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The first argument is the same address in all rows, so the second one names the case.
    SCOPED_TRACE(c.args[1]);
    const zt::run_result r = zt::run(argv);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0u) << r.out.substr(0, 200);
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
}

}  // namespace

namespace {

// The tag options given on the command line come out of the program as an ID3 tag that an
// independent reader (mutagen) reads back: text outside Latin-1, track with total, genre by name,
// a user frame and a picture.
TEST(ProgramCommandLine, TagOptionsReadBackByMutagen) {
  if (!zt::file_exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  zt::temp_dir dir;
  // 4410 samples at 44100 Hz are a tenth of a second: only the tag matters, so the audio is kept
  // short.
  zt::write_file(dir.file("in.wav"), zt::make_wav16(zt::sine16(4410, 2, 44100, 440.0, 8000.0), 2, 44100));
  // 22 bytes, a JFIF header and an end marker without image data. The reader's last line,
  // "image/jpeg 22", checks that type and that length.
  const std::vector<uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0xFF, 0xD9};
  zt::write_file(dir.file("cover.jpg"), jpeg);
  // The title has characters outside Latin-1, which forces the tag to store it in a Unicode
  // encoding, and "rockroll" has to be matched to the full genre name, Rock & Roll.
  const zt::run_result r = zt::run({zt::program_path(), "127.0.0.1:5004", "--tt", "Tītle ☃", "--ta", "Artist",
                                    "--tl", "Album", "--ty", "2001", "--tn", "3/12", "--tg", "rockroll", "--tv",
                                    "TXXX=mood=calm", "--ti", dir.file("cover.jpg"), dir.file("in.wav"),
                                    dir.file("out.mp3")});
  // Stops here if there is no output, so that the Python reader is not blamed for an encoder
  // failure.
  ASSERT_TRUE(zt::file_exists(dir.file("out.mp3"))) << r.err;
  // Prints one field per line in the order of the expected text at the end of the test, so the two
  // must be changed together.
  const std::string script =
      "import sys, mutagen.id3 as m\n"
      "t = m.ID3(sys.argv[1])\n"
      "print(t['TIT2'].text[0]); print(t['TPE1'].text[0]); print(t['TALB'].text[0])\n"
      "print(t['TRCK'].text[0]); print(t['TCON'].text[0]); print(t['TXXX:mood'].text[0])\n"
      "p = t.getall('APIC')[0]; print(p.mime, len(p.data))\n";
  zt::write_file(dir.file("read.py"), script);
  const zt::run_result py = zt::run({"/usr/bin/python3", dir.file("read.py"), dir.file("out.mp3")});
  // Has to come before the exit code is checked, because Python also ends with an error when the
  // module cannot be imported.
  if (py.err.find("No module named 'mutagen'") != std::string::npos) GTEST_SKIP() << "no mutagen";
  EXPECT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(py.out, "Tītle ☃\nArtist\nAlbum\n3/12\nRock & Roll\ncalm\nimage/jpeg 22\n");
}

}  // namespace

namespace {

// When the picture's bytes cannot be allocated, load_album_art gives result 2 with its message.
// The child process runs with an address-space limit below the picture's size.
TEST(AlbumArtDeathTest, NoMemoryForThePicture) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs an unlimited address space";
#else
  // In this style the child starts the test program afresh instead of continuing from a fork, so
  // the lines up to EXPECT_EXIT run again there and create the child's own file.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zt::temp_dir dir;
  const std::string big = dir.file("big.jpg");
  zt::write_file(big, std::vector<uint8_t>{0xFF, 0xD8});
  // 200 MiB is 209715200 bytes, below the 28-bit limit of 268435455. The picture therefore passes
  // the size check and gets as far as the allocation; a larger file would end as unsupported
  // instead.
  std::filesystem::resize_file(big, 200u << 20);  // sparse: nothing is written to disk
  // Runs only in the child process, so neither the memory limit nor the exit reaches the other
  // tests.
  const auto load_with_little_memory = [&] {
    handle h;
    // The first field of statm is the size of the process's address space in pages. If it cannot
    // be read, 0 remains and the limit is 64 MiB alone.
    long pages = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
      if (fscanf(f, "%ld", &pages) != 1) pages = 0;
      fclose(f);
    }
    // The limit is what the process uses now plus 64 MiB: enough for the small allocations around
    // the call, too little for the 200 MiB picture. With 10000 pages of 4096 bytes it comes to
    // 40960000 + 67108864 = 108068864 bytes.
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (64u << 20);
    rlimit rl;
    rl.rlim_cur = limit;
    rl.rlim_max = limit;
    setrlimit(RLIMIT_AS, &rl);
    // Passes the result code on as the exit status, which is all the parent can see of it. _exit
    // skips destructors and exit handlers, which might need memory that is no longer available.
    _exit(load_album_art(h.p, big.c_str()));
  };
  // Both have to hold: the exit status equals the result code, and the child's error output
  // contains the message, given here as a regular expression.
  EXPECT_EXIT(load_with_little_memory(), testing::ExitedWithCode(ALBUM_ART_NO_MEMORY),
              "Insufficient memory for reading the albumart.\n");
#endif
}

}  // namespace
