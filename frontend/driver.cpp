#include "frontend/driver.h"

// FIXME: placeholder until the driver lands.
int stream_main(int argc, char** argv) { return 0; }
