// Program driver: the destination selector, the read-encode-send-write loop and its exit codes.
#pragma once

// Runs the whole program on UTF-8 arguments; returns the process exit code.
int stream_main(int argc, char** argv);
