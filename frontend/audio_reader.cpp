/*
 * Opens an audio source, records its sample format in the sample_source and hands channel count,
 * rate and expected length to the encoder_params. input_open sends MPEG types to open_mpeg_input
 * and the rest to open_pcm_input, which takes raw input on the options' word and lets
 * detect_pcm_format choose a header reader by the leading tag. A header reader returns 1 with the
 * file at the first sample, 0 when it has already printed the reason, and -1 for a malformed
 * header, which its caller reports. Failures in open_pcm_input end the process instead of
 * returning.
 */
#include "frontend/audio_reader.h"

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "encoder/encoder_params.h"
#include "frontend/file_util.h"
#include "frontend/pcm_reader.h"

namespace {

// Packs the first character into the top byte, matching the big-endian read in read_tag, so the
// same constants serve WAVE and AIFF files although their numbers differ in byte order. The
// char[5] parameter admits only four-character literals.
constexpr uint32_t fourcc(const char (&s)[5]) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24) | (static_cast<uint8_t>(s[1]) << 16) |
         (static_cast<uint8_t>(s[2]) << 8) | static_cast<uint8_t>(s[3]);
}

constexpr uint32_t TAG_RIFF = fourcc("RIFF");
constexpr uint32_t TAG_WAVE = fourcc("WAVE");
constexpr uint32_t TAG_FMT = fourcc("fmt ");
constexpr uint32_t TAG_DATA = fourcc("data");
constexpr uint32_t TAG_FORM = fourcc("FORM");
constexpr uint32_t TAG_AIFF = fourcc("AIFF");
constexpr uint32_t TAG_AIFC = fourcc("AIFC");
constexpr uint32_t TAG_COMM = fourcc("COMM");
constexpr uint32_t TAG_SSND = fourcc("SSND");
constexpr uint32_t TAG_NONE = fourcc("NONE");
constexpr uint32_t TAG_TWOS = fourcc("twos");
constexpr uint32_t TAG_SOWT = fourcc("sowt");

constexpr int WAVE_FORMAT_PCM = 1;
constexpr int WAVE_FORMAT_IEEE_FLOAT = 3;
constexpr int WAVE_FORMAT_EXTENSIBLE = -2;  // 0xFFFE read as a signed 16-bit value
constexpr int WAVE_MAX_CHUNKS = 20;         // a "data" chunk must be among the first 20
constexpr int WAVE_FMT_MIN_SIZE = 16;
constexpr int WAVE_FMT_EXTENSION_SIZE = 10;  // extension size, valid bits, channel mask, GUID start
constexpr int AIFF_COMM_SIZE = 18;
constexpr int AIFC_COMM_SIZE = 22;            // plus the compression type
constexpr int AIFF_SSND_HEADER_SIZE = 8;      // offset and block size

uint32_t read_tag(FILE* f) { return static_cast<uint32_t>(read_be32(f)); }

// Chunk sizes are unsigned and padded to an even count.
int64_t even_size(uint32_t size) { return (static_cast<int64_t>(size) + 1) & ~int64_t{1}; }

// Exits with status 1, so code after a call to it may rely on the failed condition not holding.
[[noreturn]] void fail_input() { std::exit(1); }

void vprint(const char* format, va_list args) {
  std::vfprintf(stderr, format, args);
  std::fflush(stderr);
}

// Hands the channel count to the encoder. Only mono and stereo can be read (the sample reader's
// buffers hold two channels), whatever the encoder would accept.
bool hand_over_channels(sample_source* source, encoder_params* params, int channels) {
  // The range test comes first, so the encoder's setter is not called with a count that the sample
  // reader cannot hold.
  if (channels < 1 || channels > 2 || set_input_channels(params, channels) < 0) {
    input_error(source, "Unsupported number of channels: %u\n", static_cast<unsigned>(channels));
    return false;
  }
  return true;
}

// Hands the input rate to the encoder: the -s value when given, else the header's rate, which must
// be a usable number of Hz.
bool hand_over_rate(sample_source* source, encoder_params* params, double file_rate) {
  // A non-zero override skips the header check here; input_open range-checks the rate the encoder
  // ends up with.
  int rate = source->options.input_rate_override;
  if (rate == 0) {
    // Written as a negated range so that NaN, for which both comparisons are false, is rejected
    // too.
    if (!(file_rate >= MIN_INPUT_RATE_HZ && file_rate <= MAX_INPUT_RATE_HZ)) {
      // Fixed notation is kept for finite values of moderate size; a huge rate from a damaged
      // header would otherwise print as a very long row of digits.
      if (std::isfinite(file_rate) && std::fabs(file_rate) < 1e15)
        input_error(source, "Unsupported sample rate: %.0f Hz\n", file_rate);
      else
        input_error(source, "Unsupported sample rate: %g Hz\n", file_rate);
      return false;
    }
    // Drops a fractional part, which an AIFF rate can have: 44100.7 becomes 44100.
    rate = static_cast<int>(file_rate);
  }
  set_input_rate_hz(params, rate);
  return true;
}

}  // namespace

void input_error(const sample_source* source, const char* format, ...) {
  if (source && source->options.silence_level >= 10) return;
  va_list args;
  va_start(args, format);
  vprint(format, args);
  va_end(args);
}

// Notes stop at silence level 9 and errors at 10, so level 9 still shows errors. A null source
// suppresses neither.
void input_note(const sample_source* source, const char* format, ...) {
  if (source && source->options.silence_level >= 9) return;
  va_list args;
  va_start(args, format);
  vprint(format, args);
  va_end(args);
}

int input_type_from_extension(const char* name) {
  if (!name) return INPUT_UNKNOWN;
  size_t len = std::strlen(name);
  if (len < 4) return INPUT_UNKNOWN;
  // Compares just the last four characters, ignoring case. "take.WAV" gives INPUT_WAV, while
  // "take.aiff" is compared as "aiff" and gives INPUT_UNKNOWN, a type for which open_pcm_input
  // looks at the content.
  const char* ext = name + len - 4;
  static const struct {
    const char* ext;
    int type;
  } known[] = {
      {".mpg", INPUT_MPEG_ANY}, {".mp1", INPUT_MPEG_ANY}, {".mp2", INPUT_MPEG_ANY}, {".mp3", INPUT_MPEG_ANY},
      {".wav", INPUT_WAV},      {".aif", INPUT_AIFF},     {".raw", INPUT_RAW},      {".ogg", INPUT_OGG},
  };
  for (const auto& k : known)
    if (strcasecmp(ext, k.ext) == 0) return k.type;
  return INPUT_UNKNOWN;
}

// Expects the RIFF tag to have been read already. Walks the chunks until "data", which must come
// after "fmt " because the format fields are checked as soon as it is found.
int read_wave_header(sample_source* source, encoder_params* params) {
  FILE* f = source->file;
  read_le32(f);  // RIFF size, not used
  if (read_tag(f) != TAG_WAVE) return -1;

  int format_tag = 0;
  int channels = 0;
  uint32_t rate = 0;
  int bits = 0;
  for (int chunk = 0; chunk < WAVE_MAX_CHUNKS; ++chunk) {
    uint32_t id = read_tag(f);
    if (id == TAG_FMT) {
      int64_t size = even_size(static_cast<uint32_t>(read_le32(f)));
      if (size < WAVE_FMT_MIN_SIZE) return -1;
      // Sign extension makes 0xFFFE equal to WAVE_FORMAT_EXTENSIBLE, which is -2.
      format_tag = static_cast<int16_t>(read_le16(f));
      channels = read_le16(f);
      rate = static_cast<uint32_t>(read_le32(f));
      read_le32(f);  // byte rate
      read_le16(f);  // block align
      bits = read_le16(f);
      int64_t remaining = size - WAVE_FMT_MIN_SIZE;
      // The ten extension bytes are read only if the chunk holds them. A 40-byte chunk leaves 24
      // after the basic fields and 14 after these reads, the rest of the GUID, which the skip
      // below passes over.
      if (remaining > 9 && format_tag == WAVE_FORMAT_EXTENSIBLE) {
        read_le16(f);  // extension size
        read_le16(f);  // valid bits
        read_le32(f);  // channel mask
        format_tag = static_cast<int16_t>(read_le16(f));  // first 16 bits of the sub-format GUID
        remaining -= WAVE_FMT_EXTENSION_SIZE;
      }
      if (skip_bytes(f, remaining, SEEK_CUR) != 0) return -1;
    } else if (id == TAG_DATA) {
      uint32_t data_size = static_cast<uint32_t>(read_le32(f));
      // Also catches a "data" chunk with no "fmt " before it, since format_tag is then still 0.
      if (format_tag != WAVE_FORMAT_PCM && format_tag != WAVE_FORMAT_IEEE_FLOAT) {
        input_error(source, "Unsupported data format: 0x%04X\n", static_cast<unsigned>(format_tag) & 0xFFFFu);
        return 0;
      }
      if (!hand_over_channels(source, params, channels)) return 0;
      // Only widths the sample reader can unpack; IEEE float only as 32-bit single precision (a
      // 64-bit file would fail after the stream began, a 16-bit "float" would be read as noise).
      const bool width_ok = format_tag == WAVE_FORMAT_IEEE_FLOAT
                                ? bits == 32
                                : (bits == 8 || bits == 16 || bits == 24 || bits == 32);
      if (!width_ok) {
        input_error(source, "Unsupported number of bits per sample: %d\n", bits);
        return 0;
      }
      if (!hand_over_rate(source, params, rate)) return 0;
      source->bits_per_sample = bits;
      source->unsigned_8bit = 1;
      source->float_samples = format_tag == WAVE_FORMAT_IEEE_FLOAT;
      // The size is an unsigned count; all ones is what streaming tools write for "unknown".
      uint32_t frame_bytes = static_cast<uint32_t>((bits + 7) / 8) * static_cast<uint32_t>(channels);
      // Counts samples per channel: 176400 bytes of 16-bit stereo at 4 bytes per frame give 44100.
      // The width and channel checks above keep frame_bytes from being zero, so they must stay
      // ahead of this division.
      uint32_t samples = data_size == 0xFFFFFFFFu ? SAMPLES_UNKNOWN : data_size / frame_bytes;
      source->header_samples = samples;
      set_expected_samples(params, samples);
      return 1;
    } else {
      // The padded size keeps the walk aligned with the next chunk header: a chunk of 5 bytes
      // takes up 6.
      int64_t size = even_size(static_cast<uint32_t>(read_le32(f)));
      if (skip_bytes(f, size, SEEK_CUR) != 0) return -1;
    }
  }
  return -1;
}

// Expects the FORM tag to have been read already. COMM and SSND may come in either order; the
// format checks wait until the walk is over, so that both have had a chance to appear.
int read_aiff_header(sample_source* source, encoder_params* params) {
  FILE* f = source->file;
  int32_t form_size = read_be32(f);
  uint32_t form_type = read_tag(f);
  if (form_type != TAG_AIFF && form_type != TAG_AIFC) return -1;
  const bool aifc = form_type == TAG_AIFC;

  uint32_t compression = TAG_NONE;
  bool comm_seen = false, ssnd_seen = false;
  int channels = 0, sample_size = 0;
  uint32_t frames = 0, block_size = 0;
  double rate = 0.0;
  int64_t data_position = -1;  // where the samples start, when SSND came before COMM
  bool data_position_noted = false;

  if (form_size > 0) {
    // The FORM size counts the four type bytes already read; each chunk then takes its 8 header
    // bytes plus its padded size off the remainder.
    int64_t remaining = static_cast<int64_t>(form_size) - 4;  // the form type
    while (remaining > 0) {
      uint32_t id = read_tag(f);
      int64_t size = even_size(static_cast<uint32_t>(read_be32(f)));
      // A chunk header cut off by the end of the file ends the walk instead of walking on zeros.
      if (std::feof(f) || std::ferror(f)) return -1;
      remaining -= 8 + size;
      if (id == TAG_COMM) {
        // The AIFC form needs four more bytes because its compression type is read right after the
        // rate.
        const int needed = aifc ? AIFC_COMM_SIZE : AIFF_COMM_SIZE;
        if (size < needed) return -1;
        channels = static_cast<int16_t>(read_be16(f));
        frames = static_cast<uint32_t>(read_be32(f));
        sample_size = static_cast<int16_t>(read_be16(f));
        rate = read_extended_float(f);
        if (aifc) compression = read_tag(f);
        if (skip_bytes(f, size - needed, SEEK_CUR) != 0) return -1;
        comm_seen = true;
      } else if (id == TAG_SSND) {
        if (size < AIFF_SSND_HEADER_SIZE) return -1;
        uint32_t offset = static_cast<uint32_t>(read_be32(f));
        block_size = static_cast<uint32_t>(read_be32(f));
        ssnd_seen = true;
        // With COMM known, the walk stops at the first sample and no seek back is needed.
        if (comm_seen) {
          if (skip_bytes(f, offset, SEEK_CUR) != 0) return -1;
          break;
        }
        // SSND came first: note where its samples start, then pass over them to look for COMM. If
        // the position cannot be told, -1 is kept and the final seek step reports the failure.
        off_t here = ftello(f);
        data_position = here < 0 ? -1 : static_cast<int64_t>(here) + offset;
        data_position_noted = true;
        if (skip_bytes(f, size - AIFF_SSND_HEADER_SIZE, SEEK_CUR) != 0) return -1;
      } else {
        if (skip_bytes(f, size, SEEK_CUR) != 0) return -1;
      }
    }
  }

  // Uncompressed AIFF and "twos" data are big-endian and get swapped, while "sowt" is
  // little-endian and does not; the swap option inverts either choice. Plain AIFF has no
  // compression field and keeps the initial TAG_NONE.
  if (compression == TAG_NONE || compression == TAG_TWOS) {
    source->swap_bytes = source->options.swap_bytes_option ? 0 : 1;
  } else if (compression == TAG_SOWT) {
    source->swap_bytes = source->options.swap_bytes_option;
  } else {
    return -1;
  }
  if (!comm_seen) return -1;
  if (!ssnd_seen && frames != 0) return -1;

  // Reached only when COMM declares zero frames; a missing SSND with a non-zero count was returned
  // as malformed above.
  if (!ssnd_seen) {
    input_error(source, "ERROR: input sound data is not PCM\n");
    return 0;
  }
  if (sample_size != 8 && sample_size != 16 && sample_size != 24 && sample_size != 32) {
    input_error(source, "ERROR: input sound data is not 8, 16, 24 or 32 bits\n");
    return 0;
  }
  if (channels != 1 && channels != 2) {
    input_error(source, "ERROR: input sound data is not mono or stereo\n");
    return 0;
  }
  if (block_size != 0) {
    input_error(source, "ERROR: block size of input sound data is not 0 bytes\n");
    return 0;
  }

  if (!hand_over_channels(source, params, channels)) return 0;
  if (!hand_over_rate(source, params, rate)) return 0;
  // COMM already counts sample frames, so unlike the WAVE byte count this needs no division.
  source->header_samples = frames;
  set_expected_samples(params, frames);
  source->bits_per_sample = sample_size;
  source->unsigned_8bit = 0;
  source->float_samples = 0;

  // Goes back to the samples that the walk passed over while looking for COMM.
  if (data_position_noted) {
    if (data_position < 0 || fseeko(f, static_cast<off_t>(data_position), SEEK_SET) != 0) {
      input_error(source, "Can't rewind stream to audio data position\n");
      return 0;
    }
  }
  return 1;
}

// Consumes the four tag bytes and does not put them back, so each header reader starts just after
// them. A result of 0 gets no second message here.
int detect_pcm_format(sample_source* source, encoder_params* params) {
  uint32_t tag = read_tag(source->file);
  source->header_known = 0;
  source->unsigned_8bit = source->options.raw_signedness == 1 ? 0 : 1;
  if (tag == TAG_RIFF) {
    int r = read_wave_header(source, params);
    if (r > 0) {
      source->header_known = 1;
      return INPUT_WAV;
    }
    if (r < 0) input_error(source, "Warning: corrupt or unsupported WAVE format\n");
    return INPUT_UNKNOWN;
  }
  if (tag == TAG_FORM) {
    int r = read_aiff_header(source, params);
    if (r > 0) {
      source->header_known = 1;
      return INPUT_AIFF;
    }
    if (r < 0) input_error(source, "Warning: corrupt or unsupported AIFF format\n");
    return INPUT_UNKNOWN;
  }
  input_error(source, "Warning: unsupported audio format\n");
  return INPUT_UNKNOWN;
}

FILE* open_pcm_input(sample_source* source, encoder_params* params, const char* name) {
  // Clears any earlier count first, because the raw estimate further down is made only while the
  // count is still unknown.
  set_expected_samples(params, SAMPLES_UNKNOWN);
  if (std::strcmp(name, "-") == 0) {
    source->file = stdin;
    source->from_stdin = 1;
    set_binary_mode(stdin);
  } else {
    source->file = open_file_utf8(name, "rb");
    if (!source->file) {
      input_error(source, "Could not find \"%s\".\n", name);
      fail_input();
    }
  }

  input_options& opt = source->options;
  if (opt.input_type == INPUT_OGG) {
    input_error(source, "sorry, vorbis support in ZEKO is deprecated.\n");
    fail_input();
  }
  if (opt.input_type == INPUT_RAW) {
    input_note(source, "Assuming raw pcm input file%s", opt.swap_bytes_option ? " : Forcing byte-swapping\n" : "\n");
    source->swap_bytes = opt.swap_bytes_option;
    // Raw samples are read with the channel count the options left; only mono and stereo fit.
    if (!hand_over_channels(source, params, get_input_channels(params))) fail_input();
  } else {
    // Content overrides the requested type: input marked as WAV that starts with FORM is read as
    // AIFF, and the stored option is updated to match.
    opt.input_type = detect_pcm_format(source, params);
  }
  if (opt.input_type == INPUT_UNKNOWN) fail_input();

  // Only raw input is estimated: a WAV or AIFF header has set the count (or said it is unknown).
  if (opt.input_type == INPUT_RAW && get_expected_samples(params) == SAMPLES_UNKNOWN && !source->from_stdin) {
    int64_t size = file_size(source->file);
    int channels = get_input_channels(params);
    if (size >= 0 && channels > 0) {
      // Two bytes per sample are assumed whatever the bit width.
      int64_t samples = size / (2 * channels);
      // Stereo input of 1764000 bytes counts as 441000 samples. A count that would reach the
      // marker is held one below it, so a very large file is not taken for one of unknown length.
      set_expected_samples(params, samples >= SAMPLES_UNKNOWN ? SAMPLES_UNKNOWN - 1 : static_cast<uint32_t>(samples));
    }
  }
  return source->file;
}

// Returns 1 when a file is open, else -1. The options must not point into *source, because the
// struct is cleared before they are copied.
int input_open(sample_source* source, encoder_params* params, const input_options* options, const char* name) {
  if (!source || !params || !name) return -1;
  *source = sample_source{};
  if (options) source->options = *options;
  const input_options& opt = source->options;
  // These start values come from the options and stay in force for raw input; a successfully read
  // WAVE or AIFF header replaces the width and the signedness.
  source->bits_per_sample = opt.raw_bit_width;
  source->swap_bytes = opt.swap_bytes_option;
  source->unsigned_8bit = opt.raw_signedness == 1 ? 0 : 1;

  int delay = 0, padding = 0;
  if (opt.input_type >= INPUT_MP1 && opt.input_type <= INPUT_MPEG_ANY) {
    source->file = open_mpeg_input(source, params, name, &delay, &padding);
    // The flag keeps input_close from closing the process's standard input.
    if (source->file == stdin) source->from_stdin = 1;
  } else {
    open_pcm_input(source, params, name);
  }

  // The -s value takes the place of any header's rate; it must be as usable as a header's.
  const int rate = get_input_rate_hz(params);
  if (source->file && (rate < MIN_INPUT_RATE_HZ || rate > MAX_INPUT_RATE_HZ)) {
    input_error(source, "Unsupported sample rate: %d Hz\n", rate);
    fail_input();
  }

  // skip_remaining and hold_back, used below, are fields of this fifo, so the reset must come
  // before compute_trimming.
  fifo_reset(&source->fifo);
  compute_trimming(source, params, delay, padding);
  uint32_t expected = get_expected_samples(params);
  if (expected != SAMPLES_UNKNOWN) {
    // Signed 64-bit arithmetic lets trimming that exceeds the length go negative and be raised to
    // 0 instead of wrapping. 1000000 samples with 1105 skipped and 500 held back become 998395.
    int64_t trimmed = static_cast<int64_t>(expected) - source->fifo.skip_remaining - source->fifo.hold_back;
    set_expected_samples(params, trimmed < 0 ? 0 : static_cast<uint32_t>(trimmed));
  }
  return source->file ? 1 : -1;
}

// Completes the cleanup even when fclose fails, and reports that through the result.
int input_close(sample_source* source) {
  if (!source) return 0;
  int result = 0;
  if (source->file && !source->from_stdin && std::fclose(source->file) != 0) {
    input_error(source, "Could not close audio input file\n");
    result = -1;
  }
  // The handle is no longer usable, so it is cleared before the MPEG side is shut down.
  source->file = nullptr;
  close_mpeg_input(source);
  // The options outlive the reset here, but the next input_open clears them unless it is given a
  // set of its own.
  input_options options = source->options;
  *source = sample_source{};
  source->options = options;
  return result;
}
