#pragma once

#include <string>

// Serial ports for raw 8-bit data.
//
// Opens `device` (a path) at `baud` bits per second, any rate the driver
// accepts (250000 for DMX512 included), with `mode` naming parity (N, E or
// O), data bits (5-8) and stop bits (1 or 2), as in "N82". With `output` the
// port is opened for writing only, else for reading only. The port is raw,
// non-blocking, close-on-exec and never becomes the controlling terminal: a
// read with nothing pending fails at once with EAGAIN, and one that returns
// 0 means the line hung up. Returns the descriptor (above 0), or -1 after
// logging why.
int SerialOpen(const std::string& device, int baud, const std::string& mode, bool output);
void SerialClose(int fd);
