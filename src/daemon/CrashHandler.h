#pragma once

// Handler of the crash signals (SIGFPE, SIGILL, SIGBUS, SIGSEGV, SIGABRT) and
// of the report-and-stop signals SIGQUIT and SIGUSR1.
//
// Writes a stack trace of every thread to <runtime dir>/vyrd_crash.log (from
// gdb, else from the process's own backtrace). With the setting
// ShareCrashData above 0 (default 3) it packs that log and, level by level,
// more diagnostics into <media>/crashes/, keeps at most ten older archives
// and, when the setting CrashReportHost names a host, uploads the archive
// there over https.
//
// SIGQUIT and SIGUSR1 then stop the main loop and return, so the daemon
// shuts down in order; every other signal leaves a warning for the user and
// ends the process with status 255.
void handleCrash(int signum);
