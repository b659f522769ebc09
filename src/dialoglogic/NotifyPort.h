#pragma once
// The road of a device notification from the controller's and the worker's threads to the
// user-interface thread. DeviceNotifyForwarder only hands the code and the value to a
// NotifyPort, which posts them to the window through the toolkit's queue (INotifyTarget); the
// window hands each one back to the dialog logic on the user-interface thread. The port and
// its target outlive every thread that posts to it, and from the moment the window is gone the
// port drops whatever arrives.

#include <atomic>
#include <cstdint>

namespace kestro::dialog {

class INotifyTarget {
public:
    virtual ~INotifyTarget() = default;
    // Any thread: queues one notification for the user-interface thread and returns at once
    // (a private window message, a posted event). Never touches a window itself.
    virtual void PostNotify(std::int32_t code, std::int32_t value) = 0;
};

class NotifyPort {
public:
    explicit NotifyPort(INotifyTarget& target) : m_target(target) {}

    // User-interface thread: from now on notifications are posted and delivered.
    void Open() { m_open.store(true, std::memory_order_release); }
    // User-interface thread: from now on nothing is posted or delivered.
    void Close() { m_open.store(false, std::memory_order_release); }
    // Any thread.
    bool IsOpen() const { return m_open.load(std::memory_order_acquire); }
    // Any thread: posts one notification; nothing when the port is closed.
    void Post(std::int32_t code, std::int32_t value);

private:
    INotifyTarget& m_target;
    std::atomic<bool> m_open{false};
};

// The controller's global callback: posts the code and the value to the NotifyPort given as
// user value. A null user value or a closed port drops the notification.
void DeviceNotifyForwarder(std::int32_t code, std::int32_t value, void* user);

}  // namespace kestro::dialog
