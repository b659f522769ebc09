// kestro-devsim: the emulated device behind a TCP bridge on 127.0.0.1.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "common/FileAccess.h"
#include "common/ProgramArguments.h"
#include "devsim/ActivityLog.h"
#include "devsim/CommandLine.h"
#include "devsim/DeviceModel.h"
#include "devsim/StopRequest.h"
#include "devsim/TcpFrontEnd.h"

namespace {

// Exit code 1 is for failures after the command line parsed (storage file, TCP listen or start,
// saving at exit), while 2 is kept for command-line errors, so scripts can tell them apart.
constexpr int EXIT_RUNTIME_ERROR = 1;
constexpr int EXIT_USAGE = 2;

using kestro::devsim::DeviceModel;

// Every error goes to stderr with the program-name prefix, and std::endl flushes it at once,
// before any early return from main.
void Error(const std::string& text) {
    std::cerr << "kestro-devsim: " << text << std::endl;
}

// Loads the storage file into the model. A missing file is created at once, erased, so that
// a file that cannot be written shows up now rather than at exit.
bool LoadStorage(const std::string& file, DeviceModel& model, kestro::devsim::ActivityLog& log) {
    const std::filesystem::path path = kestro::PathFromUtf8(file);
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    // A model that has not loaded anything yet gives the erased image, which serves both as the
    // content of a new file and as the exact size an existing file must have.
    const std::vector<std::uint8_t> erased = model.Storage();
    if (!exists) {
        kestro::WriteResult w = kestro::WriteOutputFile(path, erased.data(), erased.size());
        if (!w.ok) {
            Error("cannot create the storage file '" + file + "': " + w.reason);
            return false;
        }
        log.Line("storage file " + file + " created (" + std::to_string(erased.size()) +
                 " bytes, erased)");
        return true;
    }
    // A path that exists but is not a regular file is refused, with the message telling a folder
    // apart from other kinds of entry.
    if (!std::filesystem::is_regular_file(path, ec)) {
        Error("cannot open the storage file '" + file + "' (" +
              (std::filesystem::is_directory(path, ec) ? "it is a folder"
                                                       : "it is not a regular file") +
              ")");
        return false;
    }
    kestro::ReadOnlyFile in;
    if (!in.Open(path)) {
        Error("cannot open the storage file '" + file + "' (" + std::strerror(errno) + ")");
        return false;
    }
    // The file is saved at exit by writing a new file beside it and renaming it over the old
    // one: the folder must take that, or the session's writes would be lost at the end.
    std::filesystem::path folder = path.parent_path();
    // A bare name such as "flash.bin" has an empty parent path, so the current folder "." is
    // checked instead.
    if (folder.empty()) {
        folder = ".";
    }
    std::string reason;
    if (!kestro::devsim::FolderTakesNewFiles(folder, reason)) {
        Error("the storage file '" + file + "' could not be saved at exit: its folder is not " +
              "writable (" + reason + ")");
        return false;
    }
    // The size must match exactly: a 4096-byte file against 8192 bytes of storage is refused,
    // never padded or cut.
    if (in.Size() != erased.size()) {
        Error("the storage file '" + file + "' holds " + std::to_string(in.Size()) +
              " bytes, but the storage is " + std::to_string(erased.size()) +
              " bytes (see --storage-size)");
        return false;
    }
    std::vector<std::uint8_t> bytes(erased.size());
    // A short read skips model.LoadStorage by short-circuit, and both failures give the same
    // message.
    if (in.Read(bytes.data(), bytes.size()) != bytes.size() || !model.LoadStorage(bytes)) {
        Error("cannot read the storage file '" + file + "'");
        return false;
    }
    log.Line("storage loaded from " + file + " (" + std::to_string(bytes.size()) + " bytes)");
    return true;
}

bool SaveStorage(const std::string& file, const DeviceModel& model,
                 kestro::devsim::ActivityLog& log) {
    const std::vector<std::uint8_t> bytes = model.Storage();
    kestro::WriteResult w =
        kestro::WriteOutputFile(kestro::PathFromUtf8(file), bytes.data(), bytes.size());
    if (!w.ok) {
        Error("cannot save the storage to '" + file + "': " + w.reason);
        return false;
    }
    log.Line("storage saved to " + file);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = kestro::ProgramArguments(argc, argv);
    const kestro::devsim::ParseResult parsed = kestro::devsim::ParseCommandLine(args);
    // A parse error prints the reason and a hint on stderr, then returns before any device or
    // socket exists.
    if (!parsed.ok) {
        Error(parsed.error);
        std::cerr << "Try 'kestro-devsim --help'." << std::endl;
        return EXIT_USAGE;
    }
    const kestro::devsim::DevSimConfig& config = parsed.config;
    if (config.help) {
        std::cout << kestro::devsim::UsageText();
        return 0;
    }

    // Ctrl+C and its kin are taken by WaitForStopRequest below.
    kestro::devsim::HoldStopRequests();

    DeviceModel model(config.options, config.faults);
    kestro::devsim::ActivityLog log(model, std::cout, config.verbose);
    // Storage loads before the observer is set and before the port opens, so a bad file stops the
    // run before any client can connect.
    if (!config.storageFile.empty() && !LoadStorage(config.storageFile, model, log)) {
        return EXIT_RUNTIME_ERROR;
    }
    model.SetObserver([&log](const kestro::devsim::DeviceEvent& e) { log.OnEvent(e); });

    kestro::devsim::TcpFrontEnd tcp(model, config.port);
    if (!tcp.Listen()) {
        Error(tcp.LastError());
        return EXIT_RUNTIME_ERROR;
    }
    // The port is read back from tcp.Port() after Listen, so the line shows the port actually
    // bound rather than the configured value.
    log.Line("listening on 127.0.0.1:" + std::to_string(tcp.Port()) + " as " +
             kestro::devsim::DescribeIdentity(model.Options(), model.InBootLoader()) +
             ", storage " + std::to_string(model.Options().storageSize) + " bytes");

    if (!tcp.Start()) {
        Error(tcp.LastError());
        return EXIT_RUNTIME_ERROR;
    }

    // Blocks here until a stop request arrives; the returned text says what caused it.
    log.Line("stopping (" + kestro::devsim::WaitForStopRequest() + ")");
    // The front end is stopped before the observer is cleared and the counters are read, so no
    // event reaches the log after this point and the figures are final.
    tcp.Stop();
    model.SetObserver(nullptr);

    const kestro::devsim::DeviceCounters n = model.Counters();
    log.Line("served " + std::to_string(n.connections) + " connection(s): " +
             std::to_string(n.frames) + " frames, " + std::to_string(n.badFrames) + " bad, " +
             std::to_string(n.erases) + " erases, " + std::to_string(n.chunkWrites) +
             " chunk writes, " + std::to_string(n.chunkReads) + " chunk reads");
    if (model.Options().checkTiming) {
        // A negative shortestGapUs means no gap was measured.
        log.Line("timing: " + std::to_string(n.timingViolations) + " violation(s), " +
                 (n.shortestGapUs < 0
                      ? std::string("no gap measured")
                      : "shortest gap " + kestro::devsim::MsText(n.shortestGapUs) + " where " +
                            kestro::devsim::MsText(n.shortestGapNeededUs) + " were needed"));
    }
    // With no storage file the run counts as saved; otherwise the storage is written only after
    // all sessions have stopped.
    const bool saved = config.storageFile.empty() || SaveStorage(config.storageFile, model, log);
    // This is called whether or not the save worked, before the exit code is chosen.
    kestro::devsim::StopRequestDone();
    return saved ? 0 : EXIT_RUNTIME_ERROR;
}
