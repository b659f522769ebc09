#pragma once
// How kestro-devsim learns that it should stop, and one file-system question it asks before
// it starts, on each platform: on Linux SIGINT, SIGTERM or SIGHUP (taken with sigwait), on
// Windows Ctrl+C, Ctrl+Break or the console window closing (SetConsoleCtrlHandler).

#include <filesystem>
#include <string>

namespace kestro::devsim {

// Call at the start of main, before any thread exists: from here the stop requests are held
// for WaitForStopRequest instead of ending the program.
void HoldStopRequests();

// Waits for a stop request and names it ("Interrupt", "Terminated", "Ctrl+C", ...).
std::string WaitForStopRequest();

// Tells the platform that the program has finished its work after a stop request (Windows
// gives a closing console window only a few seconds and waits for this).
void StopRequestDone();

// Whether a new file can be made in `folder` and renamed there; `reason` says why not.
bool FolderTakesNewFiles(const std::filesystem::path& folder, std::string& reason);

}  // namespace kestro::devsim
