#pragma once

// Handler of the crash signals (SIGFPE, SIGILL, SIGBUS, SIGSEGV, SIGABRT) and
// of the report-and-stop signals SIGQUIT and SIGUSR1.
//
// Writes a stack trace of every thread to <runtime dir>/vyrd_crash.log (from
// gdb, else from the process's own backtrace). With the setting
// ShareCrashData above 0 (default 3) it packs that log and, level by level,
// more diagnostics into a private archive in <media>/crashes/ (the settings
// with every secret's value replaced), keeps the ten newest older archives
// and, when the setting CrashReportHost names a host, uploads the archive
// there over https.
//
// Every program it runs has a time limit, and an alarm of
// CrashReportTimeLimit seconds ends the process should the handler hang.
// SIGQUIT and SIGUSR1 then stop the main loop and return, so the daemon
// shuts down in order; every other signal leaves a warning for the user and
// ends the process at once with status 255.
void handleCrash(int signum);
