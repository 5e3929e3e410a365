// Program entry: everything lives in the front end library so that tests can drive it too.
#include "frontend/driver.h"

int main(int argc, char** argv) { return program_entry(argc, argv); }
