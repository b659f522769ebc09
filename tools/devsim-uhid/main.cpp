// kestro-devsim-uhid: the emulated hand-held as a real HID device of this Linux machine, made
// through /dev/uhid (module uhid). Kestro, or any program, then finds it as /dev/hidrawN.
//
// It takes kestro-devsim's device options and faults (--port excepted) and reads commands from
// its standard input, one per line:
//   unplug   destroy the device (as if pulled out)
//   plug     create it again (the storage is kept)
//   quit     destroy it and end (so does the end of the input, Ctrl+C or SIGTERM)
// Each state change is answered with one line, "plugged /dev/hidrawN" or "unplugged"; the
// device's activity is printed as kestro-devsim prints it.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/FileAccess.h"
#include "devsim-uhid/UhidDevice.h"
#include "devsim/ActivityLog.h"
#include "devsim/CommandLine.h"
#include "devsim/DeviceModel.h"
#include "devsim/HidFrontEnd.h"

namespace {

using kestro::devsim::ActivityLog;
using kestro::devsim::DeviceModel;
using kestro::devsim::HidFrontEnd;
using kestro::devsim::UhidDevice;

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_RUNTIME_ERROR = 1;

void Error(const std::string& text) {
    std::cerr << "kestro-devsim-uhid: " << text << std::endl;
}

std::string Usage() {
    // kestro-devsim's flags, less its heading and --port.
    const std::string all = kestro::devsim::UsageText();
    const std::size_t flags = all.find("\n\n");
    std::string text =
        "Usage: kestro-devsim-uhid [options]\n"
        "The emulated Kestro device as a USB HID device (16C0:06F5) of this machine, made\n"
        "through /dev/uhid (module uhid) and seen as /dev/hidrawN. Commands on standard input:\n"
        "unplug, plug, quit. The end of the input, Ctrl+C or SIGTERM ends it and saves "
        "--storage.\n";
    std::size_t at = flags == std::string::npos ? 0 : flags + 1;
    while (at < all.size()) {
        std::size_t end = all.find('\n', at);
        end = end == std::string::npos ? all.size() : end + 1;
        const std::string line = all.substr(at, end - at);
        if (line.rfind("  --port", 0) != 0) {
            text += line;
        }
        at = end;
    }
    return text;
}

// A storage file that exists must hold exactly the storage; a missing one is created.
bool LoadStorage(const std::string& file, DeviceModel& model, ActivityLog& log) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        // Made at once, erased, so that a file that cannot be written shows up now.
        const std::vector<std::uint8_t> erased = model.Storage();
        const kestro::WriteResult w = kestro::WriteOutputFile(file, erased.data(), erased.size());
        if (!w.ok) {
            Error("cannot create the storage file '" + file + "': " + w.reason);
            return false;
        }
        log.Line("storage file " + file + " created (erased)");
        return true;
    }
    kestro::ReadOnlyFile in;
    if (!in.Open(file)) {
        Error("cannot open the storage file '" + file + "' (not a readable regular file)");
        return false;
    }
    std::vector<std::uint8_t> bytes(model.Options().storageSize);
    if (in.Size() != bytes.size() || in.Read(bytes.data(), bytes.size()) != bytes.size() ||
        !model.LoadStorage(bytes)) {
        Error("the storage file '" + file + "' does not hold " + std::to_string(bytes.size()) +
              " bytes (see --storage-size)");
        return false;
    }
    log.Line("storage loaded from " + file);
    return true;
}

bool Plug(UhidDevice& uhid, ActivityLog& log) {
    if (!uhid.Create()) {
        Error(uhid.LastError());
        return false;
    }
    const std::string node = uhid.WaitForNode(std::chrono::seconds(5));
    if (node.empty()) {
        Error("the kernel made no hidraw node for the device (is hid-generic loaded?)");
        return false;
    }
    log.Line("plugged " + node);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (const std::string& arg : args) {
        if (arg == "--port" || arg.rfind("--port=", 0) == 0) {
            Error("--port has no meaning here: the device is on USB");
            return EXIT_USAGE;
        }
    }
    const kestro::devsim::ParseResult parsed = kestro::devsim::ParseCommandLine(args);
    if (!parsed.ok) {
        Error(parsed.error);
        std::cerr << "Try 'kestro-devsim-uhid --help'." << std::endl;
        return EXIT_USAGE;
    }
    const kestro::devsim::DevSimConfig& config = parsed.config;
    if (config.help) {
        std::cout << Usage();
        return 0;
    }

    // SIGINT and SIGTERM arrive through a descriptor, beside the commands.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
        Error("cannot block SIGINT and SIGTERM");
        return EXIT_RUNTIME_ERROR;
    }
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signalFd < 0) {
        Error(std::string("signalfd: ") + std::strerror(errno));
        return EXIT_RUNTIME_ERROR;
    }

    DeviceModel model(config.options, config.faults);
    ActivityLog log(model, std::cout, config.verbose);
    if (!config.storageFile.empty() && !LoadStorage(config.storageFile, model, log)) {
        return EXIT_RUNTIME_ERROR;
    }
    model.SetObserver([&log](const kestro::devsim::DeviceEvent& e) { log.OnEvent(e); });
    HidFrontEnd front(model);
    int status = 0;
    {
        UhidDevice uhid(front);
        if (!Plug(uhid, log)) {
            return EXIT_RUNTIME_ERROR;
        }
        std::string pending;
        bool running = true;
        while (running) {
            pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signalFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                Error(std::string("poll: ") + std::strerror(errno));
                status = EXIT_RUNTIME_ERROR;
                break;
            }
            if (fds[1].revents != 0) {
                break;
            }
            if (fds[0].revents == 0) {
                continue;
            }
            char buffer[256];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                break;  // the end of the input
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t end;
            while (running && (end = pending.find('\n')) != std::string::npos) {
                const std::string command = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (command == "unplug") {
                    uhid.Destroy();
                    uhid.WaitForNoNode(std::chrono::seconds(5));
                    log.Line("unplugged");
                } else if (command == "plug") {
                    Plug(uhid, log);
                } else if (command == "quit") {
                    running = false;
                } else if (!command.empty()) {
                    log.Line("error: unknown command '" + command + "'");
                }
            }
            if (pending.size() > 4096) {
                pending.clear();  // no command is that long
            }
        }
        front.Shutdown();  // a reply held back by --reply-delay ends now
        uhid.Destroy();
        uhid.WaitForNoNode(std::chrono::seconds(5));
    }
    model.SetObserver(nullptr);
    log.Line("unplugged");
    ::close(signalFd);
    if (!config.storageFile.empty()) {
        const std::vector<std::uint8_t> bytes = model.Storage();
        const kestro::WriteResult saved =
            kestro::WriteOutputFile(config.storageFile, bytes.data(), bytes.size());
        if (!saved.ok) {
            Error("cannot save the storage to '" + config.storageFile + "': " + saved.reason);
            return EXIT_RUNTIME_ERROR;
        }
        log.Line("storage saved to " + config.storageFile);
    }
    return status;
}
