#pragma once
// The signals that ask a device command to stop: the handlers only raise a flag; the command
// looks at it between its steps and ends in order (a running write stops at its next packet
// and sends the finish command).
//
// POSIX: SIGINT (Ctrl+C), SIGTERM, SIGHUP (the terminal or the ssh session went away) and a
// SIGPIPE sent by another process. A SIGPIPE that the program's own write into a closed pipe
// raises is no stop: that write fails with EPIPE and the output it carried stops. A signal
// that was ignored when the program started (nohup, a script's '&') stays ignored.
// Windows: Ctrl+C, Ctrl+Break and the console window's close box, every time they come (the C
// runtime's SIGINT handler would run once and fall back to the default).

namespace kestro::cli {

// Installs the handlers. Only commands that honour the flag call it; the others keep the
// signals' defaults.
void InstallInterruptHandlers();

// Whether a stop was asked for, and by which signal (0: none; on Windows the console event
// number plus 1000).
bool Interrupted();
int InterruptSignal();

#ifdef _WIN32
// The console control handler as Windows calls it (exposed for the tests): true for the
// events it takes (Ctrl+C, Ctrl+Break, close, log-off, shut-down).
bool OnConsoleEvent(unsigned long event);
#endif

}  // namespace kestro::cli
