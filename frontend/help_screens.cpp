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
  if (pause) {
    fflush(stream);
    (void)getchar();
  } else {
    fputc('\n', stream);
  }
  fputc('\n', stream);
}

void print_usage_lines(FILE* stream, const char* program_name) {
  fprintf(stream,
          "usage: %s [options] <infile> [outfile]\n\n"
          "    <infile> and/or <outfile> can be \"-\", which means stdin/stdout.\n\n",
          program_name);
}

void print_recommended(FILE* stream) {
  fputs("RECOMMENDED:\n"
        "    zeko -V2 input.wav output.mp3\n\n",
        stream);
}

// The ID3 option lines shared by the ID3 help and the long help.
void print_id3_option_lines(FILE* stream) {
  fputs("    --tt <title>    audio/song title (max 30 chars for version 1 tag)\n"
        "    --ta <artist>   audio/song artist (max 30 chars for version 1 tag)\n"
        "    --tl <album>    audio/song album (max 30 chars for version 1 tag)\n"
        "    --ty <year>     audio/song year of issue (1 to 9999)\n"
        "    --tc <comment>  user-defined text (max 30 chars for v1 tag, 28 for v1.1)\n"
        "    --tn <track[/total]>   audio/song track number and (optionally) the total\n"
        "                           number of tracks on the original recording\n"
        "                           (track and total each 1 to 255; a total or a\n"
        "                           track outside that range is kept in the v2 tag only)\n"
        "    --tg <genre>    audio/song genre (name or number in list)\n"
        "    --ti <file>     audio/song albumArt (jpeg/png/gif file, v2.3 tag)\n"
        "    --tv <id=value> user-defined frame specified by id and value (v2.3 tag)\n"
        "                    (TXXX, WXXX and COMM take description=text as value)\n"
        "    --add-id3v2     force addition of version 2 tag\n"
        "    --id3v1-only    add only a version 1 tag\n"
        "    --id3v2-only    add only a version 2 tag\n"
        "    --id3v2-utf16   add following options in UTF-16 encoding (the default)\n"
        "    --id3v2-latin1  add following options in Latin-1 encoding\n"
        "    --space-id3v1   pad version 1 tag with spaces instead of nulls\n"
        "    --pad-id3v2     same as '--pad-id3v2-size 128'\n"
        "    --pad-id3v2-size <value> adds version 2 tag, pad with extra <value> bytes\n"
        "                    (0 to 128000)\n"
        "    --genre-list    print alphabetically sorted ID3 genre list and exit\n"
        "    --ignore-tag-errors  ignore errors in values passed for tags\n\n",
        stream);
}

void print_id3_note(FILE* stream) {
  fputs("    Note: A version 2 tag will NOT be added unless one of the input fields\n"
        "    won't fit in a version 1 tag (a title, artist, album or comment longer\n"
        "    than 30 characters, a track total, an unknown genre name, a user frame\n"
        "    or a picture), or '--add-id3v2' or '--id3v2-only' is given. Text given\n"
        "    in the default UTF-16 mode always goes into a version 2 tag as well.\n\n",
        stream);
}

// Preset aliases: exact names that stand for an average bitrate, some of them forcing mono.
struct preset_alias {
  const char* name;
  const char* bitrate;
  bool mono;
};
constexpr preset_alias PRESET_ALIASES[] = {
    {"phone", "16", true},   {"phon+", "24", true},  {"lw", "24", true},      {"mw-eu", "24", true},
    {"sw", "24", true},      {"mw-us", "40", true},  {"voice", "56", true},   {"fm", "112", false},
    {"radio", "112", false}, {"tape", "112", false}, {"hifi", "160", false},  {"cd", "192", false},
    {"studio", "256", false},
};

// VBR profiles: name and the VBR quality it selects.
struct vbr_profile {
  const char* name;
  int quality;
};
constexpr vbr_profile VBR_PROFILES[] = {
    {"medium", 4},
    {"standard", 2},
    {"extreme", 0},
};

// Preset code of the CBR 320 kbps profile "insane".
constexpr int PRESET_INSANE = 1003;
// Average-bitrate presets accept these kbps values.
constexpr int PRESET_MIN_KBPS = 8;
constexpr int PRESET_MAX_KBPS = 320;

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

void print_version_line(FILE* stream) {
  print_version_line_with(stream, get_build_word(), get_version(), get_web_address());
}

void print_version_line_with(FILE* stream, const char* b, const char* v, const char* u) {
  const size_t lb = strlen(b), lv = strlen(v), lu = strlen(u);
  if (lv + lu + lb + 16 <= SCREEN_COLUMNS || lu + 2 > SCREEN_COLUMNS) {
    if (lb > 0) {
      fprintf(stream, "ZEKO %s version %s (%s)\n\n", b, v, u);
    } else {
      fprintf(stream, "ZEKO version %s (%s)\n\n", v, u);
    }
  } else {
    const int width = static_cast<int>(SCREEN_COLUMNS - 2 - lu);
    if (lb > 0) {
      fprintf(stream, "ZEKO %s version %s\n%*s(%s)\n\n", b, v, width, "", u);
    } else {
      fprintf(stream, "ZEKO version %s\n%*s(%s)\n\n", v, width, "", u);
    }
  }
}

void print_license_notice(FILE* stream) {
  fputs("Can I use ZEKO in my commercial program?\n\n"
        "Yes, you can, under the terms of the licence that came with this program.\n"
        "ZEKO is distributed in the hope that it will be useful, but WITHOUT ANY\n"
        "WARRANTY; without even the implied warranty of MERCHANTABILITY or FITNESS\n"
        "FOR A PARTICULAR PURPOSE. Streams it produces follow the published MPEG\n"
        "audio layer III, RTP and ID3 formats; patent and licensing questions about\n"
        "those formats are for the user to settle where they still apply.\n",
        stream);
}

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

void print_help(const encoder_params* params, FILE* stream, const char* program_name) {
  print_version_line(stream);
  print_usage_lines(stream, program_name);
  print_recommended(stream);
  fprintf(stream,
          "OPTIONS:\n"
          "    -b bitrate      set the bitrate, default 128 kbps\n"
          "    -h              higher quality, but a little slower.\n"
          "    -f              fast mode (lower quality)\n"
          "    -V n            quality setting for VBR.  default n=%i\n"
          "                    0=high quality,bigger files. 9.999=smaller files\n",
          get_vbr_quality(params));
  fputs("    --preset type   type must be \"medium\", \"standard\", \"extreme\", \"insane\",\n"
        "                    or a value for an average desired bitrate and depending\n"
        "                    on the value specified, appropriate quality settings will\n"
        "                    be used.\n"
        "                    \"--preset help\" gives more info on these\n\n"
        "    --priority type  sets the process priority\n"
        "                     0,1 = Low priority\n"
        "                     2   = normal priority (default)\n"
        "                     3,4 = High priority\n\n"
        "    --help id3      ID3 tagging related options\n\n"
        "    --longhelp      full list of options\n\n"
        "    --license       print License information\n\n",
        stream);
}

void print_id3_help(FILE* stream) {
  fputs("  ID3 tag options:\n", stream);
  print_id3_option_lines(stream);
  print_id3_note(stream);
}

void print_dev_help(FILE* stream) {
  fputs("    Note: Almost all of the following switches aren't available in this build!\n\n"
        "  ATH related:\n"
        "    --noath         turns ATH down to a flat noise floor\n"
        "    --athshort      ignore TELVA for short blocks, use ATH only\n"
        "    --athonly       ignore TELVA completely, use ATH only\n"
        "    --athtype n     selects between different ATH types [0-4]\n"
        "    --athlower x    lowers ATH by x dB\n"
        "    --athaa-type n  ATH auto adjust: 0 'no' else 'loudness based'\n"
        "    --athaa-sensitivity x  activation offset in -/+ dB for ATH auto-adjustment\n\n"
        "  PSY related:\n"
        "    --short         use short blocks when appropriate\n"
        "    --noshort       do not use short blocks\n"
        "    --allshort      use only short blocks\n"
        "    --temporal-masking x   x=0 disables, x=1 enables temporal masking effect\n"
        "    --nssafejoint   M/S switching criterion\n"
        "    --nsmsfix <arg> M/S switching tuning [effective 0-3.5]\n"
        "    --interch x     adjust inter-channel masking ratio\n"
        "    --ns-bass x     adjust masking for sfbs  0 -  6 (long)  0 -  5 (short)\n"
        "    --ns-alto x     adjust masking for sfbs  7 - 13 (long)  6 - 10 (short)\n"
        "    --ns-treble x   adjust masking for sfbs 14 - 21 (long) 11 - 12 (short)\n"
        "    --ns-sfb21 x    change ns-treble by x dB for sfb21\n"
        "    --shortthreshold x,y  short block switching threshold,\n"
        "                          x for L/R/M channel, y for S channel\n"
        "    -Z [n]          always do calculate short block maskings\n\n"
        "  Noise Shaping related:\n"
        "    --substep n     use pseudo substep noise shaping method types 0-2\n"
        "    -X n[,m]        selects between different noise measurements\n"
        "                    n for long block, m for short. if m is omitted, m = n\n"
        "                    1: CBR, ABR and VBR-old encoding modes only\n"
        "                    0: choose by the quality level\n\n",
        stream);
}

void print_long_help(const encoder_params* params, FILE* stream, const char* program_name, int pause) {
  // Piece 1: usage and the input options.
  print_version_line(stream);
  print_usage_lines(stream, program_name);
  print_recommended(stream);
  fputs("OPTIONS:\n"
        "  Input options:\n"
        "    -r              input is raw pcm\n"
        "    -s sfreq        sampling frequency of input file (kHz or Hz), default 44.1\n"
        "                    kHz; for raw input, or to override a WAV/AIFF header\n"
        "    -x              force byte-swapping of input\n"
        "    --mp1input      input file is a MPEG Layer I   file\n"
        "    --mp2input      input file is a MPEG Layer II  file\n"
        "    --mp3input      input file is a MPEG Layer III file\n"
        "    --ogginput      input file is an Ogg Vorbis file (not supported)\n"
        "    --decode-mp3delay <samples>  assume this encoder delay for an MPEG input\n"
        "                    file whose header does not tell it\n"
        "    --swap-channel  swap the left and right channels of the input\n"
        "    --nogap <file1> <file2> <...>\n"
        "                    gapless encoding for a set of contiguous files\n"
        "                    (not available in this program)\n"
        "    --nogapout <dir>\n"
        "                    output dir for gapless encoding (must precede --nogap)\n"
        "    --nogaptags     allow the use of VBR tags in gapless encoding\n"
        "    --out-dir <dir> output dir, must exist\n\n"
        "  Input options for RAW PCM:\n"
        "    --bitwidth w    input bit width is w (default 16)\n"
        "    --signed        input is signed (default)\n"
        "    --unsigned      input is unsigned\n"
        "    --little-endian input is little-endian (default)\n"
        "    --big-endian    input is big-endian\n",
        stream);
  wait_between_pieces(stream, pause);

  // Piece 2: what the encoder is asked to do.
  fputs("  Operational options:\n"
        "    -a              downmix from stereo to mono file for mono encoding\n"
        "    -m <mode>       (j)oint, (s)imple, (f)orce, (d)ual-mono, (m)ono,\n"
        "                    (l)eft, (r)ight\n"
        "                    default is (j)\n"
        "                    joint  = Uses the best of the two stereo coding methods,\n"
        "                             mid/side or left/right, frame by frame\n"
        "                    simple = force LR stereo on all frames\n"
        "                    force  = force MS stereo on all frames.\n"
        "                    dual   = two independent mono channels\n"
        "                    mono   = mix both channels into one mono channel\n"
        "                    left   = encode the left channel only, as mono\n"
        "                    right  = encode the right channel only, as mono\n"
        "    --preset type   type must be \"medium\", \"standard\", \"extreme\", \"insane\",\n"
        "                    or a value for an average desired bitrate and depending\n"
        "                    on the value specified, appropriate quality settings will\n"
        "                    be used.\n"
        "                    \"--preset help\" gives more info on these\n"
        "    --alt-preset type  same as --preset type\n"
        "    --kelvo         the VBR preset of quality 3 (like -V 3)\n"
        "    --comp <arg>    choose bitrate to achieve a compression ratio of <arg>\n"
        "    --replaygain-fast   compute RG fast but slightly inaccurately (default)\n"
        "    --replaygain-accurate   compute RG more accurately and find the peak sample\n"
        "    --noreplaygain  disable ReplayGain analysis\n"
        "    --clipdetect    decode the output again to find its peak sample and\n"
        "                    whether it clips\n"
        "    --flush         flush output as soon as possible (accepted, no effect)\n"
        "    --freeformat    produce a free format bitstream\n"
        "    --decode        name a derived output file .wav instead of .mp3\n"
        "    --scale <arg>   scale input (multiply PCM data) by <arg>\n"
        "    --scale-l <arg> scale channel 0 (left) input (multiply PCM data) by <arg>\n"
        "    --scale-r <arg> scale channel 1 (right) input (multiply PCM data) by <arg>\n"
        "    --noasm <instructions> disable assembly optimizations for mmx/3dnow/sse\n"
        "    -d              obsolete, ignored with a warning\n"
        "    -k              obsolete, ignored with a warning\n",
        stream);
  wait_between_pieces(stream, pause);

  // Piece 3: console output and the quality of the psychoacoustic model.
  fputs("  Verbosity:\n"
        "    --disptime <arg> progress report interval in seconds (accepted, no effect)\n"
        "    -S              don't print progress report, VBR histograms\n"
        "    --nohist        disable VBR histogram display (accepted, no effect)\n"
        "    --quiet         don't print anything on screen\n"
        "    --silent        don't print anything on screen, but fatal errors\n"
        "    --brief         print more useful information\n"
        "    --verbose       print a lot of useful information\n\n"
        "  Noise shaping & psycho acoustic algorithms:\n"
        "    -q <arg>        <arg> = 0...9, chosen by the bitrate mode when not given\n"
        "                    -q 0:  Highest quality, very slow\n"
        "                    -q 9:  Poor quality, but fast\n"
        "    -h              Same as -q 2.   Recommended.\n"
        "    -f              Same as -q 7.   Fast, ok quality\n"
        "    -Y              lets the TELVA model ignore the noise in the highest\n"
        "                    scalefactor band (sfb21) in VBR modes\n"
        "    -Z [n]          always calculate short block maskings (n defaults to 1)\n"
        "    -X n[,m]        noise measurement choice (accepted, no effect)\n"
        "    --athaa-sensitivity x  activation offset in -/+ dB for ATH auto-adjustment\n",
        stream);
  wait_between_pieces(stream, pause);

  // Piece 4: the three rate-control families.
  fprintf(stream,
          "  CBR (constant bitrate, the default) options:\n"
          "    -b <bitrate>    set the bitrate in kbps, default 128 kbps\n"
          "    --cbr           enforce use of constant bitrate\n\n"
          "  ABR options:\n"
          "    --abr <bitrate> specify average bitrate desired (instead of quality)\n\n"
          "  VBR options:\n"
          "    -V n            quality setting for VBR.  default n=%i\n"
          "                    0=high quality,bigger files. 9.999=smaller files\n"
          "    -v              use variable bitrate at the -V quality (default n=4)\n"
          "    --vbr-old       use old variable bitrate (VBR) routine\n"
          "    --vbr-new       use new variable bitrate (VBR) routine\n"
          "    --vbr-mtrh      use the new VBR routine with a full search (default for -V)\n"
          "    -b <bitrate>    specify minimum allowed bitrate, default  32 kbps\n"
          "    -B <bitrate>    specify maximum allowed bitrate, default 320 kbps\n"
          "    -F              strictly enforce the -b option, for use with players that\n"
          "                    do not support low bitrate mp3\n"
          "    -t              disable writing the Xing/Info frame\n"
          "    -T              enable and force writing the Xing/Info frame\n",
          get_vbr_quality(params));
  wait_between_pieces(stream, pause);

  // Piece 5: the frame header, the bit reservoir and the filters.
  fputs("  MP3 header/stream options:\n"
        "    -e <emp>        de-emphasis n/5/c  (obsolete)\n"
        "    -c              mark as copyright\n"
        "    -o              mark as non-original\n"
        "    -p              error protection.  adds 16 bit checksum to every frame\n"
        "    --nores         disable the bit reservoir\n"
        "    --strictly-enforce-ISO   comply as much as possible to ISO MPEG spec\n"
        "    --buffer-constraint <constraint> available values for constraint:\n"
        "                                     default, strict, maximum\n\n"
        "  Filter options:\n"
        "    --lowpass <freq>        lowpass filter cutoff above freq (kHz below 50,\n"
        "                            else Hz; a negative value disables the filter)\n"
        "    --lowpass-width <freq>  width of the lowpass transition band (kHz below\n"
        "                            16, else Hz), default 15% of lowpass freq\n"
        "    --highpass <freq>       highpass filter cutoff below freq (kHz below 16,\n"
        "                            else Hz; a negative value disables the filter)\n"
        "    --highpass-width <freq> width of the highpass transition band (kHz below\n"
        "                            16, else Hz), default 15% of highpass freq\n"
        "    --resample <sfreq>  sampling frequency of output file (kHz), default\n"
        "                        automatic\n",
        stream);
  wait_between_pieces(stream, pause);

  // Piece 6: tags, platform options, the rest, and the valid bitrates.
  fputs("  ID3 tag options:\n", stream);
  print_id3_option_lines(stream);
  print_id3_note(stream);
  fputs("MS-Windows-specific options:\n"
        "    --priority <type>  sets the process priority:\n"
        "                         0,1 = Low priority (IDLE_PRIORITY_CLASS)\n"
        "                         2 = normal priority (NORMAL_PRIORITY_CLASS, default)\n"
        "                         3,4 = High priority (HIGH_PRIORITY_CLASS))\n"
        "    Note: Calling '--priority' without a parameter will select priority 0.\n\n"
        "Misc:\n"
        "    --license       print License information\n"
        "    --version       print version information\n"
        "    --help [id3|dev]  the help screen, or the ID3 or developer options\n"
        "    --usage         same as --help\n"
        "    --longhelp      this list, without pauses\n"
        "    --?             this list, pausing between pages\n"
        "    -?              this list, without pauses\n\n",
        stream);
  print_bitrate_table(stream);
}

void print_preset_help(FILE* stream) {
  fputs("\n"
        "The --preset switches are aliases over ZEKO settings.\n\n\n"
        "To activate these presets:\n\n"
        "   For VBR modes (generally highest quality):\n\n"
        "     \"--preset medium\" This preset should provide near transparency\n"
        "                             to most people on most music.\n\n"
        "     \"--preset standard\" This preset should generally be transparent\n"
        "                             to most people on most music and is already\n"
        "                             quite high in quality.\n\n"
        "     \"--preset extreme\" If you have extremely good hearing and similar\n"
        "                             equipment, this preset will generally provide\n"
        "                             slightly higher quality than the \"standard\"\n"
        "                             mode.\n\n"
        "   For CBR 320kbps (highest quality possible from the --preset switches):\n\n"
        "     \"--preset insane\"  This preset will usually be overkill for most\n"
        "                             people and most situations, but if you must\n"
        "                             have the absolute highest quality with no\n"
        "                             regard to filesize, this is the way to go.\n\n"
        "   For ABR modes (high quality per given bitrate but not as high as VBR):\n\n"
        "     \"--preset <kbps>\"  Using this preset will usually give you good\n"
        "                             quality at a specified bitrate. Depending on the\n"
        "                             bitrate entered, this preset will determine the\n"
        "                             optimal settings for that particular situation.\n"
        "                             While this approach works, it is not nearly as\n"
        "                             flexible as VBR, and usually will not attain the\n"
        "                             same level of quality as VBR at higher bitrates.\n\n"
        "The following options are also available for the corresponding profiles:\n\n"
        "                 standard\n"
        "                 extreme\n"
        "                 insane\n"
        "          <cbr> (ABR Mode) - The ABR Mode is implied. To use it,\n"
        "                             simply specify a bitrate. For example:\n"
        "                             \"--preset 185\" activates this\n"
        "                             preset and uses 185 as an average kbps.\n\n"
        "   \"cbr\"  - If you use the ABR mode (read above) with a significant\n"
        "            bitrate such as 80, 96, 112, 128, 160, 192, 224, 256, 320,\n"
        "            you can use the \"cbr\" option to force CBR mode encoding\n"
        "            instead of the standard abr mode. ABR does provide higher\n"
        "            quality but CBR may be useful in situations such as when\n"
        "            streaming an mp3 over the internet may be important.\n\n"
        "   \"fast\" - Accepted before the name for compatibility; it changes\n"
        "            nothing for the VBR profiles and is refused together with\n"
        "            \"insane\" or a bitrate.\n\n"
        "    For example:\n\n"
        "    \"--preset standard <input file> <output file>\"\n"
        " or \"--preset cbr 192 <input file> <output file>\"\n"
        " or \"--preset 172 <input file> <output file>\"\n"
        " or \"--preset extreme <input file> <output file>\"\n\n\n"
        "A few aliases are also available for ABR mode:\n"
        "phone => 16kbps/mono        phon+/lw/mw-eu/sw => 24kbps/mono\n"
        "mw-us => 40kbps/mono        voice => 56kbps/mono\n"
        "fm/radio/tape => 112kbps    hifi => 160kbps\n"
        "cd => 192kbps               studio => 256kbps\n",
        stream);
}

void print_bitrate_table(FILE* stream) {
  // Row of bitrate_lookup: 1 is the MPEG-1 table, 0 the MPEG-2 table (also used by MPEG-2.5).
  struct block {
    const char* name;
    int divisor;
    int count;
    int row;
  };
  constexpr block BLOCKS[] = {
      {"1", 1, 14, 1},
      {"2", 2, 14, 0},
      {"2.5", 4, 8, 0},
  };
  for (const block& b : BLOCKS) {
    fprintf(stream, "\nMPEG-%-3s layer III sample frequencies (kHz):  %2d  %2d  %g\nbitrates (kbps):",
            b.name, 32 / b.divisor, 48 / b.divisor, 44.1 / b.divisor);
    for (int index = 1; index <= b.count; ++index) {
      fprintf(stream, " %2i", bitrate_lookup(b.row, index));
    }
    fputc('\n', stream);
  }
  fputc('\n', stream);
  fflush(stream);
}

int apply_preset_option(const char* name, encoder_params* params, int fast, int cbr,
                        const char* program_name) {
  if (strcmp(name, "help") == 0 && !fast && !cbr) {
    print_version_line(stdout);
    print_preset_help(stdout);
    return -1;
  }

  bool mono = false;
  for (const preset_alias& alias : PRESET_ALIASES) {
    if (strcmp(name, alias.name) == 0) {
      name = alias.bitrate;
      mono = alias.mono;
      break;
    }
  }

  for (const vbr_profile& profile : VBR_PROFILES) {
    if (strcmp(name, profile.name) == 0) {
      set_vbr_quality(params, profile.quality);
      set_bitrate_mode(params, RATE_VBR_MTRH);
      return 0;
    }
  }

  if (strcmp(name, "insane") == 0 && !fast) {
    set_preset(params, PRESET_INSANE);
    return 0;
  }

  const int kbps = atoi(name);
  if (kbps <= 0 || fast) {
    print_invalid_profile(program_name);
    return -1;
  }
  if (kbps < PRESET_MIN_KBPS || kbps > PRESET_MAX_KBPS) {
    print_preset_out_of_range(program_name);
    return -1;
  }
  set_preset(params, kbps);
  if (cbr) set_bitrate_mode(params, RATE_CBR);
  if (mono) set_channel_mode(params, MODE_MONO);
  return 0;
}
