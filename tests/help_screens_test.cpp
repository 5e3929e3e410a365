// The help screens and the --preset argument: exact texts where they are fixed, completeness of the
// long help, the pauses, and every preset case with its message.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "encoder/encoder_params.h"
#include "frontend/help_screens.h"
#include "util/cli_util.h"

namespace {

// Owns one encoder handle for the scope of a test. A failed ASSERT returns from the test body
// early, and the destructor still closes the handle then. Keep it a local that isn't copied, since
// a copy would close the same pointer a second time.
struct handle {
  encoder_params* p = encoder_create();
  ~handle() { encoder_close(p); }
};

// The one-line form with its trailing empty line. Several expected texts below start with it, so a
// change to the version text is made here once.
const char VERSION_LINE[] = "ZEKO 32bits version 3.99.5 (https://zekocast.invalid/)\n\n";

// The table of valid bitrates, character for character.
TEST(HelpScreens, BitrateTable) {
  const std::string expected =
      "\nMPEG-1   layer III sample frequencies (kHz):  32  48  44.1\n"
      "bitrates (kbps): 32 40 48 56 64 80 96 112 128 160 192 224 256 320\n"
      "\nMPEG-2   layer III sample frequencies (kHz):  16  24  22.05\n"
      "bitrates (kbps):  8 16 24 32 40 48 56 64 80 96 112 128 144 160\n"
      "\nMPEG-2.5 layer III sample frequencies (kHz):   8  12  11.025\n"
      "bitrates (kbps):  8 16 24 32 40 48 56 64\n"
      "\n";
  // The function takes nothing but the stream, so it can be passed as it stands; printers with
  // more arguments are wrapped in a lambda that supplies them.
  EXPECT_EQ(zt::capture_stream(print_bitrate_table), expected);
}

// The version line stays on one line up to 80 columns and otherwise right-aligns the address.
TEST(HelpScreens, VersionLine) {
  EXPECT_EQ(zt::capture_stream(print_version_line), VERSION_LINE);
  // An empty first string drops its separating space as well, leaving one space between the name
  // and "version".
  EXPECT_EQ(zt::capture_stream([](FILE* f) { print_version_line_with(f, "", "1.0", "u"); }),
            "ZEKO version 1.0 (u)\n\n");
  // 16 + 6 + 6 + 52 = 80 columns still fit one line.
  const std::string u52(52, 'u');
  // 52 characters is the longest address that stays on the first line with these two strings; the
  // 53-character case below is the first to wrap.
  EXPECT_EQ(zt::capture_stream([&](FILE* f) { print_version_line_with(f, "32bits", "3.99.5", u52.c_str()); }),
            "ZEKO 32bits version 3.99.5 (" + u52 + ")\n\n");
  // One more character moves the address to a second line ending at column 80.
  const std::string u53(53, 'u');
  const std::string two = zt::capture_stream(
      [&](FILE* f) { print_version_line_with(f, "32bits", "3.99.5", u53.c_str()); });
  // The padding is 78 minus the address length because the two parentheses take the other two
  // columns: 25 spaces + 1 + 53 + 1 = 80.
  EXPECT_EQ(two, "ZEKO 32bits version 3.99.5\n" + std::string(78 - 53, ' ') + "(" + u53 + ")\n\n");
  const std::string second_line = two.substr(two.find('\n') + 1);
  // The index of the newline equals the length of the line before it, so 80 here means exactly 80
  // characters.
  EXPECT_EQ(second_line.find('\n'), 80u);
  // The same 53 characters that wrapped above fit again once the first string is empty, so the
  // choice depends on the whole line and not on the address alone.
  EXPECT_EQ(zt::capture_stream([&](FILE* f) { print_version_line_with(f, "", "3.99.5", u53.c_str()); }),
            "ZEKO version 3.99.5 (" + u53 + ")\n\n");
  const std::string u70(70, 'u');
  // With 70 characters even the shorter line is too long, and the padding shrinks to 78 - 70 = 8
  // spaces.
  EXPECT_EQ(zt::capture_stream([&](FILE* f) { print_version_line_with(f, "", "3.99.5", u70.c_str()); }),
            "ZEKO version 3.99.5\n" + std::string(8, ' ') + "(" + u70 + ")\n\n");
  // An address too wide for any line stays on the first one.
  const std::string u79(79, 'u');
  // 79 characters and two parentheses make 81, so right-aligning to column 80 would need a
  // negative padding. The one-line form is used instead, although it runs past 80 columns.
  EXPECT_EQ(zt::capture_stream([&](FILE* f) { print_version_line_with(f, "b", "v", u79.c_str()); }),
            "ZEKO b version v (" + u79 + ")\n\n");
}

// The short usage screen, exactly.
TEST(HelpScreens, ShortUsage) {
  const std::string expected = std::string(VERSION_LINE) +
                               "usage: zeko [options] <infile> [outfile]\n\n"
                               "    <infile> and/or <outfile> can be \"-\", which means stdin/stdout.\n\n"
                               "Try:\n"
                               "     \"zeko --help\"           for general usage information\n"
                               " or:\n"
                               "     \"zeko --preset help\"    for information on suggested predefined settings\n"
                               " or:\n"
                               "     \"zeko --longhelp\"\n"
                               "  or \"zeko -?\"              for a complete options list\n\n";
  EXPECT_EQ(zt::capture_stream([](FILE* f) { print_short_usage(f, "zeko"); }), expected);
}

// The help screen shows the usage, the recommendation and the handle's current VBR quality.
TEST(HelpScreens, HelpShowsCurrentVbrQuality) {
  handle h;
  std::string text = zt::capture_stream([&](FILE* f) { print_help(h.p, f, "zeko"); });
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with
  // this text". The same idiom is used for the other screens' openings.
  EXPECT_EQ(text.rfind(std::string(VERSION_LINE) + "usage: zeko [options] <infile> [outfile]\n\n"
                                                   "    <infile> and/or <outfile> can be \"-\", which means "
                                                   "stdin/stdout.\n\nRECOMMENDED:\n    zeko -V2 input.wav "
                                                   "output.mp3\n\nOPTIONS:\n",
                       0),
            0u);
  // The 4 is what a newly created handle holds, as nothing has set the quality yet.
  EXPECT_NE(text.find("default n=4\n"), std::string::npos);
  for (const char* item : {"    -b ", "    -h ", "    -f ", "    -V n ", "--preset type", "--priority type",
                           "--help id3", "--longhelp", "--license"}) {
    EXPECT_NE(text.find(item), std::string::npos) << item;
  }
  // Printing again after the change shows that the number is read from the handle at each call and
  // isn't fixed text.
  set_vbr_quality(h.p, 7);
  text = zt::capture_stream([&](FILE* f) { print_help(h.p, f, "zeko"); });
  EXPECT_NE(text.find("default n=7\n"), std::string::npos);
}

// Every option the parser accepts appears in the long help, in its sections and in order.
TEST(HelpScreens, LongHelpIsComplete) {
  handle h;
  // The last argument is the pause flag; 0 keeps the call from waiting on standard input.
  const std::string text = zt::capture_stream([&](FILE* f) { print_long_help(h.p, f, "zeko", 0); });
  const char* long_options[] = {
      "resample", "vbr-old", "vbr-new", "vbr-mtrh", "cbr", "abr", "kelvo", "bitwidth", "signed", "unsigned",
      "little-endian", "big-endian", "mp1input", "mp2input", "mp3input", "ogginput", "decode", "flush",
      "decode-mp3delay", "nores", "strictly-enforce-ISO", "buffer-constraint", "scale", "scale-l", "scale-r",
      "noasm", "freeformat", "replaygain-fast", "replaygain-accurate", "noreplaygain", "clipdetect", "nohist",
      "priority", "id3v2-utf16", "id3v2-latin1", "tt", "ta", "tl", "ty", "tc", "tn", "tg", "tv", "ti",
      "ignore-tag-errors", "add-id3v2", "id3v1-only", "id3v2-only", "space-id3v1", "pad-id3v2",
      "pad-id3v2-size", "genre-list", "lowpass", "lowpass-width", "highpass", "highpass-width", "comp", "quiet",
      "silent", "brief", "verbose", "version", "license", "help", "usage", "longhelp", "?", "preset",
      "alt-preset", "disptime", "nogaptags", "nogapout", "out-dir", "nogap", "swap-channel",
      "athaa-sensitivity"};
  for (const char* name : long_options) {
    // The trailing space makes the match exact: "--scale-l" can't stand in for a missing
    // "--scale", nor "--lowpass-width" for "--lowpass". An option must therefore be followed by a
    // space in the help text, even where it takes no argument.
    EXPECT_NE(text.find(std::string("--") + name + " "), std::string::npos) << name;
  }
  // The std::string matters: looping over the bare literal would also visit its terminating null
  // character and search for an option that doesn't exist. Letters are case-sensitive, so -b and
  // -B each need an entry of their own, indented by four spaces.
  for (char letter : std::string("?BFSTVXYZabcdefhkmopqrstvx")) {
    EXPECT_NE(text.find(std::string("    -") + letter + " "), std::string::npos) << letter;
  }
  const char* sections[] = {"OPTIONS:\n  Input options:\n",
                            "  Input options for RAW PCM:\n",
                            "  Operational options:\n",
                            "  Verbosity:\n",
                            "  Noise shaping & psycho acoustic algorithms:\n",
                            "  CBR (constant bitrate, the default) options:\n",
                            "  ABR options:\n",
                            "  VBR options:\n",
                            "  MP3 header/stream options:\n",
                            "  Filter options:\n",
                            "  ID3 tag options:\n",
                            "    Note: A version 2 tag will NOT be added unless one of the input fields\n",
                            "MS-Windows-specific options:\n",
                            "Misc:\n",
                            "\nMPEG-1   layer III sample frequencies (kHz):"};
  size_t at = 0;
  for (const char* section : sections) {
    // Each search starts where the previous heading was found, so a heading that is present but
    // out of order fails just like a missing one.
    const size_t found = text.find(section, at);
    ASSERT_NE(found, std::string::npos) << section;
    at = found;
  }
  EXPECT_EQ(text.rfind(std::string(VERSION_LINE) + "usage: zeko [options]", 0), 0u);
  EXPECT_NE(text.find("RECOMMENDED:\n    zeko -V2 input.wav output.mp3\n"), std::string::npos);
  EXPECT_NE(text.find("default n=4\n"), std::string::npos);
  // No line is wider than the 80-column console.
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    // The length leaves out the newline, and a last line without one is measured to the end of the
    // text. On failure the message shows up to 90 characters of the offending line.
    EXPECT_LE((end == std::string::npos ? text.size() : end) - start, 79u) << text.substr(start, 90);
    // Needed for a text that doesn't end in a newline: npos + 1 wraps to 0, and the loop would
    // start over from the top without end.
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// The pauses fall before five headings: without the flag an extra empty line separates the pieces;
// with it, one character of standard input is read at each of them.
TEST(HelpScreens, LongHelpPauses) {
  handle h;
  const char* pause_before[] = {"  Operational options:\n", "  Verbosity:\n",
                                "  CBR (constant bitrate, the default) options:\n",
                                "  MP3 header/stream options:\n", "  ID3 tag options:\n"};
  const std::string plain = zt::capture_stream([&](FILE* f) { print_long_help(h.p, f, "zeko", 0); });
  for (const char* heading : pause_before) {
    EXPECT_NE(plain.find(std::string("\n\n\n") + heading), std::string::npos) << heading;
  }
  // The counter-example: this heading has no pause before it, so it must not get the extra empty
  // line.
  EXPECT_EQ(plain.find("\n\n\n  Filter options:"), std::string::npos);

  // Feed seven characters on standard input; five pauses must take exactly five of them.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // All seven bytes are written before anything reads them, which works because so few fit in the
  // pipe's buffer.
  ASSERT_EQ(write(pipe_fds[1], "12345xy", 7), 7);
  // With the only write end closed, a reader gets end of file after the seven bytes. Left open,
  // the draining loop below would block for ever.
  close(pipe_fds[1]);
  // Keeps the real standard input so that it can be put back for the tests that run later in this
  // process.
  const int saved_stdin = dup(0);
  dup2(pipe_fds[0], 0);
  close(pipe_fds[0]);
  // An end-of-file mark left on stdin by an earlier read could make getchar fail without looking
  // at the new descriptor.
  clearerr(stdin);
  const std::string paused = zt::capture_stream([&](FILE* f) { print_long_help(h.p, f, "zeko", 1); });
  // Tells how many characters the pauses took: five leave 'x' next, four would leave '5' and six
  // would leave 'y'.
  const int next = getchar();
  // Empties the pipe and stdio's own buffer, which may already hold all the remaining characters.
  // Otherwise they would turn up as input after descriptor 0 is switched back.
  while (getchar() != EOF) {
  }
  dup2(saved_stdin, 0);
  close(saved_stdin);
  // The draining loop ended on end of file, and that mark would outlast the switch back to the
  // saved descriptor.
  clearerr(stdin);
  EXPECT_EQ(next, 'x');
  for (const char* heading : pause_before) {
    EXPECT_NE(paused.find(std::string("\n\n") + heading), std::string::npos) << heading;
    EXPECT_EQ(paused.find(std::string("\n\n\n") + heading), std::string::npos) << heading;
  }
  // Each of the five pauses replaces one newline of the plain output, so the paused text is
  // exactly five characters shorter and otherwise has the same length.
  EXPECT_EQ(paused.size() + 5, plain.size());
}

// The ID3 help lists every tag option and ends with the note on version 2 tags.
TEST(HelpScreens, Id3Help) {
  const std::string text = zt::capture_stream(print_id3_help);
  EXPECT_EQ(text.rfind("  ID3 tag options:\n", 0), 0u);
  for (const char* option : {"--tt ", "--ta ", "--tl ", "--ty ", "--tc ", "--tn ", "--tg ", "--ti ", "--tv ",
                             "--add-id3v2 ", "--id3v1-only ", "--id3v2-only ", "--id3v2-utf16 ", "--id3v2-latin1 ",
                             "--space-id3v1 ", "--pad-id3v2 ", "--pad-id3v2-size ", "--genre-list ",
                             "--ignore-tag-errors "}) {
    // The space that ends each entry tells "--pad-id3v2 " from "--pad-id3v2-size ".
    EXPECT_NE(text.find(option), std::string::npos) << option;
  }
  EXPECT_NE(text.find("    Note: A version 2 tag will NOT be added unless one of the input fields\n"),
            std::string::npos);
}

// The developer help opens with its note and has its three sections.
TEST(HelpScreens, DevHelp) {
  const std::string text = zt::capture_stream(print_dev_help);
  EXPECT_EQ(text.rfind("    Note: Almost all of the following switches aren't available in this build!\n\n", 0), 0u);
  size_t at = 0;
  for (const char* section : {"  ATH related:\n", "  PSY related:\n", "  Noise Shaping related:\n"}) {
    at = text.find(section, at);
    // Has to be an ASSERT: it leaves the test before npos can be used as the starting point of the
    // next search.
    ASSERT_NE(at, std::string::npos) << section;
  }
  for (const char* option : {"--athaa-sensitivity", "-Z [n]", "-X n[,m]"}) {
    EXPECT_NE(text.find(option), std::string::npos) << option;
  }
}

// The preset help opens with its fixed line and ends with the alias table.
TEST(HelpScreens, PresetHelp) {
  const std::string text = zt::capture_stream(print_preset_help);
  EXPECT_EQ(text.rfind("\nThe --preset switches are aliases over ZEKO settings.\n\n\n", 0), 0u);
  const std::string table =
      "A few aliases are also available for ABR mode:\n"
      "phone => 16kbps/mono        phon+/lw/mw-eu/sw => 24kbps/mono\n"
      "mw-us => 40kbps/mono        voice => 56kbps/mono\n"
      "fm/radio/tape => 112kbps    hifi => 160kbps\n"
      "cd => 192kbps               studio => 256kbps\n";
  // Guards the subtraction below, which is unsigned: a text shorter than the table would wrap to a
  // huge position and make substr throw.
  ASSERT_GE(text.size(), table.size());
  EXPECT_EQ(text.substr(text.size() - table.size()), table);
  for (const char* word : {"medium", "standard", "extreme", "insane", "cbr", "80, 96, 112, 128, 160,", "192, 224, 256, 320"}) {
    EXPECT_NE(text.find(word), std::string::npos) << word;
  }
}

// Expected on standard error for a name that isn't known and for a modifier that doesn't go with
// the preset, such as fast with "128" or "insane".
std::string invalid_profile_message() {
  return std::string(VERSION_LINE) +
         "Error: You did not enter a valid profile and/or options with --preset\n\n"
         "Available profiles are:\n\n"
         "                 medium\n"
         "                 standard\n"
         "                 extreme\n"
         "                 insane\n"
         "          <cbr> (ABR Mode) - The ABR Mode is implied. To use it,\n"
         "                             simply specify a bitrate. For example:\n"
         "                             \"--preset 185\" activates this\n"
         "                             preset and uses 185 as an average kbps.\n\n"
         "    Some examples:\n\n"
         " or \"zeko --preset standard <input file> <output file>\"\n"
         " or \"zeko --preset cbr 192 <input file> <output file>\"\n"
         " or \"zeko --preset 172 <input file> <output file>\"\n"
         " or \"zeko --preset extreme <input file> <output file>\"\n\n"
         "For further information try: \"zeko --preset help\"\n";
}

// Expected for an argument that is a number but outside the accepted limits, such as 7 or 321;
// "abc" gets the profile message instead.
std::string out_of_range_message() {
  return std::string(VERSION_LINE) +
         "Error: The bitrate specified is out of the valid range for this preset\n\n"
         "When using this mode you must enter a value between \"32\" and \"320\"\n\n"
         "For further information try: \"zeko --preset help\"\n";
}

// apply_preset_option: profiles, bitrates, aliases and modifiers, with their results and messages.
TEST(ApplyPreset, Cases) {
  // One call and what it should leave behind. The -1 markers apply to the four settings only;
  // result and err are compared in every row, and there -1 is a real return value.
  struct preset_case {
    const char* name;
    int fast, cbr;
    int result;
    int vbr_quality;    // -1: not checked
    int bitrate_mode;   // -1: not checked
    // 0 is a checked value here, so the failing rows also prove that a refused preset leaves no
    // code behind.
    int preset_code;    // -1: not checked
    int channel_mode;   // -1: not checked
    std::string err;
  };
  // The rows pair up around the edges: 8 and 320 pass while 7 and 321 fail, and "phone" passes
  // while "Phone" fails because names are case-sensitive. The cbr modifier turns "192" and the
  // alias "radio" (112) into constant bitrate, but "medium" stays variable with it. "insane" is
  // constant bitrate at 320 without any modifier.
  const preset_case cases[] = {
      {"standard", 0, 0, 0, 2, RATE_VBR_MTRH, 0, MODE_NOT_SET, ""},
      {"standard", 1, 0, 0, 2, RATE_VBR_MTRH, 0, -1, ""},
      {"medium", 0, 1, 0, 4, RATE_VBR_MTRH, 0, -1, ""},
      {"extreme", 0, 0, 0, 0, RATE_VBR_MTRH, 0, -1, ""},
      {"insane", 0, 0, 0, -1, RATE_CBR, 320, -1, ""},
      {"192", 0, 1, 0, -1, RATE_CBR, 192, MODE_NOT_SET, ""},
      {"185", 0, 0, 0, -1, -1, 185, -1, ""},
      {"8", 0, 0, 0, -1, -1, 8, -1, ""},
      {"320", 0, 0, 0, -1, -1, 320, -1, ""},
      {"phone", 0, 0, 0, -1, -1, 16, MODE_MONO, ""},
      {"sw", 0, 0, 0, -1, -1, 24, MODE_MONO, ""},
      {"mw-us", 0, 0, 0, -1, -1, 40, MODE_MONO, ""},
      {"voice", 0, 0, 0, -1, -1, 56, MODE_MONO, ""},
      {"radio", 0, 1, 0, -1, RATE_CBR, 112, MODE_NOT_SET, ""},
      {"hifi", 0, 0, 0, -1, -1, 160, MODE_NOT_SET, ""},
      {"cd", 0, 0, 0, -1, -1, 192, -1, ""},
      {"studio", 0, 0, 0, -1, -1, 256, -1, ""},
      {"Phone", 0, 0, -1, -1, -1, 0, -1, invalid_profile_message()},
      {"7", 0, 0, -1, -1, -1, 0, -1, out_of_range_message()},
      {"321", 0, 0, -1, -1, -1, 0, -1, out_of_range_message()},
      {"abc", 0, 0, -1, -1, -1, 0, -1, invalid_profile_message()},
      {"128", 1, 0, -1, -1, -1, 0, -1, invalid_profile_message()},
      {"insane", 1, 0, -1, -1, -1, 0, -1, invalid_profile_message()},
      {"help", 0, 1, -1, -1, -1, 0, -1, invalid_profile_message()},
      {"", 0, 0, -1, -1, -1, 0, -1, invalid_profile_message()},
  };
  for (const preset_case& c : cases) {
    // All rows share the same EXPECT lines, so this label is what names the failing row, for
    // example "128 fast".
    SCOPED_TRACE(std::string(c.name) + (c.fast ? " fast" : "") + (c.cbr ? " cbr" : ""));
    // A new handle for each row, so that settings left by one preset can't satisfy the checks of
    // the next.
    handle h;
    int result = 0;
    const zt::captured_output out =
        zt::capture_std([&] { result = apply_preset_option(c.name, h.p, c.fast, c.cbr, "zeko"); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(out.err, c.err);
    EXPECT_EQ(out.out, "");
    if (c.vbr_quality >= 0) {
      EXPECT_EQ(h.p->vbr_quality, c.vbr_quality);
    }
    if (c.bitrate_mode >= 0) {
      EXPECT_EQ(h.p->bitrate_mode, c.bitrate_mode);
    }
    if (c.preset_code >= 0) {
      EXPECT_EQ(h.p->preset_code, c.preset_code);
    }
    if (c.channel_mode >= 0) {
      EXPECT_EQ(h.p->channel_mode, c.channel_mode);
    }
  }
}

// "--preset help" prints the version line and the preset help on standard output.
TEST(ApplyPreset, HelpGoesToStandardOutput) {
  handle h;
  int result = 0;
  const zt::captured_output out = zt::capture_std([&] { result = apply_preset_option("help", h.p, 0, 0, "zeko"); });
  // Help returns -1 just as a refused preset does; what sets it apart is the empty error stream
  // and the text on standard output.
  EXPECT_EQ(result, -1);
  EXPECT_EQ(out.err, "");
  // The expected text comes from the printer itself, so this checks only the order and the
  // destination. The wording is covered by the PresetHelp test.
  EXPECT_EQ(out.out, VERSION_LINE + zt::capture_stream(print_preset_help));
}

}  // namespace
