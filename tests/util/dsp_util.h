// Test helpers for the signal path and the Huffman coder: the standard tables read straight from
// the shared reference text files (independent of the generated sources), a bit reader and an
// independent Huffman decoder built from the standard's code words.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct encoder_state;
struct granule_info;

namespace zt {

// Scalefactor band starts of a sample rate from sfb_bands.txt; false when the rate is missing.
bool load_sfb_bands(int rate, int long_start[23], int short_start[14]);

// Sets the band tables of state for a rate and the derived fields the Huffman coder reads.
bool setup_band_state(encoder_state* state, int rate);

// Prepares a granule as the quantizer's granule set-up does (widths, windows, counts), without the
// coefficient reordering.
void setup_granule(const encoder_state* state, granule_info* gi, int block_type);

// MSB-first bit sink and reader.
struct bit_sink {
  std::vector<uint8_t> bits;  // one entry per bit
  void put(uint64_t value, int n) {
    for (int i = n - 1; i >= 0; --i) bits.push_back(static_cast<uint8_t>((value >> i) & 1));
  }
};

struct bit_source {
  const std::vector<uint8_t>* bits;
  size_t pos = 0;
  bool fail = false;
  int get(int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos >= bits->size()) {
        fail = true;
        return 0;
      }
      v = v * 2 + (*bits)[pos++];
    }
    return v;
  }
};

// Decoder of the standard's Huffman tables, built from huffman_big_values.txt and huffman_count1.txt.
struct reference_huffman {
  struct big_table {
    int xlen = 0;
    int linbits = 0;
    std::map<std::string, std::pair<int, int>> codes;  // code bit string -> (x, y)
  };
  big_table big[32];
  std::map<std::string, int> count1[2];  // code bit string -> 8v + 4w + 2x + y
  bool loaded = false;

  // Decodes one big-values pair with signs and linbits; false on a code that is not in the table.
  bool decode_pair(int table, bit_source& in, int* x, int* y) const;
  // Decodes one count1 quadruple with signs.
  bool decode_quad(int select, bit_source& in, int v[4]) const;
};

const reference_huffman& reference_tables();

}  // namespace zt
