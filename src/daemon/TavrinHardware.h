#pragma once

// Looks for the expansion hardware on the SPI port and, with `configure`
// non-zero, writes its configuration. Returns 0 when hardware was found
// (and configured), non-zero otherwise.
int DetectTavrinHardware(int configure);
