// The committed encoder tables are exactly what their generators make from the shared reference
// tables, so no table is edited by hand or drifts from its source.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/test_util.h"

namespace {

struct generator_case {
  const char* script;              // under tools/gen_tables/
  const char* input;               // under the shared tables: a directory ("") or one file
  bool output_is_directory;        // the generator writes several files into one directory
  std::vector<const char*> files;  // committed outputs under encoder/tables/
};

// Every generated encoder table equals a fresh run of its generator on the shared tables.
TEST(EncoderTables, GeneratedSourcesAreCurrent) {
  const generator_case cases[] = {
      {"bitrate_table.py", "", false, {"bitrate_table.inc"}},
      {"gen_bitstream_tables.py", "", false, {"bitstream_tables.inc"}},
      {"gen_id3_genres.py", "/id3v1_genres.txt", false, {"id3_genres.inc"}},
      {"sfb_bands.py", "/sfb_bands.txt", false, {"sfb_bands.inc"}},
      {"gen_dsp_tables.py",
       "",
       true,
       {"huffman_codes.inc", "analysis_window.inc", "layer3_coding.inc", "replaygain_filters.inc"}},
  };
  const std::string src = zt::source_dir();
  const std::string tables = std::string(zt::shared_dir()) + "/tables";
  for (const generator_case& c : cases) {
    SCOPED_TRACE(c.script);
    zt::temp_dir dir;
    const std::string out = c.output_is_directory ? dir.path : dir.file(c.files[0]);
    const zt::run_result r =
        zt::run({"/usr/bin/python3", src + "/tools/gen_tables/" + c.script, tables + c.input, out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* f : c.files) {
      SCOPED_TRACE(f);
      const std::vector<uint8_t> made = zt::read_file(dir.file(f));
      ASSERT_FALSE(made.empty());
      EXPECT_EQ(made, zt::read_file(src + "/encoder/tables/" + f));
    }
  }
}

}  // namespace
