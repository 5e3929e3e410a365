// Builds the decoder's process-wide tables once.
#include "decoder/decoder_tables.h"

#include "decoder/decoder_internal.h"

void decoder_tables_init() {
  static bool ready = false;
  if (ready) return;
  layer12_tables_init();
  layer3_tables_init();
  ready = true;
}
