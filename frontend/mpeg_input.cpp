/*
 * Opens MPEG audio, finds the first usable frame header and turns the stream into blocks of 16-bit
 * samples. open_mpeg_input must succeed first: it runs find_first_frame, which creates the
 * decoder, and then sets channels, rate and expected length on the encoder handle. After that
 * read_mpeg_frame pulls one frame at a time through decode_next_frame and checks that the format
 * has not changed. They all share source->mpeg, where a null decoder marks the end of decoding.
 */
#include "frontend/mpeg_input.h"

#include <cstring>

#include "encoder/encoder_params.h"
#include "frontend/audio_reader.h"
#include "frontend/console.h"
#include "frontend/file_util.h"

namespace {

constexpr int MPEG_READ_CHUNK = 1024;   // bytes fed to the decoder per read
constexpr int HEADER_SEARCH_FEED = 100; // bytes fed while the first header is parsed

size_t read_bytes(FILE* stream, unsigned char* into, size_t n) { return std::fread(into, 1, n, stream); }

void close_on_failure(sample_source* source, FILE* stream) {
  if (stream && stream != stdin && std::fclose(stream) != 0) input_error(source, "Could not close audio input file\n");
  close_mpeg_input(source);
}

}  // namespace

int mpeg_header_acceptable(sample_source* source, const unsigned char b[4]) {
  int& kind = source->options.input_type;
  // The frame sync is eleven set bits. For example 0xff 0xfb passes, and its layer bits (0xfb &
  // 0x06 = 0x02) select Layer III below.
  if (b[0] != 0xff || (b[1] & 0xe0) != 0xe0) return 0;
  // Version bits 01 are reserved.
  if ((b[1] & 0x18) == 0x08) return 0;
  switch (b[1] & 0x06) {
    case 0x02:
      if (kind != INPUT_MP3 && kind != INPUT_MPEG_ANY) return 0;
      kind = INPUT_MP3;
      break;
    case 0x04:
      if (kind != INPUT_MP2 && kind != INPUT_MPEG_ANY) return 0;
      kind = INPUT_MP2;
      break;
    case 0x06:
      if (kind != INPUT_MP1 && kind != INPUT_MPEG_ANY) return 0;
      kind = INPUT_MP1;
      break;
    default:
      return 0;
  }
  int bitrate_index = b[2] >> 4;
  // Bitrate index 15 and sample rate index 3 are invalid. Index 0 passes because it marks free
  // format, which find_first_frame handles.
  if (bitrate_index == 15 || ((b[2] >> 2) & 3) == 3) return 0;
  // MPEG-1 Layer II: bitrate and mode combinations the standard does not allow.
  if ((b[1] & 0x18) == 0x18 && (b[1] & 0x06) == 0x04) {
    bool single = (b[3] >> 6) == 3;
    if (!single && (bitrate_index == 1 || bitrate_index == 2 || bitrate_index == 3 || bitrate_index == 5)) return 0;
    if (single && bitrate_index >= 11 && bitrate_index <= 14) return 0;
  }
  // Emphasis value 2 is reserved, so such bytes are more likely a chance match than a header.
  if ((b[3] & 3) == 2) return 0;
  return 1;
}

int find_first_frame(sample_source* source, FILE* stream, mpeg_stream_info* info, int* delay, int* padding) {
  mpeg_input& m = source->mpeg;
  // Each pass starts with a new decoder and cleared info, and continues from the current stream
  // position without rewinding.
  for (;;) {
    *info = mpeg_stream_info{};
    decoder_free(m.decoder);
    m.decoder = decoder_create();
    if (!m.decoder) return -1;
    bool quiet = source->options.silence_level >= 10;
    decoder_set_message_sink(m.decoder, quiet ? nullptr : console_vmessage);
    decoder_set_error_sink(m.decoder, quiet ? nullptr : console_verror);
    decoder_set_debug_sink(m.decoder, console_vreport);
    m.free_format = 0;

    unsigned char buf[HEADER_SEARCH_FEED];
    if (read_bytes(stream, buf, 4) != 4) return -1;
    // A loop, since several tags may follow one another. Four bytes of the ten-byte tag header are
    // in buf and the other six go to rest.
    while (std::memcmp(buf, "ID3", 3) == 0) {
      unsigned char rest[6];
      if (read_bytes(stream, rest, 6) != 6) return -1;
      // The size holds seven bits per byte and excludes the tag header: bytes 0, 0, 2, 1 give 2 *
      // 128 + 1 = 257 bytes to skip.
      int64_t size = (int64_t{rest[2] & 0x7f} << 21) | ((rest[3] & 0x7f) << 14) | ((rest[4] & 0x7f) << 7) |
                     (rest[5] & 0x7f);
      skip_bytes(stream, size, SEEK_CUR);
      if (read_bytes(stream, buf, 4) != 4) return -1;
    }
    if (buf[0] == 'A' && buf[1] == 'i' && buf[2] == 'D' && buf[3] == 1) {
      unsigned char len[2];
      if (read_bytes(stream, len, 2) != 2) return -1;
      int length = len[0] | (len[1] << 8);
      input_note(source, "Album ID found.  length=%i \n", length);
      // The length includes the six bytes already read, so a length of 100 skips 94 more.
      skip_bytes(stream, length - 6, SEEK_CUR);
      if (read_bytes(stream, buf, 4) != 4) return -1;
    }
    // Slides a four-byte window forward one byte at a time, so a header is found at any alignment.
    while (!mpeg_header_acceptable(source, buf)) {
      std::memmove(buf, buf + 1, 3);
      int c = std::fgetc(stream);
      if (c == EOF) return -1;
      buf[3] = static_cast<unsigned char>(c);
    }
    if ((buf[2] >> 4) == 0) {
      input_note(source, "Input file is freeformat.\n");
      m.free_format = 1;
    }
    int16_t left[1152], right[1152];
    // These four bytes have already left the stream, so the decoder must get them before anything
    // that follows.
    if (decode_chunk_with_info(m.decoder, buf, 4, left, right, info, delay, padding) == -1) return -1;
    while (!info->header_seen) {
      // A short read counts as failure, even if some bytes arrived.
      if (read_bytes(stream, buf, HEADER_SEARCH_FEED) != HEADER_SEARCH_FEED) return -1;
      if (decode_chunk_with_info(m.decoder, buf, HEADER_SEARCH_FEED, left, right, info, delay, padding) == -1)
        return -1;
    }
    if (info->bitrate_kbps != 0 || m.free_format) {
      // Without a frame count the length is unknown; -1 makes open_mpeg_input try an estimate from
      // the file size.
      if (info->total_frames < 1) info->total_samples = -1;
      m.info = *info;
      return 0;
    }
    input_error(source, "fail to sync...\n");
  }
}

FILE* open_mpeg_input(sample_source* source, encoder_params* params, const char* name, int* delay, int* padding) {
  set_expected_samples(params, SAMPLES_UNKNOWN);
  FILE* stream;
  bool from_stdin = std::strcmp(name, "-") == 0;
  if (from_stdin) {
    stream = stdin;
    set_binary_mode(stdin);
  } else {
    stream = open_file_utf8(name, "rb");
    if (!stream) {
      input_error(source, "Could not find \"%s\".\n", name);
      return nullptr;
    }
  }
  mpeg_stream_info& info = source->mpeg.info;
  if (find_first_frame(source, stream, &info, delay, padding) == -1) {
    input_error(source, "Error reading headers in mp3 input file %s.\n", name);
    close_on_failure(source, stream);
    return nullptr;
  }
  if (set_input_channels(params, info.channels) != 0) {
    input_error(source, "Unsupported number of channels: %ud\n", static_cast<unsigned>(info.channels));
    close_on_failure(source, stream);
    return nullptr;
  }
  int rate = source->options.input_rate_override ? source->options.input_rate_override : info.sample_rate;
  set_input_rate_hz(params, rate);
  uint32_t expected = info.total_samples > 0 ? static_cast<uint32_t>(info.total_samples) : SAMPLES_UNKNOWN;
  if (expected == SAMPLES_UNKNOWN && !from_stdin) {
    int64_t size = file_size(stream);
    if (size > 0 && info.bitrate_kbps > 0) {
      // Size in bits over bits per second gives seconds, times rate gives samples: 4,000,000 bytes
      // at 128 kbps last 250 s, or 11,025,000 samples at 44100 Hz. It is approximate, as the size
      // includes tags and the bitrate is the first frame's.
      double estimate = rate * (static_cast<double>(size) * 8.0 / (info.bitrate_kbps * 1000.0));
      // The range check keeps the conversion to uint32_t defined.
      if (estimate >= 0 && estimate < static_cast<double>(SAMPLES_UNKNOWN)) {
        expected = static_cast<uint32_t>(estimate);
        info.total_samples = static_cast<int>(expected > 0x7fffffffu ? 0x7fffffffu : expected);
      }
    }
  }
  set_expected_samples(params, expected);
  source->mpeg_total_samples = expected;
  return stream;
}

int decode_next_frame(sample_source* source, FILE* stream, int16_t left[1152], int16_t right[1152]) {
  mpeg_input& m = source->mpeg;
  if (!m.decoder) return -1;
  // Passing no input asks for a frame from data the decoder already holds, before more is read.
  int n = decode_chunk(m.decoder, nullptr, 0, left, right, &m.info);
  if (n != 0) return n;
  unsigned char buf[MPEG_READ_CHUNK];
  for (;;) {
    size_t got = stream ? read_bytes(stream, buf, sizeof buf) : 0;
    if (got == 0) break;
    n = decode_chunk(m.decoder, buf, got, left, right, &m.info);
    if (n == -1) {
      close_mpeg_input(source);
      return -1;
    }
    // Zero means the decoder needs more input, so the loop reads another chunk.
    if (n > 0) return n;
  }
  // At the end of the stream, one last call collects a frame still held in the decoder.
  n = decode_chunk(m.decoder, nullptr, 0, left, right, &m.info);
  if (n > 0) return n;
  close_mpeg_input(source);
  return -1;
}

int read_mpeg_frame(sample_source* source, encoder_params* params, int16_t left[1152], int16_t right[1152]) {
  int n = decode_next_frame(source, source->file, left, right);
  // The end of the stream and a decoding error both arrive here as a negative count and both
  // become 0.
  if (n < 0) {
    std::memset(left, 0, sizeof(int16_t) * 1152);
    std::memset(right, 0, sizeof(int16_t) * 1152);
    return 0;
  }
  const mpeg_stream_info& info = source->mpeg.info;
  int result = n;
  if (get_input_channels(params) != info.channels) {
    input_error(source, "Error: number of channels has changed in %s - not supported\n", "MP3 file");
    // Does not return yet, so a simultaneous rate change is reported too.
    result = -1;
  }
  // Must choose the rate as open_mpeg_input does; otherwise an override of 48000 on a 44100 Hz
  // file would fail at every frame.
  int rate = source->options.input_rate_override ? source->options.input_rate_override : info.sample_rate;
  if (get_input_rate_hz(params) != rate) {
    input_error(source, "Error: sample frequency has changed in %s - not supported\n", "MP3 file");
    return -1;
  }
  return result;
}

void close_mpeg_input(sample_source* source) {
  if (!source) return;
  decoder_free(source->mpeg.decoder);
  // Clearing the pointer makes later decode_next_frame calls return -1 instead of using a freed
  // decoder.
  source->mpeg.decoder = nullptr;
}
