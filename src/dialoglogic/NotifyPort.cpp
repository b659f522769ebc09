/*
 * Posts only while the port is open; the forwarder casts its user value back to a NotifyPort and
 * drops a null one.
 */
#include "dialoglogic/NotifyPort.h"

namespace kestro::dialog {

void NotifyPort::Post(std::int32_t code, std::int32_t value) {
    if (IsOpen()) {
        m_target.PostNotify(code, value);
    }
}

void DeviceNotifyForwarder(std::int32_t code, std::int32_t value, void* user) {
    if (user == nullptr) {
        return;
    }
    static_cast<NotifyPort*>(user)->Post(code, value);
}

}  // namespace kestro::dialog
