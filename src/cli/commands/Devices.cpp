// devices: the HID interfaces of the device's kind, each openable or not and why, and whether
// the bridge answers.

#include "cli/commands/Commands.h"

#include <cstdio>
#include <vector>

#include "cli/CommandSupport.h"
#include "cli/ExitCodes.h"
#include "link/DeviceHID.h"

namespace kestro::cli {

namespace {

// How long, in seconds, the socket probe waits for the bridge to answer.
constexpr double BRIDGE_PROBE_S = 1.0;

}  // namespace

int CmdDevices(const Globals& g) {
    const LinkOptions o = LinksOf(g);
    std::vector<HidInterfaceState> interfaces;
    // With -v: how the HID link learns of arrivals here (the same source every program opens).
    std::string arrivals;
    if (o.hid && g.verbose) {
        // Only with the HID link and -v. The arrivals source is opened just to describe it.
        arrivals = SystemHidPlatform().OpenArrivals()->Describe();
    }
    if (o.hid) {
        CDeviceHID probe;
        // The survey is narrowed to the device path in o.device.
        probe.SetOnlyPath(o.device);
        interfaces = probe.Survey();
    }
    bool answers = false;
    Identity bridge{};
    if (o.socket) {
        LinkOptions socketOnly = o;
        // A copy with HID off, so that the session probes only the bridge over the socket.
        socketOnly.hid = false;
        DeviceSession session(socketOnly, false);
        // An interrupt during this wait ends the command with EXIT_INTERRUPTED before anything is
        // printed.
        const auto wait = session.WaitForDevice(BRIDGE_PROBE_S);
        if (wait == DeviceSession::Wait::Interrupted) {
            PrintError("", "interrupted");
            return EXIT_INTERRUPTED;
        }
        answers = wait == DeviceSession::Wait::Present;
        if (answers) {
            // The identity is read only from a bridge that answered; otherwise `bridge` stays
            // value-initialised.
            bridge = IdentityOf(session.Device());
        }
    }
    // Something is usable when the bridge answers or at least one interface opens. Each interface
    // that does not open is kept with its reason and holder for PrintBlocked.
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
        // With the HID link off, "hid" is null, unlike an empty list, which means the link was on
        // and found nothing.
        j["hid"] = o.hid ? list : Json(nullptr);
        if (!arrivals.empty()) {
            j["hid_arrivals"] = arrivals;
        }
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
            if (!arrivals.empty()) {
                std::printf("hid arrivals: %s\n", arrivals.c_str());
            }
            if (interfaces.empty()) {
                // With no interface found, this line names the path when one was given.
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
    // EXIT_BLOCKED only when nothing is usable and some interface refused to open. For example,
    // one blocked interface and a silent bridge give the blocked list and EXIT_BLOCKED; the same
    // with an answering bridge gives EXIT_OK. No interfaces and no bridge also give EXIT_OK.
    if (!usable && !blocked.empty()) {
        PrintBlocked(blocked);
        return EXIT_BLOCKED;
    }
    return EXIT_OK;
}

}  // namespace kestro::cli
