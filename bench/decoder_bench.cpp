// Decoding speed of the frame decoder on the compliance streams (seconds of audio per second).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "decoder/frame_decoder.h"

namespace {

// The shared folder lies next to the checkout: <checkout>/../shared.
std::string shared_dir() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/../../shared";
}

// A path that cannot be opened gives an empty vector, which decode_stream turns into a skipped
// benchmark.
std::vector<unsigned char> load(const char* relative) {
  std::string path = shared_dir() + "/" + relative;
  std::vector<unsigned char> b;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    std::fclose(f);
  }
  return b;
}

void decode_stream(benchmark::State& state, const char* relative, bool use_float) {
  auto bits = load(relative);
  if (bits.empty()) {
    state.SkipWithError("stream not found");
    return;
  }
  // 1152 samples per channel is the largest frame of the three layers, so one call cannot overrun
  // these arrays.
  int16_t l[1152], r[1152];
  float lf[1152], rf[1152];
  long samples = 0;
  int rate = 0;
  for (auto _ : state) {
    // Each pass gets its own decoder, so no queued bytes, overlap or synthesis history carry over
    // from the pass before.
    frame_decoder* d = decoder_create();
    decoder_set_error_sink(d, nullptr);
    mpeg_stream_info info{};
    for (size_t pos = 0; pos < bits.size(); pos += 4096) {
      size_t n = std::min<size_t>(4096, bits.size() - pos);
      int got = use_float ? decode_chunk_float(d, bits.data() + pos, n, lf, rf)
                          : decode_chunk(d, bits.data() + pos, n, l, r, &info);
      // A 4096-byte piece can hold several frames while a call returns at most one, so calls
      // without input drain the queue until one gives 0 or -1.
      while (got > 0) {
        samples += got;
        got = use_float ? decode_chunk_float(d, nullptr, 0, lf, rf) : decode_chunk(d, nullptr, 0, l, r, &info);
      }
    }
    if (info.sample_rate) rate = info.sample_rate;
    decoder_free(d);
  }
  // samples counts one channel over all iterations. Dividing by the rate gives seconds of audio,
  // so 88200 samples at 44100 Hz count as 2, and kIsRate divides that by the elapsed time.
  if (rate) state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(samples) / rate, benchmark::Counter::kIsRate);
}

void BM_Layer3Stereo(benchmark::State& s) { decode_stream(s, "ref-samples/conformance/l3-sin1k0db.bit", false); }
void BM_Layer3Float(benchmark::State& s) { decode_stream(s, "ref-samples/conformance/l3-sin1k0db.bit", true); }
void BM_Layer2Stereo(benchmark::State& s) { decode_stream(s, "ref-samples/conformance/l2-fl10.bit", false); }
void BM_Layer1Stereo(benchmark::State& s) { decode_stream(s, "ref-samples/layer1/l1-fl1.bit", false); }
BENCHMARK(BM_Layer3Stereo);
BENCHMARK(BM_Layer3Float);
BENCHMARK(BM_Layer2Stereo);
BENCHMARK(BM_Layer1Stereo);

}  // namespace
