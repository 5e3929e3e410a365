#include "frontend/driver.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "encoder/config_report.h"
#include "encoder/encode_entry.h"
#include "encoder/encoder_init.h"
#include "encoder/encoder_params.h"
#include "frontend/audio_reader.h"
#include "frontend/console.h"
#include "frontend/file_util.h"
#include "frontend/help_screens.h"
#include "frontend/option_parser.h"
#include "frontend/rtp_sender.h"
#include "platform/system.h"

const char USAGE_TEXT[] =
    "Encode (via ZEKO) to mp3 with RTP streaming of the output\n\n"
    "    zekocast ip[:port[:ttl]] [zeko encoding options] infile outfile\n\n"
    "    examples:\n"
    "      arecord -b 16 -s 22050 -w | ./zekocast 224.17.23.42:5004:2 -b 56 - /dev/null\n"
    "      arecord -b 16 -s 44100 -w | ./zekocast 10.1.1.42 -V2 -b128 -B256 - my_mp3file.mp3\n\n";

// ---- Destination selector -----------------------------------------------------------------------

namespace {

enum number_scan { NO_NUMBER, NUMBER, NUMBER_TOO_LARGE };

// Reads a run of decimal digits at *p into value when there is one and it is at most max.
number_scan scan_number(const char*& p, unsigned max, unsigned* value) {
  if (*p < '0' || *p > '9') return NO_NUMBER;
  uint64_t v = 0;
  const char* q = p;
  while (*q >= '0' && *q <= '9') {
    v = v * 10 + static_cast<unsigned>(*q - '0');
    if (v > max) return NUMBER_TOO_LARGE;
    ++q;
  }
  *value = static_cast<unsigned>(v);
  p = q;
  return NUMBER;
}

// The item count of a scan that met a number out of range: the selector is refused as if it had
// a fourth item, rather than streaming to a port the user did not ask for.
constexpr int REFUSED_SELECTOR = 4;

}  // namespace

int scan_destination_selector(const char* text, destination* dest) {
  if (text == nullptr || text[0] == 0) return 0;
  const char* p = text;
  int length = 0;
  while (length < DESTINATION_ADDRESS_SIZE - 1 && ((*p >= '0' && *p <= '9') || *p == '.')) {
    dest->address[length++] = *p++;
  }
  if (length == 0) return 0;
  dest->address[length] = 0;

  if (*p != ':') return 1;
  ++p;
  const number_scan port = scan_number(p, MAX_RTP_PORT, &dest->port);
  if (port == NUMBER_TOO_LARGE) return REFUSED_SELECTOR;
  if (port == NO_NUMBER) return 1;

  if (*p != ':') return 2;
  ++p;
  const number_scan ttl = scan_number(p, 0xFFFFFFFFu, &dest->ttl);
  if (ttl == NUMBER_TOO_LARGE) return REFUSED_SELECTOR;
  if (ttl == NO_NUMBER) return 2;

  return *p != 0 ? 4 : 3;
}

bool destination_selector_accepted(int items) { return items >= 1 && items <= 3; }

// ---- Streaming loop -----------------------------------------------------------------------------

namespace {

bool write_all(FILE* output, const uint8_t* bytes, size_t n) {
  if (n == 0) return true;
  return std::fwrite(bytes, 1, n, output) == n;
}

// A byte count the loop may send and write: not negative and within the output buffer.
bool usable_count(int bytes, int limit) {
  if (bytes >= 0 && bytes <= limit) return true;
  console_error("Encoding failed with error code %d\n", bytes < 0 ? bytes : -1);
  return false;
}

void report_write_failure(const char* output_name, int error) {
  console_error("Could not write to \"%s\": %s\n", output_name != nullptr ? output_name : "",
                platform_error_text(error).c_str());
}

// Sends one packet. Lost packets are not reported (a stream to a host that is not listening loses
// every one), except once a packet that no datagram can carry: its bytes, often the tags at the
// stream start, reach the file only.
void send_packet(stream_buffers* buffers, const uint8_t* out, int bytes) {
  const size_t n = static_cast<size_t>(bytes);
  if (rtp_send(out, n) != 0 && n + RTP_HEADER_SIZE > UDP_MAX_PAYLOAD && !buffers->oversize_reported) {
    buffers->oversize_reported = true;
    console_error("Warning: %d bytes do not fit into one RTP packet; they were written to the file but "
                  "not streamed\n", bytes);
  }
}

}  // namespace

stream_result stream_loop(const stream_source* source, stream_buffers* buffers, FILE* output,
                          const char* output_name) {
  stream_result result = STREAM_OK;
  bool output_ok = true;
  uint8_t* const out = buffers->out.data();
  const int out_size = static_cast<int>(buffers->out.size());
  for (;;) {
    int n = source->read_block(source->context, buffers->pcm);
    if (n <= 0) {
      if (n < 0) result = STREAM_READ_ERROR;
      break;
    }
    if (n > SAMPLES_PER_READ) n = SAMPLES_PER_READ;  // never more than the arrays hold
    // The meter looks at all 1152 positions, whatever n is.
    if (buffers->draw_meter)
      level_meter_draw(level_meter_peak(buffers->pcm[0], buffers->pcm[1]), &buffers->held_position,
                       &buffers->previous_position);
    const int bytes = source->encode_block(source->context, buffers->pcm[0], buffers->pcm[1], n,
                                           out, out_size);
    if (!usable_count(bytes, out_size)) return STREAM_ENCODE_ERROR;
    send_packet(buffers, out, bytes);  // a lost packet does not stop the stream
    errno = 0;
    if (!write_all(output, out, static_cast<size_t>(bytes))) {
      report_write_failure(output_name, errno);
      output_ok = false;
      result = STREAM_WRITE_ERROR;
      break;
    }
  }

  const int bytes = source->flush(source->context, out, out_size);
  if (!usable_count(bytes, out_size)) return STREAM_ENCODE_ERROR;
  send_packet(buffers, out, bytes);
  if (output_ok) {
    errno = 0;
    if (!write_all(output, out, static_cast<size_t>(bytes)) || std::fflush(output) != 0) {
      report_write_failure(output_name, errno);
      result = STREAM_WRITE_ERROR;
    }
  }
  if (result == STREAM_READ_ERROR)
    console_error("The input ended with a read error; the stream is incomplete.\n");
  return result;
}

namespace {
// The program was started with standard output closed: "-" cannot be the output.
bool standard_output_closed = false;
}  // namespace

// ---- stream_main --------------------------------------------------------------------------------

namespace {

void print_fatal_initialization() { console_error("fatal error during initialization\n"); }

static_assert(SAMPLES_PER_READ == INPUT_FRAME_SAMPLES);
static_assert(FILE_NAME_SIZE == NAME_BUFFER_SIZE);

// The input reader, the encoder handle and the loop's buffers of one run.
struct pipeline_context {
  encoder_params* params;
  sample_source source;
  stream_buffers buffers;
};

int read_step(void* context, int32_t pcm[2][SAMPLES_PER_READ]) {
  auto* c = static_cast<pipeline_context*>(context);
  return input_read_frame(&c->source, c->params, pcm);
}

int encode_step(void* context, const int32_t left[SAMPLES_PER_READ], const int32_t right[SAMPLES_PER_READ],
                int n, uint8_t* out, int out_size) {
  auto* c = static_cast<pipeline_context*>(context);
  return encoder_encode_int32(c->params, left, right, n, out, out_size);
}

int flush_step(void* context, uint8_t* out, int out_size) {
  auto* c = static_cast<pipeline_context*>(context);
  return encoder_flush(c->params, out, out_size);
}

}  // namespace

int stream_main(encoder_params* params, int argc, char** argv) {
  if (argc <= 2) {
    console_message("%s", USAGE_TEXT);
    return 1;
  }

  destination dest = {{0}, DEFAULT_RTP_PORT, DEFAULT_MULTICAST_TTL};
  const int items = scan_destination_selector(argv[1], &dest);
  if (!destination_selector_accepted(items)) {
    console_error("Illegal destination selector '%s', must be ip[:port[:ttl]]\n",
                  argv[1] != nullptr ? argv[1] : "");
    return -1;
  }

  rtp_startup();
  if (rtp_open(dest.address, dest.port, dest.ttl) != 0) {
    rtp_cleanup();
    print_fatal_initialization();
    return 1;
  }

  set_error_sink(params, console_verror);
  set_debug_sink(params, console_vreport);
  set_message_sink(params, console_vmessage);

  // The parser sees the program name first and the options after it.
  argv[1] = argv[0];
  char in_name[FILE_NAME_SIZE] = {0};
  char out_name[FILE_NAME_SIZE] = {0};
  const int parsed = parse_options(params, argc - 1, argv + 1, in_name, out_name, nullptr, nullptr);
  if (parsed < 0) {
    // -2: a help, version or list screen was shown; -1: a usage error was reported.
    rtp_cleanup();
    return parsed == -2 ? 0 : 1;
  }

  // The silence level quiets the console from here on: -S hides the level meter, --silent also the
  // informational messages (the configuration report, the encoder's notes), --quiet errors as well.
  const int silence = run_input_options().silence_level;
  struct console_quieting {
    FILE* message_stream = console.message_stream;
    FILE* error_stream = console.error_stream;
    ~console_quieting() {
      console.message_stream = message_stream;
      console.error_stream = error_stream;
    }
  } restore_console_at_return;
  if (silence >= 9) console.message_stream = nullptr;
  if (silence >= 10) console.error_stream = nullptr;

  // Everything the loop needs is allocated once, before any file is touched.
  auto run = std::unique_ptr<pipeline_context>(new (std::nothrow) pipeline_context());
  if (!run) {
    rtp_cleanup();
    print_fatal_initialization();
    return 1;
  }
  run->buffers.draw_meter = silence < 5;
  run->params = params;

  const bool to_stdout = std::strcmp(out_name, "-") == 0;
  FILE* output = nullptr;
  if (to_stdout) {
    output = standard_output_closed ? nullptr : stdout;
    platform_set_binary_mode(stdout);
  } else {
    output = open_file_utf8(out_name, "wb+");
  }
  if (output == nullptr) {
    rtp_cleanup();
    console_error("Could not create \"%s\".\n", out_name);
    return 1;
  }
  auto close_output = [&]() -> bool {
    if (to_stdout) return std::fflush(stdout) == 0;
    return std::fclose(output) == 0;
  };

  if (input_open(&run->source, params, &run_input_options(), in_name) < 0) {
    console_error("Can't init infile '%s'\n", in_name);
    close_output();
    rtp_cleanup();
    return 1;
  }

  const int init = encoder_init_params(params);
  if (init < 0) {
    if (init == -1) print_bitrate_table(stderr);
    rtp_cleanup();
    print_fatal_initialization();
    close_output();
    input_close(&run->source);
    return -1;
  }
  encoder_print_config(params);
  // A version 2 tag with a large picture can exceed the usual room of the first encode call.
  run->buffers.out.resize(OUTPUT_BUFFER_SIZE + static_cast<size_t>(encoder_pending_bytes(params)));

  const stream_source source = {run.get(), read_step, encode_step, flush_step};
  const stream_result result = stream_loop(&source, &run->buffers, output, out_name);

  if (result == STREAM_OK || result == STREAM_READ_ERROR) encoder_update_info_tag(params, output);
  rtp_cleanup();
  int code = result == STREAM_OK ? 0 : 1;
  errno = 0;
  if (!close_output() && code == 0) {
    report_write_failure(out_name, errno);
    code = 1;
  }
  input_close(&run->source);
  return code;
}

// ---- Entry --------------------------------------------------------------------------------------

int program_entry(int argc, char** argv) {
  // One heap string per argument; stream_main rearranges the pointer vector, so the strings are
  // freed through a separate list. A null entry stays null.
  if (argc < 0) argc = 0;
  std::vector<char*> owned(static_cast<size_t>(argc), nullptr);
  for (int i = 0; i < argc; ++i) owned[i] = argv[i] != nullptr ? strdup(argv[i]) : nullptr;
  std::vector<char*> args(owned);
  args.push_back(nullptr);

  // Started without a standard stream, the socket or a file would otherwise take its descriptor
  // (and "-" output would go out as raw datagrams).
  standard_output_closed = (platform_hold_standard_descriptors() & 2) != 0;
  console_setup();
  // A closed output pipe is a write error with a message, not a silent end by signal.
  std::signal(SIGPIPE, SIG_IGN);

  int code = 1;
  encoder_params* params = encoder_create();
  if (params == nullptr) {
    print_fatal_initialization();
  } else {
    code = stream_main(params, argc, args.data());
    encoder_close(params);
  }
  console_restore();
  for (char* a : owned) std::free(a);
  return code;
}

