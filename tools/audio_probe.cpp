// Opens an audio input the way the encoder does and prints what the reader found and delivered:
//   audio_probe [-r] [-m] [-x] [-s HZ] [--bitwidth N] [--signed|--unsigned] [--big-endian]
//               [--swap-channel] [--decode-mp3delay N] [--quiet] [--samples] FILE|-
// First line: "channels C rate R expected E" (E = -1 when unknown); with --samples one line per
// sample frame, "left right" as 8-digit hex; last line: "total N".
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "encoder/encoder_params.h"
#include "frontend/audio_reader.h"

int main(int argc, char** argv) {
  input_options opt;
  bool dump = false, mono = false;
  const char* name = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (!std::strcmp(a, "-r")) opt.input_type = INPUT_RAW;
    else if (!std::strcmp(a, "-m")) mono = true;
    else if (!std::strcmp(a, "-x")) opt.swap_bytes_option = 1;
    else if (!std::strcmp(a, "-s")) opt.input_rate_override = std::atoi(value());
    else if (!std::strcmp(a, "--bitwidth")) opt.raw_bit_width = std::atoi(value());
    else if (!std::strcmp(a, "--signed")) opt.raw_signedness = 1;
    else if (!std::strcmp(a, "--unsigned")) opt.raw_signedness = 0;
    else if (!std::strcmp(a, "--big-endian")) opt.raw_big_endian = 1;
    else if (!std::strcmp(a, "--swap-channel")) opt.swap_channels = 1;
    else if (!std::strcmp(a, "--decode-mp3delay")) {
      opt.mp3_delay_override = std::atoi(value());
      opt.mp3_delay_override_set = 1;
    } else if (!std::strcmp(a, "--quiet")) opt.silence_level = 10;
    else if (!std::strcmp(a, "--samples")) dump = true;
    else name = a;
  }
  if (!name) {
    std::fprintf(stderr, "usage: audio_probe [options] FILE|-\n");
    return 2;
  }
  if (opt.input_type == INPUT_UNKNOWN) opt.input_type = input_type_from_extension(name);

  encoder_params* params = encoder_create();
  if (!params) return 2;
  set_input_channels(params, mono ? 1 : 2);
  if (opt.input_rate_override) set_input_rate_hz(params, opt.input_rate_override);
  sample_source source;
  if (input_open(&source, params, &opt, name) < 0) {
    std::fprintf(stderr, "Can't init infile '%s'\n", name);
    encoder_close(params);
    return 1;
  }
  uint32_t expected = get_expected_samples(params);
  std::printf("channels %d rate %d expected %" PRId64 "\n", get_input_channels(params), get_input_rate_hz(params),
              expected == SAMPLES_UNKNOWN ? int64_t{-1} : int64_t{expected});
  static int32_t pcm[2][INPUT_FRAME_SAMPLES];
  int64_t total = 0;
  int n;
  while ((n = input_read_frame(&source, params, pcm)) > 0) {
    if (dump)
      for (int i = 0; i < n; ++i) std::printf("%08" PRIx32 " %08" PRIx32 "\n", uint32_t(pcm[0][i]), uint32_t(pcm[1][i]));
    total += n;
  }
  std::printf("total %" PRId64 "\n", total);
  input_close(&source);
  encoder_close(params);
  return n < 0 ? 3 : 0;
}
