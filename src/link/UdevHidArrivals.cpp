#include "link/UdevHidArrivals.h"

#include <libudev.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

// The programs linked statically (no static libudev exists) leave these unresolved: they are
// null there, and only the kernel's events can be monitored.
#pragma weak udev_new
#pragma weak udev_unref
#pragma weak udev_monitor_new_from_netlink
#pragma weak udev_monitor_unref
#pragma weak udev_monitor_get_fd
#pragma weak udev_monitor_receive_device
#pragma weak udev_monitor_filter_add_match_subsystem_devtype
#pragma weak udev_monitor_enable_receiving
#pragma weak udev_monitor_set_receive_buffer_size
#pragma weak udev_device_get_action
#pragma weak udev_device_unref

namespace kestro {

namespace {

// Events read at most per wake before the monitor is taken as flooded (and a search made).
constexpr int MAX_DRAIN = 256;
// Room for a burst of events while the reader is busy with the device.
constexpr int RECEIVE_BUFFER_BYTES = 1 << 20;

class UdevHidArrivals : public IHidArrivals {
public:
    UdevHidArrivals(udev* context, udev_monitor* monitor, int wakeFd, std::string what)
        : m_udev(context), m_monitor(monitor), m_wakeFd(wakeFd), m_what(std::move(what)) {}

    ~UdevHidArrivals() override {
        udev_monitor_unref(m_monitor);
        udev_unref(m_udev);
        ::close(m_wakeFd);
    }

    Wait WaitForChange(int timeoutMs) override {
        pollfd fds[2] = {{udev_monitor_get_fd(m_monitor), POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        for (;;) {
            const int n = ::poll(fds, 2, timeoutMs < 0 ? -1 : timeoutMs);
            if (n < 0 && errno == EINTR) {
                continue;  // a signal; the remaining time is not worth tracking here
            }
            if ((fds[1].revents & POLLIN) != 0) {
                return Wait::Stopped;
            }
            if (n < 0) {
                return Wait::Changed;  // cannot wait: search as the timed source would
            }
            if (n == 0) {
                return Wait::Timeout;
            }
            if (Drain()) {
                return Wait::Changed;
            }
            // Only events that change nothing: wait again.
        }
    }

    void Stop() override {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
    }

    std::string Describe() const override { return m_what; }
    bool IsMonitor() const override { return true; }

private:
    // Reads every pending event. True when one of them adds or removes a node, or events were
    // lost (the socket's buffer overflowed) or cannot be read: then only a search can tell.
    bool Drain() {
        bool changed = false;
        for (int i = 0; i < MAX_DRAIN; ++i) {
            errno = 0;
            udev_device* device = udev_monitor_receive_device(m_monitor);
            if (device == nullptr) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return changed;
                }
                if (errno == ENOBUFS) {
                    changed = true;  // overflow: events were lost
                    continue;
                }
                if (errno == 0 || errno == EINTR) {
                    continue;  // a message that was not for us
                }
                return true;
            }
            const char* action = udev_device_get_action(device);
            if (action == nullptr || std::strcmp(action, "add") == 0 ||
                std::strcmp(action, "remove") == 0) {
                changed = true;
            }
            udev_device_unref(device);
        }
        return true;
    }

    udev* m_udev;
    udev_monitor* m_monitor;
    int m_wakeFd;
    std::string m_what;
};

// The kernel's own device events (netlink group 1), read directly: "ACTION@DEVPATH" and then
// KEY=VALUE fields, each ended by a zero byte. Used where udev does not run; the node exists
// in the kernel's devtmpfs by the time its event is sent.
class KernelHidArrivals : public IHidArrivals {
public:
    KernelHidArrivals(int socketFd, int wakeFd) : m_fd(socketFd), m_wakeFd(wakeFd) {}
    ~KernelHidArrivals() override {
        ::close(m_fd);
        ::close(m_wakeFd);
    }

    Wait WaitForChange(int timeoutMs) override {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        for (;;) {
            const int n = ::poll(fds, 2, timeoutMs < 0 ? -1 : timeoutMs);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                return Wait::Stopped;
            }
            if (n < 0) {
                return Wait::Changed;
            }
            if (n == 0) {
                return Wait::Timeout;
            }
            if (Drain()) {
                return Wait::Changed;
            }
        }
    }

    void Stop() override {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
    }

    std::string Describe() const override {
        return "kernel device events for hidraw (udev is not running)";
    }
    bool IsMonitor() const override { return true; }

private:
    bool Drain() {
        bool changed = false;
        for (int i = 0; i < MAX_DRAIN; ++i) {
            sockaddr_nl sender{};
            iovec io{m_buffer, sizeof m_buffer};
            msghdr message{};
            message.msg_name = &sender;
            message.msg_namelen = sizeof sender;
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            const ssize_t n = ::recvmsg(m_fd, &message, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return changed;
                }
                if (errno == EINTR) {
                    continue;
                }
                changed = true;  // ENOBUFS: events were lost; anything else: search anyway
                if (errno != ENOBUFS) {
                    return true;
                }
                continue;
            }
            if (sender.nl_pid != 0 || (message.msg_flags & MSG_TRUNC) != 0) {
                changed = changed || (message.msg_flags & MSG_TRUNC) != 0;
                continue;  // not from the kernel, or cut short
            }
            changed = changed || IsHidrawArrivalOrRemoval(m_buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    int m_fd;
    int m_wakeFd;
    char m_buffer[8192];
};

std::unique_ptr<IHidArrivals> Timed(std::string why) {
    return std::make_unique<TimedHidArrivals>(HID_SEARCH_PAUSE_MS, std::move(why));
}

std::string ReadAll(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

bool IsHidrawArrivalOrRemoval(const char* message, std::size_t length) {
    bool hidraw = false;
    bool addOrRemove = false;
    std::size_t at = 0;
    while (at < length) {
        const char* field = message + at;
        const std::size_t fieldLength = ::strnlen(field, length - at);
        const std::string text(field, fieldLength);
        if (text == "SUBSYSTEM=hidraw") {
            hidraw = true;
        } else if (text == "ACTION=add" || text == "ACTION=remove") {
            addOrRemove = true;
        }
        at += fieldLength + 1;
    }
    return hidraw && addOrRemove;
}

bool MountsDevtmpfsOn(const std::string& mountInfo, const std::string& dir) {
    // Each line: id parent major:minor root mountpoint options [optional fields] - fstype ...
    std::istringstream lines(mountInfo);
    std::string line;
    bool found = false;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, mountPoint;
        if (!(fields >> id >> parent >> numbers >> root >> mountPoint)) {
            continue;
        }
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos || mountPoint != dir) {
            continue;
        }
        std::istringstream rest(line.substr(dash + 3));
        std::string fsType;
        rest >> fsType;
        found = fsType == "devtmpfs";  // the last mount on the folder is the one seen
    }
    return found;
}

namespace {

std::unique_ptr<IHidArrivals> OpenKernelHidArrivals() {
    const int fd =
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) {
        return Timed("no netlink device events here");
    }
    const int bufferBytes = RECEIVE_BUFFER_BYTES;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);  // best effort
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1;  // the kernel's events
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        wakeFd < 0) {
        ::close(fd);
        if (wakeFd >= 0) {
            ::close(wakeFd);
        }
        return Timed("the kernel's device events cannot be received here");
    }
    return std::make_unique<KernelHidArrivals>(fd, wakeFd);
}

}  // namespace

std::unique_ptr<IHidArrivals> OpenUdevHidArrivals(const std::string& directory) {
    if (HidMonitorRefusedByEnvironment()) {
        return Timed("monitor refused by KESTRO_HID_ARRIVALS=timed");
    }
    if (directory != "/dev") {
        return Timed("no monitor for the nodes of " + directory);
    }
    if (::access("/run/udev/control", F_OK) != 0) {
        if (!MountsDevtmpfsOn(ReadAll("/proc/self/mountinfo"), "/dev")) {
            return Timed("no udev and /dev is not the kernel's devtmpfs");
        }
        return OpenKernelHidArrivals();
    }
    if (udev_new == nullptr) {
        return Timed("udev runs but this program is built without libudev");
    }
    const char* source = "udev";
    const std::string what = "udev monitor for hidraw";
    udev* context = udev_new();
    if (context == nullptr) {
        return Timed("udev_new failed");
    }
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, source);
    if (monitor == nullptr) {
        udev_unref(context);
        return Timed("no netlink device events here");
    }
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor) < 0 || wakeFd < 0) {
        if (wakeFd >= 0) {
            ::close(wakeFd);
        }
        udev_monitor_unref(monitor);
        udev_unref(context);
        return Timed("the device event monitor cannot be started");
    }
    udev_monitor_set_receive_buffer_size(monitor, RECEIVE_BUFFER_BYTES);  // best effort
    return std::make_unique<UdevHidArrivals>(context, monitor, wakeFd, what);
}

}  // namespace kestro
