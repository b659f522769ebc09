#include "cli/CommandSupport.h"

#include <cstdio>

#include "cli/CliText.h"
#include "cli/ExitCodes.h"
#include "device/ModelNames.h"
#include "device/TransferWorker.h"
#include "link/DeviceHID.h"

namespace kestro::cli {

void PrintError(const std::string& subject, const std::string& reason) {
    std::fprintf(stderr, "kestro-cli: %s%s%s\n", subject.c_str(), subject.empty() ? "" : ": ",
                 reason.c_str());
}

int Report(const CliError& error) {
    PrintError(error.subject, error.reason);
    return error.code;
}

void PrintJson(const Json& j) {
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
    if (id.type == TransferWorker::SERVED_DEVICE_TYPE) {
        return true;
    }
    PrintError("device", (id.model.empty() ? "device type " + std::to_string(id.type) : id.model) +
                             " is not the hand-held that takes an ExImage (device type 3); " +
                             command + " refused");
    return false;
}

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

}  // namespace kestro::cli
