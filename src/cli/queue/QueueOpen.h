#pragma once
// The queue as the station and the commands reach it, with or without libpq: these functions
// are defined by the queue's files in a build with libpq (KESTRO_HAVE_QUEUE) and by
// commands/QueueNone.cpp in one without (the Windows build), which says so and exits 9.

#include <memory>

#include "cli/CliCommandLine.h"
#include "cli/StationSource.h"

namespace kestro::cli {

// The rows of station --queue: connected, the schema checked, the desk's journal of results
// not stored yet read back and stored. Null with the error printed and its exit code.
std::unique_ptr<StationSource> OpenQueueSource(const Globals& g, const StationArgs& a,
                                               int& exitCode);

// Whether this build has the queue.
bool HaveQueue();

}  // namespace kestro::cli
