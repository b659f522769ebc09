#include "link/HidPlatform.h"

namespace kestro {

std::string HidBlockText(HidBlock reason, const std::string& holder) {
    switch (reason) {
        case HidBlock::PermissionDenied:
            return "permission denied";
        case HidBlock::InUse:
            return holder.empty() ? "in use by another program" : "in use by " + holder;
        case HidBlock::None:
            return "";
        case HidBlock::Other:
            break;
    }
    return "cannot be opened";
}

HidHandle IHidPlatform::OpenChecked(const std::string& path, HidOpenFailure& failure) {
    const HidHandle h = Open(path);
    failure = HidOpenFailure{};
    if (h == INVALID_HID_HANDLE) {
        failure.reason = HidBlock::Other;
    }
    return h;
}

bool IHidPlatform::PeekAttributes(const std::string& /*path*/, HidAttributes& /*attributes*/) {
    return false;
}

}  // namespace kestro
