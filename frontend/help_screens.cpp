// Help, usage and version screens, the table of valid bitrates, and the --preset argument.
#include "frontend/help_screens.h"

#include <cstdlib>
#include <cstring>

#include "encoder/encoder_params.h"
#include "encoder/report.h"

namespace {

// Widest line the version screen uses before it moves the web address to a line of its own.
constexpr size_t SCREEN_COLUMNS = 80;

// Between two pieces of the long help: either wait for the reader (flush, then one character from
// standard input) or print an extra empty line so the pieces stay apart.
void wait_between_pieces(FILE* stream, int pause) {
  // The flush comes first because the text could otherwise sit in the buffer while the program
  // already waits for a key. The character read is thrown away, so an end of input simply lets the
  // next piece follow. Extra characters typed before Enter stay in standard input and release the
  // following pauses at once.
  if (pause) {
    fflush(stream);
    (void)getchar();
  } else {
    // Stands in for the line break that the terminal echoes when the reader presses Enter, so both
    // ways of running look alike.
    fputc('\n', stream);
  }
  fputc('\n', stream);
}

// Shared by print_help and print_long_help. print_short_usage carries the same two paragraphs
// inside its own format string, so a change of wording here has to be repeated there.
void print_usage_lines(FILE* stream, const char* program_name) {
  fprintf(stream,
          "usage: %s [options] <infile> [outfile]\n\n"
          "    <infile> and/or <outfile> can be \"-\", which means stdin/stdout.\n\n",
          program_name);
}

// Ends with an empty line, which lets print_help and print_long_help put their \"OPTIONS:\"
// heading directly after it.
void print_recommended(FILE* stream) {
  fputs("RECOMMENDED:\n"
        "    zeko -V2 input.wav output.mp3\n\n",
        stream);
}

// The ID3 option lines shared by the ID3 help and the long help.
void print_id3_option_lines(FILE* stream) {
  // One string made of adjacent literals, written by fputs, so nothing in it is treated as a
  // format. Each literal needs its own \\n, or two option lines would run together. The final
  // empty line separates the list from the note that both callers print next.
  fputs("    --tt <title>    title of the piece (a version 1 tag keeps 30 characters)\n"
        "    --ta <artist>   artist (a version 1 tag keeps 30 characters)\n"
        "    --tl <album>    album (a version 1 tag keeps 30 characters)\n"
        "    --ty <year>     year of release, 1 to 9999\n"
        "    --tc <comment>  comment (a version 1 tag keeps 30 characters, 28 when a\n"
        "                    track number is given)\n"
        "    --tn <track[/total]>  track number, optionally with the number of tracks;\n"
        "                    a version 1 tag holds tracks 1 to 255 and no total\n"
        "    --tg <genre>    genre, by name or by number (see --genre-list); a name\n"
        "                    not in the list is stored as text with genre Other\n"
        "    --ti <file>     picture for the version 2 tag (JPEG, PNG or GIF file)\n"
        "    --tv <id=value> any version 2 text or URL frame, e.g. TPE2=Band; TXXX,\n"
        "                    WXXX and COMM take id=description=text\n"
        "    --add-id3v2     always write a version 2 tag\n"
        "    --id3v1-only    write only the version 1 tag\n"
        "    --id3v2-only    write only the version 2 tag\n"
        "    --id3v2-utf16   store the text of the tag options that follow in UTF-16\n"
        "                    (the default)\n"
        "    --id3v2-ucs2    same as --id3v2-utf16\n"
        "    --id3v2-latin1  store the text of the tag options that follow in Latin-1\n"
        "    --space-id3v1   fill unused version 1 bytes with spaces, not zero bytes\n"
        "    --pad-id3v2     same as --pad-id3v2-size 128\n"
        "    --pad-id3v2-size <n>  write a version 2 tag with n bytes of padding\n"
        "                    (0 to 128000)\n"
        "    --genre-list    list the genre names and numbers, sorted by name\n"
        "    --ignore-tag-errors  go on after a bad value in the tag options after it\n\n",
        stream);
}

// Printed after the option lines, since it refers to switches that they introduce. The lengths it
// names match the list: a title of 30 characters fits a version 1 tag, one of 31 does not.
void print_id3_note(FILE* stream) {
  fputs("    Note: A version 2 tag will NOT be added unless one of the input fields\n"
        "    does not fit a version 1 tag (more than 30 characters, a track total, a\n"
        "    genre name outside the list, a user frame or a picture), or --add-id3v2\n"
        "    or --id3v2-only is given. Text given in the default UTF-16 mode always\n"
        "    goes into a version 2 tag as well.\n\n",
        stream);
}

// Preset aliases: exact names that stand for an average bitrate, some of them forcing mono.
struct preset_alias {
  // Compared with strcmp, so upper and lower case matter and no abbreviation is accepted.
  const char* name;
  // Kept as text because apply_preset_option puts it in place of the name the user typed and then
  // parses it like a typed number.
  const char* bitrate;
  // When false, the channel mode is not touched by the alias; it does not ask for stereo.
  bool mono;
};
// Each bitrate still passes the range check in apply_preset_option, so a new entry has to lie
// between PRESET_MIN_KBPS and PRESET_MAX_KBPS. The list of aliases in print_preset_help is written
// by hand and has to be changed together with this table.
constexpr preset_alias PRESET_ALIASES[] = {
    {"phone", "16", true},   {"phon+", "24", true},  {"lw", "24", true},      {"mw-eu", "24", true},
    {"sw", "24", true},      {"mw-us", "40", true},  {"voice", "56", true},   {"fm", "112", false},
    {"radio", "112", false}, {"tape", "112", false}, {"hifi", "160", false},  {"cd", "192", false},
    {"studio", "256", false},
};

// VBR profiles: name and the VBR quality it selects.
struct vbr_profile {
  const char* name;
  // Goes to set_vbr_quality unchanged; a smaller number means better quality and larger files, so
  // \"extreme\" has 0.
  int quality;
};
// These names are also spelled out in print_invalid_profile, print_help, print_long_help and
// print_preset_help, none of which read this table. A profile added only here would work but
// appear on no screen.
constexpr vbr_profile VBR_PROFILES[] = {
    {"medium", 4},
    {"standard", 2},
    {"extreme", 0},
};

// Preset code of the CBR 320 kbps profile "insane".
constexpr int PRESET_INSANE = 1003;
// Average-bitrate presets accept these kbps values.
constexpr int PRESET_MIN_KBPS = 8;
// Both limits are inclusive: 320 is accepted and 321 is refused.
constexpr int PRESET_MAX_KBPS = 320;

// Used when the argument is neither a known name nor a positive number, and when \"fast\" is
// combined with something that doesn't take it. It writes to stderr, which keeps the message out
// of an encoded stream sent to standard output.
void print_invalid_profile(const char* program_name) {
  print_version_line(stderr);
  fputs("Error: You did not enter a valid profile and/or options with --preset\n\n"
        "Available profiles are:\n\n"
        "                 medium\n"
        "                 standard\n"
        "                 extreme\n"
        "                 insane\n"
        "          <cbr> (ABR Mode) - The ABR Mode is implied. To use it,\n"
        "                             simply specify a bitrate. For example:\n"
        "                             \"--preset 185\" activates this\n"
        "                             preset and uses 185 as an average kbps.\n\n",
        stderr);
  // The format has five %s places, all filled with the program name. Adding or removing an example
  // means changing the argument list as well, since a mismatch is undefined behaviour.
  fprintf(stderr,
          "    Some examples:\n\n"
          " or \"%s --preset standard <input file> <output file>\"\n"
          " or \"%s --preset cbr 192 <input file> <output file>\"\n"
          " or \"%s --preset 172 <input file> <output file>\"\n"
          " or \"%s --preset extreme <input file> <output file>\"\n\n"
          "For further information try: \"%s --preset help\"\n",
          program_name, program_name, program_name, program_name, program_name);
}

void print_preset_out_of_range(const char* program_name) {
  print_version_line(stderr);
  fprintf(stderr,
          "Error: The bitrate specified is out of the valid range for this preset\n\n"
          "When using this mode you must enter a value between \"32\" and \"320\"\n\n"
          "For further information try: \"%s --preset help\"\n",
          program_name);
}

}  // namespace

// Fetches the three strings and leaves the choice of layout to print_version_line_with. Most
// screens here begin with this call, so they share the same heading and the empty line after it.
void print_version_line(FILE* stream) {
  print_version_line_with(stream, get_build_word(), get_version(), get_web_address());
}

// Chooses between one line and two from the lengths of its arguments alone. All three strings must
// be non-null, because strlen reads them at once; b may be empty, and the word and its space are
// then left out.
void print_version_line_with(FILE* stream, const char* b, const char* v, const char* u) {
  const size_t lb = strlen(b), lv = strlen(v), lu = strlen(u);
  // Lengths b = 6, v = 5 and u = 25 give 52, so everything goes on one line. With u = 60 the sum
  // is 87 and the address moves to a second line. The second test catches an address that would
  // not fit even alone: from 79 characters on, moving it gains nothing, and the width computed
  // below would wrap around as an unsigned value.
  if (lv + lu + lb + 16 <= SCREEN_COLUMNS || lu + 2 > SCREEN_COLUMNS) {
    // A separate format for an empty b avoids two spaces in a row before \"version\".
    if (lb > 0) {
      fprintf(stream, "ZEKO %s version %s (%s)\n\n", b, v, u);
    } else {
      fprintf(stream, "ZEKO version %s (%s)\n\n", v, u);
    }
  } else {
    // Number of spaces that push the address to the right edge. For u = 60 it is 80 - 2 - 60 = 18,
    // and 18 spaces plus 62 characters with the brackets fill the 80 columns. The test above keeps
    // it at 0 or more. The cast is needed because the * in %*s takes an int, and a size_t there
    // would be undefined behaviour.
    const int width = static_cast<int>(SCREEN_COLUMNS - 2 - lu);
    if (lb > 0) {
      // Printing an empty string with %*s is what produces the indent; the width comes before the
      // string in the argument list.
      fprintf(stream, "ZEKO %s version %s\n%*s(%s)\n\n", b, v, width, "", u);
    } else {
      fprintf(stream, "ZEKO version %s\n%*s(%s)\n\n", v, width, "", u);
    }
  }
}

void print_license_notice(FILE* stream) {
  fputs("Licence\n\n"
        "ZEKO may be used, copied and changed under the terms of the licence that\n"
        "came with this program. It comes WITHOUT ANY WARRANTY, without even the\n"
        "implied warranty of MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.\n"
        "The streams it produces follow the published MPEG audio layer III, RTP\n"
        "and ID3 formats; any rights in those formats are for the user to clear\n"
        "where they still apply.\n",
        stream);
}

// The program name fills five places: the usage line and the four commands below it. It is passed
// as an argument and not as part of the format, so a percent sign in the name does no harm.
void print_short_usage(FILE* stream, const char* program_name) {
  print_version_line(stream);
  fprintf(stream,
          "usage: %s [options] <infile> [outfile]\n\n"
          "    <infile> and/or <outfile> can be \"-\", which means stdin/stdout.\n\n"
          "Try:\n"
          "     \"%s --help\"           for general usage information\n"
          " or:\n"
          "     \"%s --preset help\"    for information on suggested predefined settings\n"
          " or:\n"
          "     \"%s --longhelp\"\n"
          "  or \"%s -?\"              for a complete options list\n\n",
          program_name, program_name, program_name, program_name, program_name);
}

// The encoder parameters are only used to look up the VBR quality shown for -V. That number is
// therefore whatever they hold at the time of the call, and an option that changed it earlier
// shows up in the text as the default.
void print_help(const encoder_params* params, FILE* stream, const char* program_name) {
  print_version_line(stream);
  print_usage_lines(stream, program_name);
  print_recommended(stream);
  fprintf(stream,
          "OPTIONS:\n"
          "    -b bitrate      constant bitrate in kbps (default 128 for 44.1 kHz stereo)\n"
          "    -h              better quality at some cost in speed (-q 2)\n"
          "    -f              faster encoding at lower quality (-q 7)\n"
          "    -V n            variable bitrate at quality n, default n=%i\n"
          "                    0 = best quality and largest files, 9.999 = smallest\n",
          get_vbr_quality(params));
  // Needs no values, so it is written with fputs as plain text, apart from the formatted part
  // above. The preset names repeat those that apply_preset_option accepts.
  fputs("    --preset type   a tested set of options: \"medium\", \"standard\",\n"
        "                    \"extreme\", \"insane\", or an average bitrate in kbps;\n"
        "                    \"--preset help\" describes them\n\n"
        "    --priority type  process priority: 0 or 1 low, 2 normal (default),\n"
        "                     3 or 4 high\n\n"
        "    --help id3      the ID3 tag options\n\n"
        "    --longhelp      every option\n\n"
        "    --license       licence information\n\n",
        stream);
}

// print_long_help prints the same heading and calls the same two helpers, so the option text stays
// equal in both screens. Only the heading is written twice.
void print_id3_help(FILE* stream) {
  fputs("  ID3 tag options:\n", stream);
  print_id3_option_lines(stream);
  print_id3_note(stream);
}

// The note stands first because it covers the whole list; the entries that do work say so in their
// own text. --athaa-sensitivity, -Z and -X are described in print_long_help as well, so a change
// to one of them belongs in both places.
void print_dev_help(FILE* stream) {
  fputs("    Note: Almost all of the following switches aren't available in this build!\n\n"
        "  ATH related:\n"
        "    --noath         use a flat floor in place of the threshold of hearing\n"
        "    --athshort      short blocks: mask by the threshold of hearing only\n"
        "    --athonly       mask by the threshold of hearing only, never by TELVA\n"
        "    --athtype n     shape of the threshold-of-hearing curve, 0 to 5\n"
        "    --athlower x    move the threshold of hearing x dB down\n"
        "    --athaa-type n  automatic threshold adjustment: 0 off, else by loudness\n"
        "    --athaa-sensitivity x  shift in dB at which the adjustment starts\n"
        "                    (this one is available)\n\n"
        "  PSY related:\n"
        "    --short         allow short blocks where TELVA asks for them\n"
        "    --noshort       never use short blocks\n"
        "    --allshort      use short blocks only\n"
        "    --temporal-masking x  0 off, 1 on: masking that lasts after a loud sound\n"
        "    --nssafejoint   a safer mid/side decision\n"
        "    --nsmsfix x     tuning of the mid/side decision (0 to 3.5)\n"
        "    --interch x     strength of masking between the two channels\n"
        "    --ns-bass x     masking offset in dB, low scalefactor bands\n"
        "    --ns-alto x     masking offset in dB, middle scalefactor bands\n"
        "    --ns-treble x   masking offset in dB, high scalefactor bands\n"
        "    --ns-sfb21 x    extra offset in dB for the highest band\n"
        "    --shortthreshold x,y  when to switch to short blocks: x for left, right\n"
        "                    and mid, y for side\n"
        "    -Z [n]          compute short-block masking in every granule (available)\n\n"
        "  Noise Shaping related:\n"
        "    --substep n     step pattern of the noise-shaping search, 0 to 2\n"
        "    -X n[,m]        noise measure for long (n) and short (m) blocks; read\n"
        "                    and ignored by this program\n\n",
        stream);
}

// Prints six pieces with a call to wait_between_pieces after each of the first five and none after
// the last, so the function returns without a final key press. With pause set, it takes up to five
// characters from standard input. Pieces without values use fputs, which allows a bare percent
// sign as in \"15% of the cutoff\"; moved into fprintf, such a sign would have to be doubled.
void print_long_help(const encoder_params* params, FILE* stream, const char* program_name, int pause) {
  // Piece 1: usage and the input options.
  print_version_line(stream);
  print_usage_lines(stream, program_name);
  print_recommended(stream);
  fputs("OPTIONS:\n"
        "  Input options:\n"
        "    -r              the input is raw PCM without a header\n"
        "    -s sfreq        input sample rate, kHz up to 192 and Hz above (default\n"
        "                    44.1 kHz for raw input; replaces a WAV/AIFF header's rate)\n"
        "    -x              swap the bytes of each input sample\n"
        "    --mp1input      the input is MPEG audio layer I\n"
        "    --mp2input      the input is MPEG audio layer II\n"
        "    --mp3input      the input is MPEG audio layer III\n"
        "    --ogginput      the input is Ogg Vorbis (refused: not supported)\n"
        "    --decode-mp3delay <samples>  encoder delay of an MPEG input whose\n"
        "                    header does not give it\n"
        "    --swap-channel  exchange the left and right input channels\n"
        "    --nogap <file1> <file2> ...  gapless encoding of consecutive files\n"
        "                    (refused: this program streams one input)\n"
        "    --nogapout <name>  output name for gapless encoding\n"
        "    --nogaptags     keep the Xing/Info frame with --nogap\n"
        "    --out-dir <dir> folder for a derived output name (it must exist)\n\n"
        "  Input options for RAW PCM:\n"
        "    --bitwidth w    bits per sample: 8, 16 (default), 24 or 32\n"
        "    --signed        samples are signed (default, except 8-bit)\n"
        "    --unsigned      samples are unsigned\n"
        "    --little-endian samples are little-endian (default)\n"
        "    --big-endian    samples are big-endian\n",
        stream);
  wait_between_pieces(stream, pause);

  // Piece 2: what the encoder is asked to do.
  fputs("  Operational options:\n"
        "    -a              mix a stereo input down to mono\n"
        "    -m <mode>       channel mode: (j)oint, (s)tereo, (f)orced mid/side,\n"
        "                    (d)ual channel, (m)ono, (l)eft or (r)ight channel as mono\n"
        "                    joint  = mid/side or left/right, chosen frame by frame\n"
        "                             (the default)\n"
        "                    stereo = left/right in every frame\n"
        "                    forced = mid/side in every frame\n"
        "                    dual   = two independent channels\n"
        "                    mono   = both channels mixed into one\n"
        "                    left   = only the left channel, as mono\n"
        "                    right  = only the right channel, as mono\n"
        "    --preset type   a tested set of options: \"medium\", \"standard\",\n"
        "                    \"extreme\", \"insane\", or an average bitrate in kbps;\n"
        "                    \"--preset help\" describes them\n"
        "    --alt-preset type  same as --preset type\n"
        "    --kelvo         the variable-bitrate preset of quality 3\n"
        "    --comp <ratio>  choose the bitrate that gives this compression ratio\n"
        "    --replaygain-fast  compute the ReplayGain loudness figure (the default)\n"
        "    --replaygain-accurate  compute it from the decoded output, with its peak\n"
        "    --noreplaygain  no loudness analysis\n"
        "    --clipdetect    decode the output again to find its peak and clipping\n"
        "    --flush         accepted; output is written after every block anyway\n"
        "    --freeformat    write a free-format stream (a bitrate up to 640 kbps)\n"
        "    --decode        name a derived output file .wav instead of .mp3\n"
        "    --scale <x>     multiply the input samples by x\n"
        "    --scale-l <x>   multiply the left channel by x as well\n"
        "    --scale-r <x>   multiply the right channel by x as well\n"
        "    --noasm <set>   do not use the mmx, 3dnow or sse instructions\n"
        "    -d              obsolete, ignored with a warning\n"
        "    -k              obsolete, ignored with a warning\n",
        stream);
  // Each piece ends with a single line break and leaves the gap to this call. A piece that ended
  // with an empty line of its own would be set further apart than the others.
  wait_between_pieces(stream, pause);

  // Piece 3: console output and the quality of the psychoacoustic model.
  fputs("  Verbosity:\n"
        "    --disptime <s>  accepted; the level meter is drawn after every block\n"
        "    -S              fewer messages\n"
        "    --nohist        accepted; there is no bitrate histogram\n"
        "    --quiet         no messages at all\n"
        "    --silent        no messages except errors\n"
        "    --brief         a few more messages\n"
        "    --verbose       many more messages\n\n"
        "  Noise shaping & psycho acoustic algorithms:\n"
        "    -q <n>          quality of the search, 0 (best, slowest) to 9 (fastest);\n"
        "                    chosen by the bitrate mode when not given\n"
        "    -h              the same as -q 2\n"
        "    -f              the same as -q 7\n"
        "    -Y              let TELVA ignore the noise in the highest scalefactor\n"
        "                    band (sfb21) in variable-bitrate modes\n"
        "    -Z [n]          compute short-block masking in every granule (n = 1)\n"
        "    -X n[,m]        noise measure choice; read and ignored\n"
        "    --athaa-sensitivity x  shift in dB at which the automatic adjustment of\n"
        "                    the threshold of hearing starts\n",
        stream);
  wait_between_pieces(stream, pause);

  // Piece 4: the three rate-control families.
  fprintf(stream,
          "  CBR (constant bitrate, the default) options:\n"
          "    -b <bitrate>    bitrate in kbps (default 128 for 44.1 kHz stereo)\n"
          "    --cbr           constant bitrate even after a VBR option\n\n"
          "  ABR options:\n"
          "    --abr <bitrate> average bitrate in kbps, 8 to 320 (values from 8000 on\n"
          "                    are taken as bit/s)\n\n"
          "  VBR options:\n"
          "    -V n            variable bitrate at quality n, default n=%i\n"
          "                    0 = best quality and largest files, 9.999 = smallest\n"
          "    -v              variable bitrate at the current -V quality\n"
          "    --vbr-old       the older variable-bitrate search\n"
          "    --vbr-new       the newer variable-bitrate search\n"
          "    --vbr-mtrh      the newer search with its full refinement (as -V)\n"
          "    -b <bitrate>    lowest bitrate a frame may use\n"
          "    -B <bitrate>    highest bitrate a frame may use\n"
          "    -F              keep to the -b limit even in silence\n"
          "    -t              no Xing/Info frame at the start of the stream\n"
          "    -T              write the Xing/Info frame, also with --nogap\n",
          get_vbr_quality(params));
  // The piece above goes through fprintf for the sake of one number, the current -V quality, just
  // as in print_help.
  wait_between_pieces(stream, pause);

  // Piece 5: the frame header, the bit reservoir and the filters.
  fputs("  MP3 header/stream options:\n"
        "    -e <emp>        emphasis flag: n none, 5 50/15 microseconds, c CCITT\n"
        "    -c              set the copyright bit\n"
        "    -o              clear the original bit (mark the stream as a copy)\n"
        "    -p              add a CRC-16 checksum to every frame\n"
        "    --nores         no bit reservoir: every frame holds its own data\n"
        "    --strictly-enforce-ISO   keep every frame within the standard's buffer\n"
        "    --buffer-constraint <c>  frame size limit: default, strict or maximum\n\n"
        "  Filter options:\n"
        "    --lowpass <freq>        cut off above freq (kHz below 50, else Hz;\n"
        "                            a negative value switches the filter off)\n"
        "    --lowpass-width <freq>  width of its transition band (kHz below 16,\n"
        "                            else Hz), default 15% of the cutoff\n"
        "    --highpass <freq>       cut off below freq (kHz below 16, else Hz;\n"
        "                            a negative value switches the filter off)\n"
        "    --highpass-width <freq> width of its transition band (kHz below 16,\n"
        "                            else Hz), default 15% of the cutoff\n"
        "    --resample <sfreq>      output sample rate in kHz (8, 11.025, 12, 16,\n"
        "                            22.05, 24, 32, 44.1, 48), default automatic\n",
        stream);
  wait_between_pieces(stream, pause);

  // Piece 6: tags, platform options, the rest, and the valid bitrates.
  fputs("  ID3 tag options:\n", stream);
  // Followed by more text in the same piece, with no pause between, so this last piece is the
  // longest one on the screen.
  print_id3_option_lines(stream);
  print_id3_note(stream);
  fputs("MS-Windows-specific options:\n"
        "    --priority <type>  process priority: 0 or 1 low, 2 normal (default),\n"
        "                       3 or 4 high; without a number, low\n\n"
        "Misc:\n"
        "    --license       licence information\n"
        "    --version       version and licence information\n"
        "    --help [id3|dev]  the short help, or the ID3 or developer options\n"
        "    --usage         same as --help\n"
        "    --longhelp      this list without pauses\n"
        "    --?             this list, pausing between pages (press Enter)\n"
        "    -?              this list without pauses\n\n",
        stream);
  // Comes last because it flushes the stream when it is done, which pushes out whatever of the
  // long help is still buffered.
  print_bitrate_table(stream);
}

// Describes in words what apply_preset_option does, without reading its tables. The rules for
// \"fast\" and \"cbr\", the qualities 4, 2 and 0, the range 8 to 320 and the alias list all have
// to follow that function when it changes.
void print_preset_help(FILE* stream) {
  fputs("\n"
        "The --preset switches are aliases over ZEKO settings.\n\n\n"
        "Variable bitrate, the best quality for the size:\n\n"
        "   --preset medium     -V 4 with the full search; good quality at a\n"
        "                       moderate size\n"
        "   --preset standard   -V 2; transparent for most listeners and most music\n"
        "   --preset extreme    -V 0; for very good ears and equipment\n\n"
        "Constant bitrate at 320 kbps, the most the presets can give:\n\n"
        "   --preset insane     320 kbps in every frame, whatever the music needs\n\n"
        "Average bitrate, a chosen size at good quality:\n\n"
        "   --preset <kbps>     an average bitrate from 8 to 320 kbps with the tuning\n"
        "                       chosen for it, e.g. \"--preset 185\"\n\n"
        "Modifiers, written before the name:\n\n"
        "   cbr     with a bitrate, encode at that constant bitrate instead of the\n"
        "           average; meant for the standard bitrates 80, 96, 112, 128, 160,\n"
        "           192, 224, 256, 320 (useful for streaming)\n"
        "   fast    accepted with medium, standard and extreme, where it changes\n"
        "           nothing; refused with insane and with a bitrate\n\n"
        "For example:\n\n"
        "    \"--preset standard <input file> <output file>\"\n"
        " or \"--preset cbr 192 <input file> <output file>\"\n"
        " or \"--preset 172 <input file> <output file>\"\n"
        " or \"--preset extreme <input file> <output file>\"\n\n"
        "A few aliases are also available for ABR mode:\n"
        "phone => 16kbps/mono        phon+/lw/mw-eu/sw => 24kbps/mono\n"
        "mw-us => 40kbps/mono        voice => 56kbps/mono\n"
        "fm/radio/tape => 112kbps    hifi => 160kbps\n"
        "cd => 192kbps               studio => 256kbps\n",
        stream);
}

// Prints one block for each MPEG version: a line with its three sample rates and a line with its
// bitrates. The rates are derived from those of MPEG-1 by division, the bitrates come from
// bitrate_lookup.
void print_bitrate_table(FILE* stream) {
  // Row of bitrate_lookup: 1 is the MPEG-1 table, 0 the MPEG-2 table (also used by MPEG-2.5).
  struct block {
    // Text and not a number, so that \"2.5\" needs no special case; %-3s pads the shorter names to
    // the same width and keeps the columns in line.
    const char* name;
    // MPEG-2 halves the MPEG-1 sample rates and MPEG-2.5 quarters them.
    int divisor;
    // Highest index printed, counted from 1. MPEG-2.5 reads the same row as MPEG-2 but stops after
    // 8 entries.
    int count;
    int row;
  };
  constexpr block BLOCKS[] = {
      {"1", 1, 14, 1},
      {"2", 2, 14, 0},
      {"2.5", 4, 8, 0},
  };
  for (const block& b : BLOCKS) {
    // 32 and 48 divide evenly by 1, 2 and 4, so whole-number division loses nothing. 44.1 is a
    // double and is printed with %g, which drops trailing zeros: divisor 2 gives 16, 24 and 22.05,
    // divisor 4 gives 8, 12 and 11.025.
    fprintf(stream, "\nMPEG-%-3s layer III sample frequencies (kHz):  %2d  %2d  %g\nbitrates (kbps):",
            b.name, 32 / b.divisor, 48 / b.divisor, 44.1 / b.divisor);
    // Starts at 1 because index 0 in an MPEG frame header means free format and names no bitrate.
    // Index 15 is not allowed there, which leaves 14 usable values.
    for (int index = 1; index <= b.count; ++index) {
      fprintf(stream, " %2i", bitrate_lookup(b.row, index));
    }
    fputc('\n', stream);
  }
  fputc('\n', stream);
  fflush(stream);
}

// Tries the name as \"help\", alias, VBR profile, \"insane\" and finally as a number. It returns 0
// once settings have been made and -1 when it only printed something, so help and errors look the
// same to the caller. The parameters are untouched whenever it returns -1. The name must not be
// null.
int apply_preset_option(const char* name, encoder_params* params, int fast, int cbr,
                        const char* program_name) {
  // With \"fast\" or \"cbr\" in front, \"help\" is no longer special: it falls through to atoi,
  // gives 0 and ends in the invalid-profile message.
  if (strcmp(name, "help") == 0 && !fast && !cbr) {
    print_version_line(stdout);
    print_preset_help(stdout);
    return -1;
  }

  // Only remembered here, since the channel mode is set at the very end, after the number has been
  // checked and the preset applied.
  bool mono = false;
  for (const preset_alias& alias : PRESET_ALIASES) {
    if (strcmp(name, alias.name) == 0) {
      // From here on an alias is handled as if its bitrate had been typed. \"phone\" becomes
      // \"16\", matches no profile, is parsed to 16 and ends as preset 16 in mono; \"cbr phone\"
      // does the same at a constant bitrate.
      name = alias.bitrate;
      mono = alias.mono;
      break;
    }
  }

  for (const vbr_profile& profile : VBR_PROFILES) {
    if (strcmp(name, profile.name) == 0) {
      // \"standard\" sets quality 2 and then the VBR mode. This branch looks at neither fast nor
      // cbr, so both are accepted with a profile and have no effect.
      set_vbr_quality(params, profile.quality);
      set_bitrate_mode(params, RATE_VBR_MTRH);
      return 0;
    }
  }

  // \"fast insane\" skips this branch, is parsed to 0 below and is refused. The cbr flag makes no
  // difference here.
  if (strcmp(name, "insane") == 0 && !fast) {
    set_preset(params, PRESET_INSANE);
    return 0;
  }

  // atoi gives 0 for text that doesn't begin with a number, which is how unknown names are
  // recognised. It stops at the first character that is not a digit, so \"192k\" counts as 192.
  const int kbps = atoi(name);
  // A fast flag that gets this far came with a bitrate, an alias or an unknown name, and none of
  // them takes it.
  if (kbps <= 0 || fast) {
    print_invalid_profile(program_name);
    return -1;
  }
  // Reached only with a positive number, so 5 or 400 gets the message about the range and not the
  // list of profiles.
  if (kbps < PRESET_MIN_KBPS || kbps > PRESET_MAX_KBPS) {
    print_preset_out_of_range(program_name);
    return -1;
  }
  // The preset goes in before the two modes, so that the explicit choices below are the last to be
  // set. \"cbr 192\" applies preset 192 and then switches to constant bitrate; without cbr the
  // rate mode stays as set_preset leaves it.
  set_preset(params, kbps);
  if (cbr) set_bitrate_mode(params, RATE_CBR);
  if (mono) set_channel_mode(params, MODE_MONO);
  return 0;
}
