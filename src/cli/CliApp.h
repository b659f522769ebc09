#pragma once
// kestro-cli: every device operation from a terminal and from scripts, over the same core as
// the dialog.

namespace kestro::cli {

// Parses the command line, runs the command and returns the exit code (ExitCodes.h).
int RunCli(int argc, char** argv);

}  // namespace kestro::cli
