/*
 * Provides the pieces that kestro-cli's device and config commands share. Errors, notices and JSON
 * output are formatted here; a device command uses LinksOf, then ServedDevice (which waits through
 * DeviceSession and checks the identity), then ReadDeviceImage or RunStoppable for the transfer,
 * and on a failed read ReadFailed picks the message and exit code. BlockOfSettings turns a .elg
 * file or settings options into an ExImage block. Logos checks the two logo areas of a
 * configuration for config show and check.
 */
#include "cli/CommandSupport.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "cli/CliText.h"
#include "cli/ExitCodes.h"
#include "cli/Interrupt.h"
#include "device/ModelNames.h"
#include "device/TransferWorker.h"
#include "link/DeviceHID.h"

namespace kestro::cli {

// With an empty subject the line is just "kestro-cli: REASON".
void PrintError(const std::string& subject, const std::string& reason) {
    std::fprintf(stderr, "kestro-cli: %s%s%s\n", subject.c_str(), subject.empty() ? "" : ": ",
                 reason.c_str());
}

int Report(const CliError& error) {
    PrintError(error.subject, error.reason);
    return error.code;
}

void PrintJson(const Json& j) {
    // Indent 2 and ensure_ascii false, so UTF-8 text stays as it is. The flush sends the document
    // out at once even when stdout is a pipe.
    const std::string text = j.dump(2, ' ', false, Json::error_handler_t::replace);
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

void PrintNotices(const Globals& g, const std::vector<std::string>& notices) {
    if (g.quiet) {
        return;
    }
    for (const std::string& n : notices) {
        std::fprintf(stderr, "kestro-cli: %s\n", n.c_str());
    }
}

// "hid" turns the socket off and "socket" turns HID off; "auto" or any other value keeps both
// links.
LinkOptions LinksOf(const Globals& g) {
    LinkOptions o;
    o.hid = g.link != "socket";
    o.socket = g.link != "hid";
    o.device = g.device;
    o.port = static_cast<std::uint16_t>(g.port);
    o.verbose = g.verbose;
    return o;
}

std::string Seconds(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", s);
    return buf;
}

namespace {

// What stands behind "no device": where it was looked for.
std::string WhereLooked(const LinkOptions& o) {
    std::string where;
    if (o.hid) {
        where = o.device.empty() ? "no HID interface with vendor 16C0 and product 06F5 answered"
                                 : "nothing answered on " + o.device;
    }
    if (o.socket) {
        where += (where.empty() ? "" : ", and ") + std::string("nothing answered on the bridge ") +
                 "127.0.0.1:" + std::to_string(o.port);
    }
    return where;
}

}  // namespace

void PrintBlocked(const std::vector<BlockedInterface>& blocked) {
    for (const BlockedInterface& b : blocked) {
        PrintError(b.path, b.Text());
        std::fprintf(stderr, "%s\n", BlockedInterfaceAdvice(b).c_str());
    }
}

int Unavailable(DeviceSession& session, DeviceSession::Wait wait, const LinkOptions& o,
                double seconds) {
    // Interrupted and Blocked have their own messages and exit codes. NoDevice falls through to
    // the no-device message, and so does Present, although ServedDevice calls this only when the
    // wait was not Present.
    switch (wait) {
        case DeviceSession::Wait::Interrupted:
            PrintError("", "interrupted");
            return EXIT_INTERRUPTED;
        case DeviceSession::Wait::Blocked:
            PrintBlocked(session.Device().BlockedInterfaces());
            return EXIT_BLOCKED;
        case DeviceSession::Wait::NoDevice:
        case DeviceSession::Wait::Present:
            break;
    }
    PrintError("", "no device within " + Seconds(seconds) + ": " + WhereLooked(o));
    return EXIT_NO_DEVICE;
}

// Loads each of the device's atomic fields once. The model and version text are then derived from
// those copies.
Identity IdentityOf(const CDeviceBase& d) {
    Identity id;
    id.type = d.m_deviceType.load();
    id.hwCode = d.m_hwCode.load();
    id.boot = d.m_bBoot.load() != 0;
    id.model = ModelName(id.type, id.hwCode);
    id.version =
        VersionText(id.boot, d.m_verMajor.load(), d.m_verMinor.load(), d.m_verPatch.load());
    return id;
}

bool IsServedDevice(const Identity& id, const std::string& command) {
    // The refusal names the model, or the numeric type when ModelName gave nothing.
    if (id.type == TransferWorker::SERVED_DEVICE_TYPE) {
        return true;
    }
    PrintError("device", (id.model.empty() ? "device type " + std::to_string(id.type) : id.model) +
                             " is not the hand-held that takes an ExImage (device type 3); " +
                             command + " refused");
    return false;
}

std::unique_ptr<ExImageBlock> BlockOfSettings(const Globals& g, const std::string& configPath,
                                              const SettingsOptions& settings, int& exitCode) {
    auto config = std::make_unique<ExImageConfig>();
    CliError error;
    // A config path wins over the settings options. Notices of converted pictures exist only on
    // the settings path, and -q drops them.
    if (!configPath.empty()) {
        if (!LoadConfig(configPath, *config, error)) {
            exitCode = Report(error);
            return nullptr;
        }
    } else {
        std::vector<std::string> notices;
        if (!ConfigFromSettings(settings, *config, error, &notices)) {
            exitCode = Report(error);
            return nullptr;
        }
        PrintNotices(g, notices);
    }
    std::unique_ptr<ExImageBlock> block = BuildExImageBlock(*config);
    // A null block means the memory could not be had; that is reported as a failed job, not as a
    // usage error.
    if (!block) {
        PrintError("", "no memory for the ExImage block");
        exitCode = EXIT_JOB_FAILED;
    }
    return block;
}

// `ok` is a plain bool written on the runner thread. It is read only after join, which orders the
// write before the read.
bool RunStoppable(TransferWorker& worker, const std::function<bool()>& step, bool& stopped) {
    std::atomic<bool> done{false};
    bool ok = false;
    std::thread runner([&] {
        ok = step();
        done.store(true);
    });
    stopped = false;
    while (!done.load()) {
        // `stopped` makes StopJob go out once, even though Interrupted() stays true over many 10
        // ms polls.
        if (Interrupted() && !stopped) {
            stopped = true;
            worker.StopJob();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    runner.join();
    return ok;
}

DeviceRead ReadDeviceImage(TransferWorker& worker, const Identity& id, ExImageBlock& image) {
    bool stopped = false;
    const bool ok = RunStoppable(
        worker, [&] { return worker.ReadStorage(0, image.bytes, EXIMAGE_SIZE); }, stopped);
    DeviceRead result;
    result.ok = ok;
    // A stop that came after the step had already succeeded does not count as an interruption,
    // because the result is still ok.
    result.interrupted = stopped && !ok;
    // The message is chosen in this order: boot loader first, then a known failure address (for
    // example "at address 0x00A000"), otherwise a transfer already held the device.
    if (!ok && !result.interrupted) {
        const std::int64_t at = worker.FailureAddress();
        result.failure =
            id.boot   ? "the device runs its boot loader; reading the storage needs its application"
            : at >= 0 ? "a packet was refused or not answered at address " +
                            Hex(static_cast<std::uint64_t>(at), 6) + " (link lost?)"
                      : "the storage could not be read: another transfer held the device";
    }
    return result;
}

std::unique_ptr<DeviceSession> ServedDevice(const Globals& g, double waitS,
                                            const std::string& command, Identity& id,
                                            int& exitCode) {
    const LinkOptions o = LinksOf(g);
    // true asks DeviceSession for a TransferWorker, which the commands served here need.
    auto session = std::make_unique<DeviceSession>(o, true);
    const auto wait = session->WaitForDevice(waitS);
    if (wait != DeviceSession::Wait::Present) {
        exitCode = Unavailable(*session, wait, o, waitS);
        return nullptr;
    }
    // The identity is read only after the wait reported Present.
    id = IdentityOf(session->Device());
    if (!IsServedDevice(id, command)) {
        exitCode = EXIT_JOB_FAILED;
        return nullptr;
    }
    return session;
}

int ReadFailed(const Globals& g, const std::string& command, const DeviceRead& read,
               const std::string& interruptedText, Json& result) {
    // After a stop the message has no subject. Otherwise the subject is "COMMAND failed" and the
    // reason is the read's failure text.
    const std::string why = read.interrupted ? interruptedText : read.failure;
    PrintError(read.interrupted ? "" : command + " failed", why);
    if (g.json) {
        result["ok"] = false;
        result["error"] = why;
        PrintJson(result);
    }
    return read.interrupted ? EXIT_INTERRUPTED : EXIT_JOB_FAILED;
}

std::vector<LogoReport> Logos(const ExImageConfig& config) {
    // Both entries start with passes false; the loop below sets them.
    std::vector<LogoReport> logos = {
        {"bigLogo", LogoKind::Big, ReadLogoFields(config.BigLogo().data(), BIG_LOGO_SIZE), false},
        {"smallLogo", LogoKind::Small, ReadLogoFields(config.SmallLogo().data(), SMALL_LOGO_SIZE),
         false}};
    for (LogoReport& l : logos) {
        // The area has the logo's exact length by construction; its width field is the test.
        l.passes = l.fields.empty || l.fields.width == LogoSide(l.kind);
    }
    return logos;
}

}  // namespace kestro::cli
