// The configuration report: what initialization decided, in the order the user reads it.
#include "encoder/config_report.h"

#include <cstdio>

#include "encoder/encoder_state.h"
#include "encoder/resampler.h"
#include "encoder/sink_print.h"

namespace {

// FIXME: get_version, get_build_word and get_web_address of the version texts.
const char* version_text() { return "3.99.5"; }
const char* build_word() { return "32bits"; }
const char* web_address() { return "https://zekocast.invalid/"; }

}  // namespace

void encoder_print_config(const encoder_params* params) {
  if (params == nullptr || params->validity_marker != ENCODER_VALID_MARKER || params->state == nullptr) return;
  const encoder_state* s = params->state;
  const report_function sink = s->message_sink;
  const double in = s->input_rate_hz;
  const double out = s->output_rate_hz;

  sink_print(sink, "ZEKO %s %s (%s)\n", version_text(), build_word(), web_address());

  if (s->cpu_features != 0) {
    static const char* const NAMES[4] = {"MMX", "3DNow!", "SSE", "SSE2"};
    char text[64] = "";
    int length = 0;
    for (int bit = 0; bit < 4; ++bit) {
      if ((s->cpu_features & (1 << bit)) == 0) continue;
      length += std::snprintf(text + length, sizeof(text) - length, "%s%s", length > 0 ? ", " : "", NAMES[bit]);
    }
    sink_print(sink, "CPU features: %s\n", text);
  }

  if (s->input_channels == 2 && s->output_channels == 1)
    sink_print(sink, "Autoconverting from stereo to mono. Setting encoding to mono mode.\n");

  if (resampling_needed(s))
    sink_print(sink, "Resampling:  input %g kHz  output %g kHz\n", in * 0.001, out * 0.001);

  if (s->highpass2 > 0)
    sink_print(sink, "Using polyphase highpass filter, transition band: %5.0f Hz - %5.0f Hz\n",
               0.5 * s->highpass1 * out, 0.5 * s->highpass2 * out);

  if (s->lowpass1 > 0 || s->lowpass2 > 0)
    sink_print(sink, "Using polyphase lowpass filter, transition band: %5.0f Hz - %5.0f Hz\n",
               0.5 * s->lowpass1 * out, 0.5 * s->lowpass2 * out);
  else
    sink_print(sink, "polyphase lowpass filter disabled\n");

  if (s->use_free_format) {
    sink_print(sink, "Warning: many decoders cannot handle free format bitstreams\n");
    if (s->cbr_bitrate_kbps > 320)
      sink_print(sink, "Warning: many decoders cannot handle free format bitrates >320 kbps (see documentation)\n");
  }
}
