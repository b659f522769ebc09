/*
 * Gives the user's words and advice for an interface that could not be opened, and the platform
 * defaults that know no open-failure reasons, no monitor and no peeking.
 */
#include "link/HidPlatform.h"

namespace kestro {

std::string HidBlockText(HidBlock reason, const std::string& holder) {
    switch (reason) {
        case HidBlock::PermissionDenied:
            return "permission denied";
        case HidBlock::InUse:
            // An empty holder gives the generic words; a known one gives, say, "in use by name
            // (pid N)".
            return holder.empty() ? "in use by another program" : "in use by " + holder;
        case HidBlock::None:
            return "";
        case HidBlock::Other:
            break;
    }
    // Other, and any value outside the enum, leave the switch and reach these generic words.
    return "cannot be opened";
}

const char* const KESTRO_UDEV_RULE =
    "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"16c0\", ATTRS{idProduct}==\"06f5\", "
    "TAG+=\"uaccess\"";

std::string BlockedInterfaceAdvice(const BlockedInterface& blocked) {
    std::string text =
        "The device is at " + blocked.path + " but cannot be opened: " + blocked.Text() + ".\n";
    // The permission advice depends on the build: Windows says to close other programs and replug,
    // other builds give the udev rule and the reload command.
    if (blocked.reason == HidBlock::PermissionDenied) {
#ifdef _WIN32
        text +=
            "Windows refused access to it. Close other programs that may hold the device, then "
            "unplug it and plug it in again.";
#else
        text +=
            "Install the kestro package, or put this udev rule into "
            "/etc/udev/rules.d/70-kestro.rules:\n  ";
        text += KESTRO_UDEV_RULE;
        text += "\nthen run 'udevadm control --reload-rules' and plug the device in again.";
#endif
    } else if (blocked.reason == HidBlock::InUse) {
        text += blocked.holder.empty()
                    ? "Close the other program that uses the device, then try again."
                    : "Close " + blocked.holder + ", then try again.";
    } else {
        text += "Plug the device in again.";
    }
    return text;
}

HidHandle IHidPlatform::OpenChecked(const std::string& path, HidOpenFailure& failure) {
    const HidHandle h = Open(path);
    // Reset after the open, so a reused struct never keeps an older reason or holder; only an
    // invalid handle sets Other.
    failure = HidOpenFailure{};
    if (h == INVALID_HID_HANDLE) {
        failure.reason = HidBlock::Other;
    }
    return h;
}

std::unique_ptr<IHidArrivals> IHidPlatform::OpenArrivals() {
    return std::make_unique<TimedHidArrivals>(HID_SEARCH_PAUSE_MS, "this platform has no monitor");
}

bool IHidPlatform::PeekAttributes(const std::string& /*path*/, HidAttributes& /*attributes*/) {
    return false;
}

}  // namespace kestro
