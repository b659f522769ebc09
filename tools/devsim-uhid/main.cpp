// kestro-devsim-uhid: the emulated hand-held as a real HID device of this Linux machine, made
// through /dev/uhid (module uhid). Kestro, or any program, then finds it as /dev/hidrawN.
//
// It reads commands from its standard input, one per line:
//   unplug   destroy the device (as if pulled out)
//   plug     create it again (the storage is kept)
//   quit     destroy it and end (so does the end of the input, Ctrl+C or SIGTERM)
// and answers each state change with one line: "plugged /dev/hidrawN" or "unplugged".

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/FileAccess.h"
#include "devsim-uhid/UhidDevice.h"
#include "devsim/DeviceModel.h"
#include "devsim/HidFrontEnd.h"

namespace {

using kestro::devsim::DeviceModel;
using kestro::devsim::HidFrontEnd;
using kestro::devsim::UhidDevice;

void Usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: kestro-devsim-uhid [--storage FILE] [--busy-reads N] [-v]\n"
                 "  Creates the emulated hand-held (USB 16C0:06F5) through /dev/uhid.\n"
                 "  --storage FILE  load the storage from FILE at start (when it has the\n"
                 "                  storage's size) and save it there at the end\n"
                 "  --busy-reads N  status reads that show busy after each erase or write\n"
                 "  -v              print every command the device carries out\n"
                 "  Commands on standard input: unplug, plug, quit.\n");
}

bool Plug(UhidDevice& uhid) {
    if (!uhid.Create()) {
        std::printf("error %s\n", uhid.LastError().c_str());
        return false;
    }
    const std::string node = uhid.WaitForNode(std::chrono::seconds(5));
    std::printf("plugged %s\n", node.empty() ? "(no hidraw node)" : node.c_str());
    return true;
}

bool LoadStorage(DeviceModel& model, const std::string& path) {
    kestro::ReadOnlyFile file;
    if (!file.Open(path)) {
        return true;  // a new file: created at the end
    }
    std::vector<std::uint8_t> bytes(model.Options().storageSize);
    if (file.Size() != bytes.size() || file.Read(bytes.data(), bytes.size()) != bytes.size()) {
        std::fprintf(stderr, "kestro-devsim-uhid: %s is not a storage image of %zu bytes\n",
                     path.c_str(), bytes.size());
        return false;
    }
    return model.LoadStorage(bytes);
}

}  // namespace

int main(int argc, char** argv) {
    std::string storagePath;
    bool verbose = false;
    kestro::devsim::DeviceOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--storage" && i + 1 < argc) {
            storagePath = argv[++i];
        } else if (arg == "--busy-reads" && i + 1 < argc) {
            char* end = nullptr;
            const unsigned long n = std::strtoul(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || n > 1000) {
                std::fprintf(stderr, "kestro-devsim-uhid: bad --busy-reads value\n");
                return 2;
            }
            options.busyReads = static_cast<std::uint32_t>(n);
        } else if (arg == "-v") {
            verbose = true;
        } else if (arg == "-h" || arg == "--help") {
            Usage(stdout);
            return 0;
        } else {
            Usage(stderr);
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // SIGINT and SIGTERM arrive through a descriptor, beside the commands.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
        std::perror("sigprocmask");
        return 1;
    }
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signalFd < 0) {
        std::perror("signalfd");
        return 1;
    }

    DeviceModel model(options);
    if (!storagePath.empty() && !LoadStorage(model, storagePath)) {
        return 1;
    }
    if (verbose) {
        model.SetObserver([](const kestro::devsim::DeviceEvent& e) {
            if (e.kind == kestro::devsim::DeviceEvent::Kind::Command) {
                std::printf("command %s at 0x%06X\n", kestro::devsim::CommandNameText(e.name),
                            static_cast<unsigned>(e.storageAddress));
            }
        });
    }
    HidFrontEnd front(model);
    UhidDevice uhid(front);
    if (!Plug(uhid)) {
        return 1;
    }

    std::string line;
    bool running = true;
    while (running) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signalFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::perror("poll");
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
            break;  // end of the input
        }
        line.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while (running && (end = line.find('\n')) != std::string::npos) {
            const std::string command = line.substr(0, end);
            line.erase(0, end + 1);
            if (command == "unplug") {
                uhid.Destroy();
                uhid.WaitForNoNode(std::chrono::seconds(5));
                std::printf("unplugged\n");
            } else if (command == "plug") {
                Plug(uhid);
            } else if (command == "quit") {
                running = false;
            } else if (!command.empty()) {
                std::printf("error unknown command '%s'\n", command.c_str());
            }
        }
        if (line.size() > 4096) {
            line.clear();  // no command is that long
        }
    }

    front.Shutdown();
    uhid.Destroy();
    ::close(signalFd);
    if (!storagePath.empty()) {
        const std::vector<std::uint8_t> bytes = model.Storage();
        const kestro::WriteResult saved =
            kestro::WriteFileReplacing(storagePath, bytes.data(), bytes.size());
        if (!saved.ok) {
            std::fprintf(stderr, "kestro-devsim-uhid: cannot save %s: %s\n", storagePath.c_str(),
                         saved.reason.c_str());
            return 1;
        }
    }
    std::printf("unplugged\n");
    return 0;
}
