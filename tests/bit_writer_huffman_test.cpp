// The writer's Huffman coding, judged by an independent reader built from the standard's code tables
// in the shared reference files: every table, every value pair (with escapes and signs), both count1
// tables.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "encoder/bit_writer.h"
#include "util/bitstream_util.h"
#include "util/test_util.h"

namespace {

struct code_table {
  int xlen = 0;
  int linbits = 0;
  std::map<std::pair<int, uint32_t>, std::pair<int, int>> words;  // (length, code) -> (x, y)
};

// Tables 0..31 and count1 tables A (32) and B (33) from the reference files.
std::vector<code_table> load_tables() {
  std::vector<code_table> t(34);
  std::ifstream big(std::string(zt::shared_dir()) + "/tables/huffman_big_values.txt");
  std::string line;
  int current = -1, row = 0;
  while (std::getline(big, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    if (line.rfind("table", 0) == 0) {
      std::string word;
      ls >> word >> current >> t[current].xlen >> t[current].linbits;
      row = 0;
      continue;
    }
    for (int y = 0; y < t[current].xlen; ++y) {
      std::string code;
      int length;
      ls >> code >> length;
      t[current].words[{length, static_cast<uint32_t>(std::stoul(code, nullptr, 16))}] = {row, y};
    }
    ++row;
  }
  std::ifstream quad(std::string(zt::shared_dir()) + "/tables/huffman_count1.txt");
  while (std::getline(quad, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string which, code;
    int index, v, w, x, y, length;
    ls >> which >> index >> v >> w >> x >> y >> code >> length;
    t[which == "A" ? 32 : 33].words[{length, static_cast<uint32_t>(std::stoul(code, nullptr, 16))}] = {index, 0};
  }
  return t;
}

struct reader {
  const std::vector<uint8_t>& b;
  size_t bit;
  uint32_t get(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++bit) v = (v << 1) | ((b[bit >> 3] >> (7 - (bit & 7))) & 1u);
    return v;
  }
  std::pair<int, int> word(const code_table& t) {
    uint32_t code = 0;
    for (int len = 1; len <= 19; ++len) {
      code = (code << 1) | get(1);
      auto it = t.words.find({len, code});
      if (it != t.words.end()) return it->second;
    }
    ADD_FAILURE() << "no code word at bit " << bit;
    return {0, 0};
  }
};

// A writer whose one composed frame is longer than anything written here.
struct huffman_fixture {
  bt::writer_fixture fx{bt::stream_format{}};
  huffman_fixture() { compose_header(fx.state.get(), 1 << 29); }
  size_t start() const { return 8 * static_cast<size_t>(fx.state->sideinfo_len); }
  void finish() {
    const int pad = fx.state->writer.free_bits;
    put_bits(fx.state.get(), 0, pad);
    fx.copy_out(1);
  }
};

// Every pair of every big-values table (values up to the table's escape range, random signs) is
// written so that the standard's code words, escape bits and signs read back, with the bit count the
// writer reports; table 14 is written as table 16.
TEST(WriterHuffman, EveryPairOfEveryTableReadsBack) {
  const std::vector<code_table> tables = load_tables();
  std::mt19937 rng(1234);
  for (int table = 1; table < 32; ++table) {
    if (table == 4) continue;
    SCOPED_TRACE(testing::Message() << "table " << table << " seed 1234");
    const code_table& ref = tables[table == 14 ? 16 : table];
    const int linbits = table == 14 ? 1 : ref.linbits;
    const int xlen = table == 14 ? 16 : ref.xlen;
    // All pairs of the code table, then escaped values for the linbits tables.
    std::vector<std::pair<int, int>> pairs;
    for (int x = 0; x < xlen; ++x) {
      for (int y = 0; y < xlen; ++y) pairs.push_back({x, y});
    }
    if (table >= 16) {
      const int top = 15 + (1 << linbits) - 1;
      for (int i = 0; i < 64; ++i) pairs.push_back({15 + static_cast<int>(rng() % (top - 14)), static_cast<int>(rng() % (top + 1))});
      pairs.push_back({top, top});
    }
    huffman_fixture h;
    granule_info g{};
    int bits = 0;
    for (size_t i = 0; i < pairs.size(); i += GRANULE_LINES / 2) {
      const size_t n = std::min(pairs.size() - i, static_cast<size_t>(GRANULE_LINES / 2));
      for (size_t k = 0; k < n; ++k) {
        g.quantized[2 * k] = pairs[i + k].first;
        g.quantized[2 * k + 1] = pairs[i + k].second;
        g.coeffs[2 * k] = (rng() & 1) ? -1.0f : 1.0f;
        g.coeffs[2 * k + 1] = (rng() & 1) ? -1.0f : 1.0f;
      }
      bits += write_pairs(h.fx.state.get(), &g, table, 0, static_cast<int>(2 * n));
      // Keep the signs of this batch for the check below.
      for (size_t k = 0; k < n; ++k) {
        pairs[i + k].first *= g.coeffs[2 * k] < 0 ? -1 : 1;
        pairs[i + k].second *= g.coeffs[2 * k + 1] < 0 ? -1 : 1;
      }
    }
    h.finish();
    reader r{h.fx.bytes, h.start()};
    for (const auto& [sx, sy] : pairs) {
      auto [x, y] = r.word(ref);
      if (linbits && x == 15) x += static_cast<int>(r.get(linbits));
      if (x != 0 && r.get(1)) x = -x;
      if (linbits && y == 15) y += static_cast<int>(r.get(linbits));
      if (y != 0 && r.get(1)) y = -y;
      // A negative zero keeps no sign: compare magnitudes where the value is 0.
      ASSERT_EQ(x, sx == 0 ? 0 : sx);
      ASSERT_EQ(y, sy == 0 ? 0 : sy);
    }
    EXPECT_EQ(r.bit - h.start(), static_cast<size_t>(bits));
  }
}

// Every quadruple of both count1 tables, with random signs, reads back with the standard's code
// words and the signs in the order v, w, x, y.
TEST(WriterHuffman, EveryQuadrupleOfBothCount1Tables) {
  const std::vector<code_table> tables = load_tables();
  std::mt19937 rng(99);
  for (int select : {0, 1}) {
    huffman_fixture h;
    granule_info g{};
    g.count1table_select = select;
    std::vector<int> values;
    for (int rep = 0; rep < 4; ++rep) {
      for (int index = 0; index < 16; ++index) {
        for (int k = 0; k < 4; ++k) values.push_back(((index >> (3 - k)) & 1) * ((rng() & 1) ? -1 : 1));
      }
    }
    for (size_t i = 0; i < values.size(); ++i) {
      g.quantized[i] = std::abs(values[i]);
      g.coeffs[i] = values[i] < 0 ? -0.5f : 0.5f;
    }
    g.big_values = 0;
    g.count1_end = static_cast<int>(values.size());
    const int bits = write_quadruples(h.fx.state.get(), &g);
    h.finish();
    reader r{h.fx.bytes, h.start()};
    for (size_t i = 0; i < values.size(); i += 4) {
      const int index = r.word(tables[32 + select]).first;
      for (int k = 0; k < 4; ++k) {
        int v = (index >> (3 - k)) & 1;
        ASSERT_EQ(v, std::abs(values[i + k])) << "select " << select << " quadruple " << i / 4;
      }
      for (int k = 0; k < 4; ++k) {
        if (values[i + k] != 0) {
          ASSERT_EQ(static_cast<int>(r.get(1)), values[i + k] < 0 ? 1 : 0);
        }
      }
    }
    EXPECT_EQ(r.bit - h.start(), static_cast<size_t>(bits));
  }
}

// Table 0 writes nothing whatever the region holds, and an empty region writes nothing.
TEST(WriterHuffman, TableZeroAndEmptyRegionsWriteNothing) {
  huffman_fixture h;
  granule_info g{};
  for (int i = 0; i < 16; ++i) g.quantized[i] = i;
  EXPECT_EQ(write_pairs(h.fx.state.get(), &g, 0, 0, 16), 0);
  EXPECT_EQ(write_pairs(h.fx.state.get(), &g, 15, 8, 8), 0);
  EXPECT_EQ(h.fx.state->writer.bits_written, 0);  // not even the header has entered the stream
}

}  // namespace
