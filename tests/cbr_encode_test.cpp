#include <gtest/gtest.h>

#include <cstdio>

#include "util/bitstream_util.h"
#include "util/pipeline_util.h"
#include "util/plain_quantizer.h"
#include "util/test_util.h"

namespace {

TEST(CbrExplore, Numbers) {
  struct c { int rate, ch, kbps; };
  for (c x : {c{44100, 2, 128}, c{48000, 2, 128}, c{32000, 2, 96}, c{22050, 2, 64}, c{16000, 1, 32}, c{8000, 1, 16}, c{44100,1,64}}) {
    auto pcm = zt::music16(x.rate * 3, x.ch, x.rate);
    pl::encode_setup s; s.rate = x.rate; s.channels = x.ch; s.kbps = x.kbps;
    auto r = pl::encode(pcm, s);
    auto d = bt::decode_mpg123(r.bytes);
    auto m = bt::decode_mad(r.bytes);
    int delay = 0;
    double snr = d.pcm.empty() ? -99 : pq::snr_db(pcm, d.pcm, x.ch, &delay);
    double snr_m = m.pcm.empty() ? -99 : pq::snr_db(pcm, m.pcm, x.ch);
    std::vector<int16_t> empty;
    std::printf("%d %d %d: init %d err %d bytes %zu frames %d mpg123 err %d n %zu snr %.2f delay %d | mad err %d n %zu snr %.2f\n",
                x.rate, x.ch, x.kbps, r.init_result, r.error, r.bytes.size(), r.frames, d.errors, d.pcm.size() / x.ch,
                snr, delay, m.errors, m.pcm.size() / x.ch, snr_m);
  }
}

}  // namespace
namespace {
TEST(CbrExplore, Plain) {
  for (int kbps : {128, 192, 320}) {
  auto pcm = zt::music16(44100 * 3, 2, 44100);
  pq::encode_options o; o.format.kbps = kbps; o.mid_side = true;
  auto r = pq::encode_pcm(pcm, o);
  auto d = bt::decode_mpg123(r.bytes);
  std::printf("plain %d: %.2f\n", kbps, pl::fitted_snr_db(pcm, d.pcm, 2, 3000));
  auto sine = zt::sine16(44100 * 2, 2, 44100, 1000.0, 10000.0);
  r = pq::encode_pcm(sine, o);
  d = bt::decode_mpg123(r.bytes);
  std::printf("plain sine %d: %.2f\n", kbps, pl::fitted_snr_db(sine, d.pcm, 2, 3000));
  pl::encode_setup s; s.kbps = kbps;
  auto e = pl::encode(sine, s);
  d = bt::decode_mpg123(e.bytes);
  std::printf("ours sine %d: %.2f\n", kbps, pl::fitted_snr_db(sine, d.pcm, 2, 3000));
  }
}
}
namespace {
TEST(CbrExplore, Usage) {
  for (int kbps : {128, 192, 320}) {
    auto pcm = zt::music16(44100 * 3, 2, 44100);
    auto sine = zt::sine16(44100 * 2, 2, 44100, 1000.0, 10000.0);
    for (auto* sig : {&pcm, &sine}) {
      pl::encode_setup s; s.kbps = kbps;
      auto e = pl::encode(*sig, s);
      auto frames = bt::read_frames(e.bytes, 0);
      long used = 0, cap = 0; int maxbegin = 0; int ms = 0; int shortb = 0; double gg = 0; int ng = 0; int sfs=0;
      for (auto& f : frames) {
        cap += f.frame_len * 8 - f.sideinfo_len * 8;
        for (int g = 0; g < f.granules; ++g) for (int c = 0; c < f.channels; ++c) { used += f.gr[g][c].part2_3_length; gg += f.gr[g][c].global_gain; ng++; if (f.gr[g][c].block_type == 2) shortb++; if (f.gr[g][c].scalefac_compress) sfs++; }
        maxbegin = std::max(maxbegin, f.main_data_begin);
        ms += f.mode_ext == 2;
      }
      auto d = bt::decode_mpg123(e.bytes);
      std::printf("kbps %d frames %zu used %.3f maxbegin %d ms %d short %d gg %.1f sfs %d rate %d snr %.2f\n", kbps, frames.size(), double(used)/cap, maxbegin, ms, shortb, gg/ng, sfs, d.rate, pl::fitted_snr_db(*sig, d.pcm, 2, 3000));
    }
  }
}
}
