// zekodec IN OUT [--raw|--wav] [--float]: decodes an MPEG audio file (layer I, II or III) with the
// project's decoder to 16-bit little-endian raw PCM (default) or a WAV file; --float writes 32-bit
// float samples (full scale 1.0) instead. Errors go to standard error; the exit code is 1 when
// nothing could be decoded.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/frame_decoder.h"

namespace {

void put_le(std::vector<unsigned char>& b, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

std::vector<unsigned char> wav_header(uint32_t data_bytes, int channels, int rate, bool is_float) {
  std::vector<unsigned char> h;
  int sample_bytes = is_float ? 4 : 2;
  h.insert(h.end(), {'R', 'I', 'F', 'F'});
  put_le(h, 36 + data_bytes, 4);
  h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_le(h, 16, 4);
  put_le(h, is_float ? 3 : 1, 2);
  put_le(h, channels, 2);
  put_le(h, rate, 4);
  put_le(h, rate * channels * sample_bytes, 4);
  put_le(h, channels * sample_bytes, 2);
  put_le(h, sample_bytes * 8, 2);
  h.insert(h.end(), {'d', 'a', 't', 'a'});
  put_le(h, data_bytes, 4);
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  const char* in_name = nullptr;
  const char* out_name = nullptr;
  bool wav = false, is_float = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--raw"))
      wav = false;
    else if (!std::strcmp(argv[i], "--wav"))
      wav = true;
    else if (!std::strcmp(argv[i], "--float"))
      is_float = true;
    else if (!in_name)
      in_name = argv[i];
    else if (!out_name)
      out_name = argv[i];
    else {
      std::fprintf(stderr, "zekodec: unexpected argument '%s'\n", argv[i]);
      return 2;
    }
  }
  if (!in_name || !out_name) {
    std::fprintf(stderr, "usage: zekodec IN OUT [--raw|--wav] [--float]\n");
    return 2;
  }
  FILE* in = std::strcmp(in_name, "-") ? std::fopen(in_name, "rb") : stdin;
  if (!in) {
    std::fprintf(stderr, "zekodec: cannot open '%s'\n", in_name);
    return 1;
  }
  frame_decoder* d = decoder_create();
  if (!d) {
    std::fprintf(stderr, "zekodec: out of memory\n");
    return 1;
  }
  std::vector<unsigned char> pcm;
  int channels = 0, rate = 0;
  long frames = 0;
  int16_t l16[1152], r16[1152];
  float lf[1152], rf[1152];
  mpeg_stream_info info{};
  bool failed = false;
  auto run = [&](const unsigned char* bytes, size_t n) -> int {
    int got = is_float ? decode_chunk_float(d, bytes, n, lf, rf) : decode_chunk(d, bytes, n, l16, r16, &info);
    if (got <= 0) return got;
    int ch = decoder_channels(d);
    if (!channels) {
      channels = ch;
    } else if (ch != channels) {
      std::fprintf(stderr, "zekodec: channel count changed; stopping\n");
      failed = true;
      return -1;
    }
    if (!is_float && info.sample_rate) rate = info.sample_rate;
    ++frames;
    for (int i = 0; i < got; ++i) {
      for (int c = 0; c < channels; ++c) {
        if (is_float) {
          float v = (c ? rf[i] : lf[i]) / 32768.0f;
          uint32_t u;
          std::memcpy(&u, &v, 4);
          put_le(pcm, u, 4);
        } else {
          put_le(pcm, static_cast<uint16_t>(c ? r16[i] : l16[i]), 2);
        }
      }
    }
    return got;
  };
  std::vector<unsigned char> buf(4096);
  size_t n;
  while (!failed && (n = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
    int r = run(buf.data(), n);
    while (r > 0) r = run(nullptr, 0);
    if (r < 0) break;
  }
  // Drain what is still queued; a frame's header alone gives one empty result, so allow a few.
  for (int idle = 0; !failed && idle < 3;) {
    int r = run(nullptr, 0);
    if (r < 0) break;
    idle = r > 0 ? 0 : idle + 1;
  }
  if (in != stdin) std::fclose(in);
  if (is_float && !rate) {
    // The float call reports no stream facts; take the rate from a 16-bit pass over nothing.
    mpeg_stream_info i2{};
    decode_chunk(d, nullptr, 0, l16, r16, &i2);
    rate = i2.sample_rate;
  }
  decoder_free(d);
  if (frames == 0) {
    std::fprintf(stderr, "zekodec: no frame could be decoded from '%s'\n", in_name);
    return 1;
  }
  FILE* out = std::strcmp(out_name, "-") ? std::fopen(out_name, "wb") : stdout;
  if (!out) {
    std::fprintf(stderr, "zekodec: cannot create '%s'\n", out_name);
    return 1;
  }
  if (wav) {
    auto h = wav_header(static_cast<uint32_t>(pcm.size()), channels, rate, is_float);
    std::fwrite(h.data(), 1, h.size(), out);
  }
  std::fwrite(pcm.data(), 1, pcm.size(), out);
  if (out != stdout && std::fclose(out) != 0) {
    std::fprintf(stderr, "zekodec: cannot write '%s'\n", out_name);
    return 1;
  }
  return 0;
}
