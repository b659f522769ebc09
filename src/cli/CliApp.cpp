#include "cli/CliApp.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cli/CliCommandLine.h"
#include "cli/CliText.h"
#include "cli/ConfigSource.h"
#include "cli/DeviceSession.h"
#include "cli/ExitCodes.h"
#include "cli/Interrupt.h"
#include "cli/LogoInput.h"
#include "cli/LogoPictures.h"
#include "cli/Progress.h"
#include "common/FileAccess.h"
#include "common/ProgramArguments.h"
#include "device/DeviceProtocol.h"
#include "device/ModelNames.h"
#include "eximage/ExImage.h"
#include "eximage/LogoConvert.h"
#include "link/DeviceHID.h"

namespace kestro::cli {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr double BRIDGE_PROBE_S = 1.0;
constexpr auto POLL_STEP = std::chrono::milliseconds(10);
// After a stop request: how long a job that has started gets to send its finish command and
// end, and how long a request the worker may just have taken gets to show its start.
constexpr auto STOP_LIMIT_STARTED = std::chrono::seconds(3);
constexpr auto STOP_LIMIT_PENDING = std::chrono::milliseconds(300);

void PrintError(const std::string& subject, const std::string& reason) {
    std::fprintf(stderr, "kestro-cli: %s%s%s\n", subject.c_str(), subject.empty() ? "" : ": ",
                 reason.c_str());
}

int Report(const CliError& error) {
    PrintError(error.subject, error.reason);
    return error.code;
}

void PrintJson(const Json& j) {
    std::printf("%s\n", j.dump(2).c_str());
}

// What was done beyond the command itself (a logo converted from a picture), on standard
// error, so standard output keeps only the result.
void PrintNotices(const Globals& g, const std::vector<std::string>& notices) {
    if (g.quiet) {
        return;
    }
    for (const std::string& n : notices) {
        std::fprintf(stderr, "kestro-cli: %s\n", n.c_str());
    }
}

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

void PrintBlocked(const std::vector<BlockedInterface>& blocked) {
    for (const BlockedInterface& b : blocked) {
        PrintError(b.path, b.Text());
        std::fprintf(stderr, "%s\n", BlockedInterfaceAdvice(b).c_str());
    }
}

// The exit of a command whose device did not come.
int Unavailable(DeviceSession& session, DeviceSession::Wait wait, const LinkOptions& o,
                double seconds) {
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

struct Identity {
    std::uint16_t type;
    std::uint16_t hwCode;
    bool boot;
    std::string model;
    std::string version;
};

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

// The ExImage is for the hand-held alone.
bool IsServedDevice(const Identity& id, const std::string& command) {
    if (id.type == TransferWorker::SERVED_DEVICE_TYPE) {
        return true;
    }
    PrintError("device", (id.model.empty() ? "device type " + std::to_string(id.type) : id.model) +
                             " is not the hand-held that takes an ExImage (device type 3); " +
                             command + " refused");
    return false;
}

// ---- devices ----

int CmdDevices(const Globals& g) {
    const LinkOptions o = LinksOf(g);
    std::vector<HidInterfaceState> interfaces;
    if (o.hid) {
        CDeviceHID probe;
        probe.SetOnlyPath(o.device);
        interfaces = probe.Survey();
    }
    bool answers = false;
    Identity bridge{};
    if (o.socket) {
        LinkOptions socketOnly = o;
        socketOnly.hid = false;
        DeviceSession session(socketOnly, false);
        const auto wait = session.WaitForDevice(BRIDGE_PROBE_S);
        if (wait == DeviceSession::Wait::Interrupted) {
            PrintError("", "interrupted");
            return EXIT_INTERRUPTED;
        }
        answers = wait == DeviceSession::Wait::Present;
        if (answers) {
            bridge = IdentityOf(session.Device());
        }
    }
    bool usable = answers;
    std::vector<BlockedInterface> blocked;
    for (const HidInterfaceState& s : interfaces) {
        usable = usable || s.openable;
        if (!s.openable) {
            blocked.push_back({s.path, s.failure.reason, s.failure.holder});
        }
    }

    if (g.json) {
        Json j;
        Json list = Json::array();
        for (const HidInterfaceState& s : interfaces) {
            Json e;
            e["path"] = s.path;
            e["vendor"] = "16C0";
            e["product"] = "06F5";
            e["openable"] = s.openable;
            if (s.openable) {
                e["reason"] = nullptr;
            } else {
                e["reason"] = HidBlockText(s.failure.reason, s.failure.holder);
            }
            list.push_back(e);
        }
        j["hid"] = o.hid ? list : Json(nullptr);
        if (o.socket) {
            Json b;
            b["address"] = "127.0.0.1:" + std::to_string(o.port);
            b["answers"] = answers;
            if (answers) {
                b["model"] = bridge.model;
                b["version"] = bridge.version;
            }
            j["bridge"] = b;
        } else {
            j["bridge"] = nullptr;
        }
        PrintJson(j);
    } else {
        if (o.hid) {
            if (interfaces.empty()) {
                std::printf("hid: no interface with vendor 16C0 and product 06F5%s\n",
                            o.device.empty() ? "" : (" at " + o.device).c_str());
            }
            for (const HidInterfaceState& s : interfaces) {
                std::printf("hid %s (16C0:06F5): %s\n", s.path.c_str(),
                            s.openable ? "can be opened"
                                       : ("cannot be opened: " +
                                          HidBlockText(s.failure.reason, s.failure.holder))
                                             .c_str());
            }
        }
        if (o.socket) {
            std::printf("bridge 127.0.0.1:%d: %s\n", g.port,
                        answers
                            ? ("answers: " +
                               (bridge.model.empty() ? "device type " + std::to_string(bridge.type)
                                                     : bridge.model) +
                               " " + bridge.version)
                                  .c_str()
                            : "nothing answers");
        }
    }
    if (!usable && !blocked.empty()) {
        PrintBlocked(blocked);
        return EXIT_BLOCKED;
    }
    return EXIT_OK;
}

// ---- info ----

int CmdInfo(const Globals& g, double waitS) {
    const LinkOptions o = LinksOf(g);
    DeviceSession session(o, false);
    const auto wait = session.WaitForDevice(waitS);
    if (wait != DeviceSession::Wait::Present) {
        return Unavailable(session, wait, o, waitS);
    }
    CDeviceBase& d = session.Device();
    std::uint8_t status[STORAGE_STATUS_BYTES] = {};
    bool statusRead;
    {
        std::lock_guard command(d.m_hCommandLock);
        statusRead = d.ReadPacket(CMDCODE_STORAGE, status, sizeof status);
    }
    const Identity id = IdentityOf(d);
    const std::string link = session.LinkName();
    const std::string path = session.LinkPath();
    if (g.json) {
        Json j;
        j["link"] = link;
        j["path"] = path;
        j["model"] = id.model;
        j["deviceType"] = id.type;
        j["hardwareCode"] = id.hwCode;
        j["boot"] = id.boot;
        j["version"] = id.version;
        if (statusRead) {
            Json s;
            s["ready"] = StatusReady(status);
            s["busy"] = StatusBusy(status);
            s["storageSize"] = StatusStorageSize(status);
            s["eraseBlockSize"] = StatusBlockSize(status);
            s["chunkPauseMs"] = StatusChunkPauseMs(status);
            s["eraseTimeMs"] = StatusErasePauseMs(status);
            j["storage"] = s;
        } else {
            j["storage"] = nullptr;
        }
        PrintJson(j);
    } else {
        std::printf("link:           %s %s\n", link.c_str(), path.c_str());
        std::printf("model:          %s\n", id.model.empty() ? "(unknown)" : id.model.c_str());
        std::printf("device type:    %u\n", static_cast<unsigned>(id.type));
        std::printf("hardware code:  %u\n", static_cast<unsigned>(id.hwCode));
        std::printf("version:        %s\n", id.version.c_str());
        if (statusRead) {
            std::printf("storage:        %s, %s\n", StatusReady(status) ? "ready" : "not ready",
                        StatusBusy(status) ? "busy" : "not busy");
            std::printf("storage size:   %u bytes\n", StatusStorageSize(status));
            std::printf("erase block:    %u bytes\n", StatusBlockSize(status));
            std::printf("chunk pause:    %u ms\n", StatusChunkPauseMs(status));
            std::printf("erase time:     %u ms\n", StatusErasePauseMs(status));
        } else {
            std::printf("storage:        status not answered\n");
        }
    }
    return EXIT_OK;
}

// ---- write ----

std::string FailureText(const TransferWorker& worker) {
    const std::int64_t at = worker.FailureAddress();
    const std::string address =
        at >= 0 ? " at address " + Hex(static_cast<std::uint64_t>(at), 6) : std::string();
    switch (worker.LastFailure()) {
        case JobFailure::NoDevice:
            return "the device went away before the write began";
        case JobFailure::BootLoader:
            return "the device did not leave its boot loader";
        case JobFailure::NotReady:
            return "the device's storage is not ready";
        case JobFailure::Packet:
            return "a packet was refused or not answered" + address + " (link lost?)";
        case JobFailure::Busy:
            return "the device's storage stayed busy" + address;
        case JobFailure::Mismatch:
            return "read-back mismatch" + address;
        case JobFailure::Stopped:
            return "stopped";
        case JobFailure::None:
            break;
    }
    return "the device refused the write";
}

int CmdWrite(const Globals& g, double waitS, const std::string& configPath,
             const SettingsOptions& settings) {
    auto config = std::make_unique<ExImageConfig>();
    CliError error;
    if (!configPath.empty()) {
        if (!LoadConfig(configPath, *config, error)) {
            return Report(error);
        }
    } else {
        std::vector<std::string> notices;
        if (!ConfigFromSettings(settings, *config, error, &notices)) {
            return Report(error);
        }
        PrintNotices(g, notices);
    }
    const std::unique_ptr<ExImageBlock> block = BuildExImageBlock(*config);
    if (!block) {
        PrintError("", "no memory for the ExImage block");
        return EXIT_JOB_FAILED;
    }

    const LinkOptions o = LinksOf(g);
    DeviceSession session(o, true);
    const auto wait = session.WaitForDevice(waitS);
    if (wait != DeviceSession::Wait::Present) {
        return Unavailable(session, wait, o, waitS);
    }
    if (!IsServedDevice(IdentityOf(session.Device()), "write")) {
        return EXIT_JOB_FAILED;
    }
    TransferWorker& worker = session.Worker();
    const auto requested = Clock::now();
    if (!worker.RequestWrite(*block)) {
        PrintError("", "no memory for the job buffer");
        return EXIT_JOB_FAILED;
    }
    const bool terminal = ::isatty(STDERR_FILENO) != 0;
    ProgressDisplay progress(stderr, terminal, static_cast<std::int32_t>(EXIMAGE_SIZE));
    bool success = false;
    bool stopping = false;
    Clock::time_point stopAt;
    const auto startLimit =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(waitS)) +
        std::chrono::seconds(5);
    for (;;) {
        if (session.JobEnded(success)) {
            break;
        }
        const auto now = Clock::now();
        if (Interrupted() && !stopping) {
            stopping = true;
            stopAt = now;
            worker.StopJob();  // at the next packet; the finish command still goes out
        }
        if (stopping &&
            now - stopAt > (session.JobStarted() ? STOP_LIMIT_STARTED : STOP_LIMIT_PENDING)) {
            break;
        }
        if (!stopping && !session.JobStarted() && now - requested > startLimit) {
            progress.Close();
            PrintError("device", "the write did not begin: the device went away");
            return EXIT_JOB_FAILED;
        }
        if (!g.quiet && session.JobStarted()) {
            progress.Update(session.JobPercent(), worker.JobPosition());
        }
        std::this_thread::sleep_for(POLL_STEP);
    }
    if (!g.quiet && success) {
        progress.Update(100, static_cast<std::int32_t>(EXIMAGE_SIZE));
    }
    progress.Close();
    const double seconds = std::chrono::duration<double>(Clock::now() - requested).count();

    Json result;
    result["command"] = "write";
    result["ok"] = success;
    result["bytes"] = EXIMAGE_SIZE;
    result["link"] = session.LinkName();
    result["seconds"] = static_cast<double>(static_cast<long>(seconds * 100)) / 100.0;
    if (stopping) {
        const bool changed = session.JobStarted() && worker.StorageChanged();
        const std::string text =
            changed ? "interrupted: the write stopped; the device holds an incomplete ExImage, "
                      "which the next write replaces"
                    : "interrupted: nothing was written; the device's ExImage is unchanged";
        PrintError("", text);
        if (g.json) {
            result["ok"] = false;
            result["error"] = text;
            PrintJson(result);
        }
        return EXIT_INTERRUPTED;
    }
    if (!success) {
        const std::string why = FailureText(worker);
        PrintError("write failed", why);
        if (g.json) {
            result["error"] = why;
            if (worker.FailureAddress() >= 0) {
                result["address"] = worker.FailureAddress();
            }
            PrintJson(result);
        }
        return EXIT_JOB_FAILED;
    }
    if (g.json) {
        PrintJson(result);
    } else if (!g.quiet) {
        std::printf("write: done, %zu bytes written and verified over %s %s in %.1f s\n",
                    EXIMAGE_SIZE, session.LinkName().c_str(), session.LinkPath().c_str(), seconds);
    }
    return EXIT_OK;
}

// ---- erase ----

int CmdErase(const Globals& g, double waitS) {
    const LinkOptions o = LinksOf(g);
    DeviceSession session(o, true);
    const auto wait = session.WaitForDevice(waitS);
    if (wait != DeviceSession::Wait::Present) {
        return Unavailable(session, wait, o, waitS);
    }
    const Identity id = IdentityOf(session.Device());
    if (!IsServedDevice(id, "erase")) {
        return EXIT_JOB_FAILED;
    }
    const bool ok = session.Worker().Erase();
    std::string why;
    if (!ok) {
        why = id.boot ? "the device runs its boot loader; the erase needs its application"
                      : "a packet was refused or not answered (link lost?)";
    }
    if (g.json) {
        Json result;
        result["command"] = "erase";
        result["ok"] = ok;
        result["link"] = session.LinkName();
        if (!ok) {
            result["error"] = why;
        }
        PrintJson(result);
    }
    if (!ok) {
        PrintError("erase failed", why);
        return EXIT_JOB_FAILED;
    }
    if (!g.json && !g.quiet) {
        std::printf("erase: done over %s %s\n", session.LinkName().c_str(),
                    session.LinkPath().c_str());
    }
    return EXIT_OK;
}

// ---- config ----

int CmdConfigNew(const Globals& g, const SettingsOptions& settings, const std::string& out) {
    auto config = std::make_unique<ExImageConfig>();
    CliError error;
    std::vector<std::string> notices;
    if (!ConfigFromSettings(settings, *config, error, &notices)) {
        return Report(error);
    }
    PrintNotices(g, notices);
    if (!SaveConfig(out, *config, error)) {
        return Report(error);
    }
    if (!g.quiet && !g.json) {
        std::printf("config: %s written (%zu bytes)\n", out.c_str(), CONFIG_SIZE);
    }
    return EXIT_OK;
}

struct LogoReport {
    const char* name;
    LogoKind kind;
    LogoFields fields;
    bool passes;
};

std::vector<LogoReport> Logos(const ExImageConfig& config) {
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

int CmdConfigShow(const Globals& g, const std::string& path) {
    auto config = std::make_unique<ExImageConfig>();
    CliError error;
    if (!LoadConfig(path, *config, error)) {
        return Report(error);
    }
    const std::uint8_t font = config->FontIndex();
    const std::string text = Latin1ToUtf8(DecodeOwnerText(*config));
    const auto logos = Logos(*config);
    if (g.json) {
        Json j;
        j["file"] = path;
        j["magic"] = Hex(config->Magic(), 8);
        j["fontIndex"] = font;
        j["fontSize"] =
            FontSizeOf(font).empty() ? Json(nullptr) : Json(std::stoi(FontSizeOf(font)));
        j["text"] = text;
        for (const LogoReport& l : logos) {
            Json e;
            e["present"] = !l.fields.empty;
            e["length"] = LogoLength(l.kind);
            e["width"] = l.fields.width;
            e["height"] = l.fields.height;
            j[l.name] = e;
        }
        PrintJson(j);
        return EXIT_OK;
    }
    std::printf("file:        %s\n", path.c_str());
    std::printf("magic:       %s\n", Hex(config->Magic(), 8).c_str());
    std::printf("font:        index %u, size %s\n", static_cast<unsigned>(font),
                FontSizeOf(font).empty() ? "none" : FontSizeOf(font).c_str());
    std::printf("text:        \"%s\"\n", text.c_str());
    for (const LogoReport& l : logos) {
        if (l.fields.empty) {
            std::printf("%s logo:%s none (area all zero, %zu bytes)\n", LogoName(l.kind),
                        l.kind == LogoKind::Big ? "   " : " ", LogoLength(l.kind));
        } else {
            std::printf("%s logo:%s %zu bytes, width %u, height %d\n", LogoName(l.kind),
                        l.kind == LogoKind::Big ? "   " : " ", LogoLength(l.kind), l.fields.width,
                        static_cast<int>(l.fields.height));
        }
    }
    return EXIT_OK;
}

int CmdConfigCheck(const Globals& g, const std::string& path) {
    auto config = std::make_unique<ExImageConfig>();
    CliError error;
    if (!LoadConfig(path, *config, error)) {
        if (g.json) {
            PrintJson(Json{{"file", path}, {"ok", false}, {"error", error.reason}});
        }
        return Report(error);
    }
    const auto logos = Logos(*config);
    bool ok = true;
    Json j;
    j["file"] = path;
    j["size"] = CONFIG_SIZE;
    j["magic"] = Hex(config->Magic(), 8);
    for (const LogoReport& l : logos) {
        ok = ok && l.passes;
        j[l.name] = l.fields.empty ? "none" : (l.passes ? "ok" : "fails");
        if (!g.json) {
            if (l.passes) {
                std::printf("%s logo: %s\n", LogoName(l.kind), l.fields.empty ? "none" : "ok");
            }
        }
        if (!l.passes) {
            PrintError(path, std::string("file format error for ") + LogoName(l.kind) +
                                 " logo: width " + std::to_string(l.fields.width) + ", a " +
                                 LogoName(l.kind) + " logo has width " +
                                 std::to_string(LogoSide(l.kind)));
        }
    }
    j["ok"] = ok;
    if (g.json) {
        PrintJson(j);
    } else if (ok) {
        std::printf("%s: ok (%zu bytes, magic %s)\n", path.c_str(), CONFIG_SIZE,
                    Hex(config->Magic(), 8).c_str());
    }
    return ok ? EXIT_OK : EXIT_BAD_FILE;
}

int CmdConfigBlock(const Globals& g, const std::string& path, const std::string& out) {
    auto config = std::make_unique<ExImageConfig>();
    CliError error;
    if (!LoadConfig(path, *config, error)) {
        return Report(error);
    }
    const std::unique_ptr<ExImageBlock> block = BuildExImageBlock(*config);
    if (!block) {
        PrintError("", "no memory for the ExImage block");
        return EXIT_JOB_FAILED;
    }
    const WriteResult written = WriteFileReplacing(PathFromUtf8(out), block->bytes, EXIMAGE_SIZE);
    if (!written.ok) {
        PrintError(out, "cannot be written: " + written.reason);
        return EXIT_BAD_FILE;
    }
    if (!g.quiet && !g.json) {
        std::printf("block: %s written (%zu bytes, checksum %s)\n", out.c_str(), EXIMAGE_SIZE,
                    Hex(block->Word(BLOCK_OFF_CHECKSUM), 8).c_str());
    }
    return EXIT_OK;
}

int CmdLogoConvert(const Globals& g, const LogoConvertArgs& a) {
    if (!PictureConversionAvailable()) {
        PrintError("logo convert", PICTURES_NOT_AVAILABLE);
        return EXIT_USAGE;
    }
    LogoConvertOptions options;
    if (!ParseLogoFit(a.fit, options.fit) || !ParseLogoDither(a.dither, options.dither)) {
        PrintError("logo convert", "--fit must be contain, cover or stretch; --dither fs or none");
        return EXIT_USAGE;
    }
    if (!ParseLogoColour(a.background, options.background)) {
        PrintError("--background", "'" + a.background +
                                       "' is no colour: #RRGGBB, RRGGBB, or white, black, red, "
                                       "green, blue");
        return EXIT_USAGE;
    }
    const LogoKind kind = a.size == "big" ? LogoKind::Big : LogoKind::Small;
    const PictureLogo logo = ConvertPictureForLogo(PathFromUtf8(a.input), LogoSide(kind), options);
    if (logo.file.size() != LogoLength(kind)) {
        PrintError(a.input, logo.reason);
        return EXIT_BAD_FILE;
    }
    const WriteResult written =
        WriteFileReplacing(PathFromUtf8(a.output), logo.file.data(), logo.file.size());
    if (!written.ok) {
        PrintError(a.output, "cannot be written: " + written.reason);
        return EXIT_BAD_FILE;
    }
    const std::string note = ConversionNote(kind, options);
    if (g.json) {
        Json j;
        j["command"] = "logo convert";
        j["input"] = a.input;
        j["output"] = a.output;
        j["size"] = a.size;
        j["side"] = LogoSide(kind);
        j["bytes"] = logo.file.size();
        j["fit"] = a.fit;
        j["background"] = Hex(options.background, 6).replace(0, 2, "#");
        j["dither"] = a.dither;
        PrintJson(j);
    } else if (!g.quiet) {
        std::printf("logo: %s written (%zu bytes): %s %s\n", a.output.c_str(), logo.file.size(),
                    a.input.c_str(), note.c_str());
    }
    return EXIT_OK;
}

// ---- the command line ----

}  // namespace

int RunCli(int argc, char** argv) {
    CliCommandLine cl;
    int exitCode = EXIT_USAGE;
    if (!cl.Parse(argc, argv, std::cout, std::cerr, exitCode)) {
        return exitCode;
    }
    const Globals& g = cl.g;
    const double waitS = cl.waitS;
    auto settingsOf = [](SettingsOptions s, CLI::App* sub, const std::string& text,
                         const std::string& font) {
        if (sub->count("--text") > 0) {
            s.text = text;
        }
        if (sub->count("--font") > 0) {
            s.font = font;
        }
        return s;
    };

    if (*cl.devices) {
        return CmdDevices(g);
    }
    if (*cl.info) {
        return CmdInfo(g, waitS);
    }
    if (*cl.write) {
        const SettingsOptions s =
            settingsOf(cl.writeSettings, cl.write, cl.writeText, cl.writeFont);
        if (cl.writeConfig.empty() && !s.Any()) {
            PrintError("write",
                       "needs --config FILE, or --text, --font, --big-logo or --small-logo");
            return EXIT_USAGE;
        }
        return CmdWrite(g, waitS, cl.writeConfig, s);
    }
    if (*cl.erase) {
        return CmdErase(g, waitS);
    }
    if (*cl.configNew) {
        return CmdConfigNew(g, settingsOf(cl.newSettings, cl.configNew, cl.newText, cl.newFont),
                            cl.newOut);
    }
    if (*cl.configShow) {
        return CmdConfigShow(g, cl.showFile);
    }
    if (*cl.configCheck) {
        return CmdConfigCheck(g, cl.checkFile);
    }
    if (*cl.configBlock) {
        return CmdConfigBlock(g, cl.blockFile, cl.blockOut);
    }
    if (*cl.logoConvert) {
        return CmdLogoConvert(g, cl.convertArgs);
    }
    return EXIT_USAGE;
}

}  // namespace kestro::cli
