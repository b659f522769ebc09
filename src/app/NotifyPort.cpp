#include "app/NotifyPort.h"

#include <QCoreApplication>

namespace kestro::app {

CNotifyPort::~CNotifyPort() {
    Close();
}

void CNotifyPort::Open(Handler handler) {
    m_handler = std::move(handler);
    m_open.store(true, std::memory_order_release);
}

void CNotifyPort::Close() {
    m_open.store(false, std::memory_order_release);
    m_handler = nullptr;
}

void CNotifyPort::Post(std::int32_t code, std::int32_t value) {
    if (!IsOpen()) {
        return;
    }
    QCoreApplication::postEvent(this, new DeviceNotifyEvent(code, value));
}

void CNotifyPort::customEvent(QEvent* event) {
    if (event->type() != WM_DEVICE_NOTIFY) {
        QObject::customEvent(event);
        return;
    }
    if (!IsOpen() || !m_handler) {
        return;  // the dialog is gone: dropped
    }
    const auto* e = static_cast<DeviceNotifyEvent*>(event);
    // A copy: the handler may run a nested loop in which the port is closed.
    Handler handler = m_handler;
    handler(e->Code(), e->Value());
}

void DeviceNotifyForwarder(std::int32_t code, std::int32_t value, void* user) {
    if (user == nullptr) {
        return;
    }
    static_cast<CNotifyPort*>(user)->Post(code, value);
}

}  // namespace kestro::app
