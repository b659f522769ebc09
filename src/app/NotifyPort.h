#pragma once
// The road of a device notification from the controller's and the worker's threads to the
// user-interface thread. DeviceNotifyForwarder only posts an event (WM_DEVICE_NOTIFY with the
// code and the value) to a CNotifyPort; the port hands it to the dialog's handler on the
// user-interface thread. The port outlives every thread that posts to it, and from the moment
// the dialog's window is gone it drops whatever arrives.

#include <QEvent>
#include <QObject>
#include <atomic>
#include <cstdint>
#include <functional>

namespace kestro::app {

// The event that carries one notification (the counterpart of WM_USER + 1).
constexpr QEvent::Type WM_DEVICE_NOTIFY = static_cast<QEvent::Type>(QEvent::User + 1);

class DeviceNotifyEvent : public QEvent {
public:
    DeviceNotifyEvent(std::int32_t code, std::int32_t value)
        : QEvent(WM_DEVICE_NOTIFY), m_code(code), m_value(value) {}
    std::int32_t Code() const { return m_code; }
    std::int32_t Value() const { return m_value; }

private:
    std::int32_t m_code;
    std::int32_t m_value;
};

class CNotifyPort : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(std::int32_t code, std::int32_t value)>;

    explicit CNotifyPort(QObject* parent = nullptr) : QObject(parent) {}
    ~CNotifyPort() override;

    // User-interface thread: from now on events reach `handler`.
    void Open(Handler handler);
    // User-interface thread: from now on nothing is posted or handled.
    void Close();
    // Any thread.
    bool IsOpen() const { return m_open.load(std::memory_order_acquire); }
    // Any thread: posts one notification; nothing when the port is closed.
    void Post(std::int32_t code, std::int32_t value);

protected:
    void customEvent(QEvent* event) override;

private:
    std::atomic<bool> m_open{false};
    Handler m_handler;
};

// The controller's global callback: posts the code and the value to the port given as user
// value. A null user value or a closed port drops the notification.
void DeviceNotifyForwarder(std::int32_t code, std::int32_t value, void* user);

}  // namespace kestro::app
