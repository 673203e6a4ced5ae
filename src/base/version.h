#pragma once

// Version of this build. The texts live for the whole process, so the crash
// path may use them.
const char* getVyrVersion();       // e.g. "7.2" or "7.2-15-g1a2b3c4"
const char* getVyrBranch();        // e.g. "main"
const char* getVyrMajorVersion();  // decimal digits, "0" when the version has none
const char* getVyrMinorVersion();  // decimal digits after the first '.', else "0"

// Version and branch on standard output (the -V option) or in the log.
void printVersionInfo();
void logVersionInfo();
