// The configuration report: what initialization decided, in the order the user reads it.
#include "encoder/config_report.h"

#include <cstdio>

#include "encoder/encoder_state.h"
#include "encoder/resampler.h"
#include "encoder/report.h"

// Prints nothing when params is null, lacks the validity marker or has no state, so a failed setup
// cannot be read through a null state.
void encoder_print_config(const encoder_params* params) {
  if (params == nullptr || params->validity_marker != ENCODER_VALID_MARKER || params->state == nullptr) return;
  const encoder_state* s = params->state;
  const double in = s->input_rate_hz;
  const double out = s->output_rate_hz;

  report_message(s, "ZEKO %s %s (%s)\n", get_version(), get_build_word(), get_web_address());

  if (s->cpu_features != 0) {
    static const char* const NAMES[4] = {"MMX", "3DNow!", "SSE", "SSE2"};
    char text[64] = "";
    int length = 0;
    for (int bit = 0; bit < 4; ++bit) {
      // Bit i of cpu_features selects NAMES[i], so a value of 5 gives "MMX, SSE". The full list
      // takes 22 characters and fits in text.
      if ((s->cpu_features & (1 << bit)) == 0) continue;
      length += std::snprintf(text + length, sizeof(text) - length, "%s%s", length > 0 ? ", " : "", NAMES[bit]);
    }
    report_message(s, "CPU features: %s\n", text);
  }

  if (s->input_channels == 2 && s->output_channels == 1)
    report_message(s, "Autoconverting from stereo to mono. Setting encoding to mono mode.\n");

  if (resampling_needed(s))
    report_message(s, "Resampling:  input %g kHz  output %g kHz\n", in * 0.001, out * 0.001);

  // The band edges are fractions of half the output rate: 0.5 at 44100 Hz prints as 11025 Hz. Only
  // the upper edge is tested, so a band starting at 0 is still reported.
  if (s->highpass2 > 0)
    report_message(s, "Using polyphase highpass filter, transition band: %5.0f Hz - %5.0f Hz\n",
               0.5 * s->highpass1 * out, 0.5 * s->highpass2 * out);

  if (s->lowpass1 > 0 || s->lowpass2 > 0)
    report_message(s, "Using polyphase lowpass filter, transition band: %5.0f Hz - %5.0f Hz\n",
               0.5 * s->lowpass1 * out, 0.5 * s->lowpass2 * out);
  else
    report_message(s, "polyphase lowpass filter disabled\n");

  if (s->use_free_format) {
    report_message(s, "Warning: many decoders cannot handle free format bitstreams\n");
    // Reached only for free format; exactly 320 kbps gives just the general warning above.
    if (s->cbr_bitrate_kbps > 320)
      report_message(s, "Warning: many decoders cannot handle free format bitrates >320 kbps (see documentation)\n");
  }
}
