// pcm_compare A B [--max-diff N] [--skip-a N] [--skip-b N]: compares two raw 16-bit little-endian
// PCM files sample by sample over their common length (after skipping the given numbers of
// samples). Prints the samples compared, the largest absolute difference, the RMS difference and
// the PSNR; exits 0 when the largest difference is at most N (default 1), 1 when it is larger or a
// file holds no samples, 2 on a usage error.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool read_pcm(const char* name, std::vector<int16_t>* out) {
  FILE* f = std::fopen(name, "rb");
  if (!f) return false;
  unsigned char b[2];
  while (std::fread(b, 1, 2, f) == 2) out->push_back(static_cast<int16_t>(b[0] | (b[1] << 8)));
  std::fclose(f);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* names[2] = {nullptr, nullptr};
  long max_diff = 1, skip[2] = {0, 0};
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--max-diff") && i + 1 < argc) {
      max_diff = std::atol(argv[++i]);
    } else if (!std::strcmp(argv[i], "--skip-a") && i + 1 < argc) {
      skip[0] = std::atol(argv[++i]);
    } else if (!std::strcmp(argv[i], "--skip-b") && i + 1 < argc) {
      skip[1] = std::atol(argv[++i]);
    } else if (!names[0]) {
      names[0] = argv[i];
    } else if (!names[1]) {
      names[1] = argv[i];
    } else {
      names[0] = nullptr;
      break;
    }
  }
  if (!names[0] || !names[1]) {
    std::fprintf(stderr, "usage: pcm_compare A B [--max-diff N] [--skip-a N] [--skip-b N]\n");
    return 2;
  }
  std::vector<int16_t> pcm[2];
  for (int k = 0; k < 2; ++k) {
    if (!read_pcm(names[k], &pcm[k])) {
      std::fprintf(stderr, "pcm_compare: cannot read '%s'\n", names[k]);
      return 2;
    }
  }
  long na = static_cast<long>(pcm[0].size()) - skip[0], nb = static_cast<long>(pcm[1].size()) - skip[1];
  long n = na < nb ? na : nb;
  if (n <= 0) {
    std::fprintf(stderr, "pcm_compare: no samples to compare\n");
    return 1;
  }
  long worst = 0, at = 0;
  double sum = 0;
  for (long i = 0; i < n; ++i) {
    long d = std::labs(static_cast<long>(pcm[0][skip[0] + i]) - pcm[1][skip[1] + i]);
    if (d > worst) {
      worst = d;
      at = i;
    }
    sum += static_cast<double>(d) * d;
  }
  double rms = std::sqrt(sum / n);
  double psnr = rms > 0 ? 20 * std::log10(32768.0 / rms) : INFINITY;
  std::printf("samples %ld  max_diff %ld (at %ld)  rms %.4f  psnr %.1f dB\n", n, worst, at, rms, psnr);
  return worst <= max_diff ? 0 : 1;
}
