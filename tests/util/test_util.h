// Helpers shared by the test programs: temporary folders, whole-file I/O, running a program with
// captured output, and small PCM fixtures written in code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zt {

// Paths of the source tree, the read-only shared folder, the built program and tools.
inline const char* source_dir() { return ZEKO_SOURCE_DIR; }
inline const char* shared_dir() { return ZEKO_SHARED_DIR; }
inline const char* program_path() { return ZEKO_PROGRAM; }
inline std::string tool_path(const std::string& name) { return std::string(ZEKO_TOOLS_DIR) + "/" + name; }

// A fresh folder under /tmp, removed with everything in it when the object goes away.
struct temp_dir {
  std::string path;
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
void write_file(const std::string& path, const std::string& text);
bool file_exists(const std::string& path);

struct run_result {
  int exit_code = -1;        // exit status, or 128 + signal number when the program was killed
  std::string out;           // everything written to standard output
  std::string err;           // everything written to standard error
};

// Runs argv[0] with the given arguments (no shell), feeding stdin_data to its standard input.
// The child is killed after timeout_seconds.
run_result run(const std::vector<std::string>& argv, const std::string& stdin_data = "",
               int timeout_seconds = 120);

// True when the command (looked up on PATH) exists.
bool have_command(const std::string& name);

// Little-endian byte appenders for building fixtures.
void put_u16le(std::vector<uint8_t>& b, uint32_t v);
void put_u32le(std::vector<uint8_t>& b, uint32_t v);
void put_u16be(std::vector<uint8_t>& b, uint32_t v);
void put_u32be(std::vector<uint8_t>& b, uint32_t v);
void put_tag(std::vector<uint8_t>& b, const char* four_chars);

// A canonical 16-bit PCM WAV file of interleaved samples.
std::vector<uint8_t> make_wav16(const std::vector<int16_t>& interleaved, int channels, int rate);

// Test signals in 16-bit units: a sine, and a music-like mix of partials with a slow envelope and a
// little noise (deterministic for a given seed). Interleaved when channels is 2.
std::vector<int16_t> sine16(int frames, int channels, int rate, double hz, double amplitude);
std::vector<int16_t> music16(int frames, int channels, int rate, uint32_t seed = 1);

}  // namespace zt
