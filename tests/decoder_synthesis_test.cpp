// The synthesis filterbank's building blocks: the fast matrixing transform and the window build.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include "decoder/decoder_internal.h"
#include "decoder/frame_decoder.h"
#include "util/test_util.h"

namespace {

// The fast 32-point transform equals the direct sum of the standard's matrixing within 100 dB.
TEST(DecoderSynthesis, FastTransformMatchesFormula) {
  frame_decoder* d = decoder_create();  // builds the tables
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  double signal = 0, noise = 0;
  for (int round = 0; round < 50; ++round) {
    float in[32], out[32];
    for (float& v : in) v = u(rng);
    synthesis_dct32(in, out);
    for (int m = 0; m < 32; ++m) {
      double ref = 0;
      for (int k = 0; k < 32; ++k) ref += in[k] * std::cos(M_PI * m * (2 * k + 1) / 64.0);
      signal += ref * ref;
      noise += (ref - out[m]) * (ref - out[m]);
    }
  }
  EXPECT_GT(10 * std::log10(signal / noise), 100.0) << "seed 7";
  decoder_free(d);
}

// Walking the half window with a scale that flips sign every 64 values gives -scale x D[i] for
// every i, with D the standard's window as the shared table lists it.
TEST(DecoderSynthesis, WindowBuildGivesStandardWindow) {
  frame_decoder* d = decoder_create();
  std::ifstream f(std::string(zt::shared_dir()) + "/tables/synthesis_window_D.txt");
  ASSERT_TRUE(f.good());
  std::string line;
  int checked = 0;
  const float* w = synthesis_window();
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    int i;
    double printed, exact;
    in >> i >> printed >> exact;
    ASSERT_GE(i, 0);
    ASSERT_LT(i, 512);
    EXPECT_FLOAT_EQ(w[i], static_cast<float>(-SYNTH_SCALE * exact)) << i;
    ++checked;
  }
  EXPECT_EQ(checked, 512);
  decoder_free(d);
}

}  // namespace

namespace {

// The committed decoder tables are exactly what the generator makes from the shared tables.
TEST(DecoderTables, GeneratedSourceIsCurrent) {
  zt::temp_dir dir;
  std::string src = zt::source_dir();
  auto r = zt::run({"/usr/bin/python3", src + "/tools/gen_tables/gen_decoder_tables.py",
                    std::string(zt::shared_dir()) + "/tables", dir.file("t.inc")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(zt::read_file(dir.file("t.inc")), zt::read_file(src + "/decoder/tables/decoder_tables.inc"));
}

}  // namespace
