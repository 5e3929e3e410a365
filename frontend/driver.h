// Program driver: the destination selector, the read-meter-encode-send-write loop and its exit codes.
//
//   zekocast ip[:port[:ttl]] [encoding options] infile outfile
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

struct encoder_params;

constexpr unsigned DEFAULT_RTP_PORT = 5004;
constexpr unsigned DEFAULT_MULTICAST_TTL = 2;
constexpr int SAMPLES_PER_READ = 1152;          // samples per channel per block
constexpr int OUTPUT_BUFFER_SIZE = 147456;      // room handed to every encode and flush call
constexpr int FILE_NAME_SIZE = 1025;            // characters of each file-name buffer
constexpr int DESTINATION_ADDRESS_SIZE = 16;    // at most 15 address characters and a zero
constexpr unsigned MAX_RTP_PORT = 65535;

// The usage text printed when the selector or the files are missing.
extern const char USAGE_TEXT[];

// Where the packets go.
struct destination {
  char address[DESTINATION_ADDRESS_SIZE];  // digits and dots only
  unsigned port;                           // DEFAULT_RTP_PORT unless given
  unsigned ttl;                            // DEFAULT_MULTICAST_TTL unless given
};

// Scans ip[:port[:ttl]]: the longest run of at most 15 digits and dots, then optionally ":" and the
// port in decimal, then optionally ":" and the TTL in decimal; any character after the TTL is a
// fourth item. Returns the number of items converted (0..4); 0 for a null or empty text. A port
// above 65535 or a TTL too large for 32 bits counts as 4 (refused). dest keeps its defaults for
// the items not converted.
int scan_destination_selector(const char* text, destination* dest);

// True when the scan's item count stands for an accepted selector (1, 2 or 3 items).
bool destination_selector_accepted(int items);

// The input and the encoder of one run, as the streaming loop sees them. Each step has the result
// convention of the module behind it: read_block gives n > 0 samples per channel, 0 at the end,
// < 0 after a read error; encode_block and flush give a byte count or a negative error code.
struct stream_source {
  void* context;
  int (*read_block)(void* context, int32_t pcm[2][SAMPLES_PER_READ]);
  int (*encode_block)(void* context, const int32_t left[SAMPLES_PER_READ],
                      const int32_t right[SAMPLES_PER_READ], int n, uint8_t* out, int out_size);
  int (*flush)(void* context, uint8_t* out, int out_size);
};

// Everything the loop needs, allocated once per run.
struct stream_buffers {
  int32_t pcm[2][SAMPLES_PER_READ];   // left channel, then right channel
  // Room handed to every encode and flush call: OUTPUT_BUFFER_SIZE, or more when the tags that open
  // the stream (a version 2 tag with a large picture) would not fit into the first call's output.
  std::vector<uint8_t> out = std::vector<uint8_t>(OUTPUT_BUFFER_SIZE);
  bool draw_meter = true;  // level meter on (off for -S, --silent and --quiet)
  bool oversize_reported = false;  // a packet too large for one datagram has been reported
  int held_position;       // level meter: highest bar position so far
  int previous_position;   // level meter: position of the block before
};

enum stream_result : int {
  STREAM_OK = 0,
  STREAM_READ_ERROR,      // the input failed; what was read has been encoded, flushed and sent
  STREAM_WRITE_ERROR,     // the output failed; the encoder was flushed and its bytes were sent
  STREAM_ENCODE_ERROR,    // encode or flush returned a negative count; nothing more was sent
};

// Until the input ends: read a block, draw the level meter, encode, send one RTP packet, write the
// same bytes to output. Then flush, send and write the last bytes. Prints a message for every
// failure it returns.
stream_result stream_loop(const stream_source* source, stream_buffers* buffers, FILE* output,
                          const char* output_name);

// The streaming routine on UTF-8 arguments (argv[0] the program name, argv[1] the selector) with a
// handle made by the entry. Returns the exit code: 0, 1 or -1.
int stream_main(encoder_params* params, int argc, char** argv);

// The program entry: console set-up, handle, stream_main, clean-up. Returns the exit code.
int program_entry(int argc, char** argv);

