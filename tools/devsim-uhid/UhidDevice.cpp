/*
 * Plugs an emulated device into the Linux kernel through /dev/uhid and passes the kernel's report
 * requests on to a SimHidDevice. Create opens /dev/uhid, sends UHID_CREATE2 with the report
 * descriptor, and starts a Serve thread that polls that descriptor together with an eventfd.
 * Destroy sends UHID_DESTROY, signals the eventfd, joins the thread and closes both descriptors.
 * m_mutex guards the descriptors, the thread and the last error, which the caller and Serve share,
 * while m_controlMutex keeps Create and Destroy from overlapping. FindNode finds the resulting
 * hidraw node by matching the unique id in sysfs.
 */
#include "devsim-uhid/UhidDevice.h"

#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "devsim-uhid/UhidDescriptor.h"

namespace kestro::devsim {
namespace {

std::string MakeUniqueId() {
    // The counter is static and atomic, so objects built at the same time on different threads
    // still get distinct ids, for example "kestro-devsim-4242-0" and then "kestro-devsim-4242-1"
    // within one process.
    static std::atomic<unsigned> next{0};
    return "kestro-devsim-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

void CopyText(std::uint8_t* dest, std::size_t size, const std::string& text) {
    // Truncates so the terminating NUL always fits. For example, a 200-character name in a
    // 128-byte field keeps 127 characters. This needs size to be at least 1.
    const std::size_t n = std::min(size - 1, text.size());
    std::memcpy(dest, text.data(), n);
    dest[n] = 0;
}

bool FileHasLine(const std::filesystem::path& file, const std::string& line) {
    std::ifstream in(file);
    std::string got;
    // A missing or unreadable file fails the first getline, so it simply yields false. Lines are
    // compared whole, so "HID_UNIQ=x-1" does not match "HID_UNIQ=x-10".
    while (std::getline(in, got)) {
        if (got == line) {
            return true;
        }
    }
    return false;
}

}  // namespace

UhidDevice::UhidDevice(kestro::SimHidDevice& device, std::string name)
    : m_device(device), m_name(std::move(name)), m_uniq(MakeUniqueId()) {}

UhidDevice::~UhidDevice() {
    Destroy();
}

bool UhidDevice::IsCreated() const {
    std::lock_guard lock(m_mutex);
    return m_fd >= 0;
}

std::string UhidDevice::LastError() const {
    std::lock_guard lock(m_mutex);
    return m_lastError;
}

void UhidDevice::Fail(const std::string& what) {
    std::lock_guard lock(m_mutex);
    m_lastError = what;
}

UhidCounters UhidDevice::Counters() const {
    UhidCounters c;
    // Each counter is loaded on its own, so a snapshot taken while Serve runs may mix moments, for
    // example an input request counted without its refusal yet.
    c.creates = m_creates.load();
    c.destroys = m_destroys.load();
    c.outputReports = m_outputReports.load();
    c.inputRequests = m_inputRequests.load();
    c.refusedRequests = m_refusedRequests.load();
    c.opens = m_opens.load();
    return c;
}

bool UhidDevice::SendEvent(int fd, const void* event, std::size_t size) {
    for (;;) {
        const ssize_t n = ::write(fd, event, size);
        // uhid takes each event in a single write, so a short write is reported as failure rather
        // than being completed; only EINTR is retried.
        if (n == static_cast<ssize_t>(size)) {
            return true;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
}

bool UhidDevice::Create() {
    std::lock_guard control(m_controlMutex);
    // IsCreated takes m_mutex, which differs from m_controlMutex, so calling it here cannot
    // deadlock; a second Create is a no-op.
    if (IsCreated()) {
        return true;
    }
    const int fd = ::open(UHID_PATH, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        Fail(std::string("cannot open ") + UHID_PATH + ": " + std::strerror(errno));
        return false;
    }

    // A uhid_event is several kilobytes, so it is kept on the heap and zeroed, which leaves every
    // unset field, including the unused tail of rd_data, at 0.
    auto event = std::make_unique<uhid_event>();
    std::memset(event.get(), 0, sizeof(uhid_event));
    event->type = UHID_CREATE2;
    uhid_create2_req& req = event->u.create2;
    CopyText(req.name, sizeof req.name, m_name);
    CopyText(req.phys, sizeof req.phys, "kestro-devsim/uhid");
    CopyText(req.uniq, sizeof req.uniq, m_uniq);
    req.rd_size = static_cast<std::uint16_t>(UHID_REPORT_DESCRIPTOR.size());
    std::memcpy(req.rd_data, UHID_REPORT_DESCRIPTOR.data(), UHID_REPORT_DESCRIPTOR.size());
    req.bus = 0x03;  // BUS_USB
    const HidAttributes attributes = m_device.Attributes();
    req.vendor = attributes.vendorId;
    req.product = attributes.productId;
    req.version = 0x0100;
    req.country = 0;
    if (!SendEvent(fd, event.get(), sizeof(uhid_event))) {
        Fail(std::string("UHID_CREATE2 refused: ") + std::strerror(errno));
        ::close(fd);
        return false;
    }

    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        Fail(std::string("eventfd: ") + std::strerror(errno));
        ::close(fd);  // closing /dev/uhid destroys the device
        return false;
    }
    // The descriptors are published before the thread starts under the same lock, so IsCreated
    // turns true only together with a running Serve.
    std::lock_guard lock(m_mutex);
    m_fd = fd;
    m_wakeFd = wakeFd;
    m_thread = std::thread(&UhidDevice::Serve, this, fd, wakeFd);
    m_creates++;
    return true;
}

void UhidDevice::Destroy() {
    std::lock_guard control(m_controlMutex);
    int fd = -1;
    int wakeFd = -1;
    std::thread thread;
    {
        // The state is copied out and the lock released before joining, because Serve's Fail takes
        // m_mutex, and holding it across join could block both threads.
        std::lock_guard lock(m_mutex);
        if (m_fd < 0) {
            return;
        }
        fd = m_fd;
        wakeFd = m_wakeFd;
        thread = std::move(m_thread);
    }
    // Unplug first: whatever the serving thread is doing, the kernel drops the device now.
    auto event = std::make_unique<uhid_event>();
    std::memset(event.get(), 0, sizeof(uhid_event));
    event->type = UHID_DESTROY;
    SendEvent(fd, event.get(), sizeof(uhid_event));

    // Writing to the eventfd makes it readable, which ends Serve's poll even when no uhid event is
    // pending.
    const std::uint64_t one = 1;
    while (::write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    // The descriptors are closed only after the join, so Serve never polls or reads a descriptor
    // that is already closed.
    if (thread.joinable()) {
        thread.join();
    }
    ::close(fd);
    ::close(wakeFd);
    std::lock_guard lock(m_mutex);
    m_fd = -1;
    m_wakeFd = -1;
    m_destroys++;
}

void UhidDevice::Serve(int fd, int wakeFd) {
    auto event = std::make_unique<uhid_event>();
    auto reply = std::make_unique<uhid_event>();
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        // The timeout is infinite; Serve only wakes for a kernel event, the eventfd, or a poll
        // error.
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail(std::string("poll: ") + std::strerror(errno));
            return;
        }
        // The stop signal is checked before any kernel event, so once Destroy has written it,
        // queued events are dropped rather than served.
        if (fds[1].revents != 0) {
            return;  // told to stop
        }
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            Fail("/dev/uhid closed by the kernel");
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        std::memset(event.get(), 0, sizeof(uhid_event));
        const ssize_t n = ::read(fd, event.get(), sizeof(uhid_event));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            Fail(std::string("read /dev/uhid: ") + std::strerror(errno));
            return;
        }
        // A read too short to hold even the type field is ignored rather than dispatched on stale
        // data.
        if (n < static_cast<ssize_t>(sizeof event->type)) {
            continue;
        }

        switch (event->type) {
            case UHID_OPEN:
                m_opens++;
                break;
            case UHID_OUTPUT: {
                const uhid_output_req& out = event->u.output;
                if (out.rtype == UHID_OUTPUT_REPORT && out.size > 0) {
                    // The kernel has long returned to the writer: a refusal cannot reach it.
                    m_outputReports++;
                    // The length is clamped to the size of the data array so that a bogus size
                    // cannot make the device read past it.
                    m_device.OnOutputReport(out.data,
                                            std::min<std::size_t>(out.size, UHID_DATA_MAX));
                }
                break;
            }
            case UHID_GET_REPORT: {
                const uhid_get_report_req& get = event->u.get_report;
                m_inputRequests++;
                std::memset(reply.get(), 0, sizeof(uhid_event));
                reply->type = UHID_GET_REPORT_REPLY;
                uhid_get_report_reply_req& answer = reply->u.get_report_reply;
                // Echoing the request id is what lets the kernel pair this reply with the waiting
                // HIDIOCGINPUT.
                answer.id = get.id;
                const std::size_t size =
                    get.rtype == UHID_INPUT_REPORT ? UhidInputReportSize(get.rnum) : 0;
                bool answered = false;
                if (size > 0) {
                    // The device fills its own input length; the report carries what fits.
                    const std::size_t deviceLength = std::max<std::size_t>(
                        1, std::min<std::size_t>(m_device.ReportLengths().input, UHID_DATA_MAX));
                    // For example, a device input length of 65 with report 3 gives a 65-byte
                    // buffer, and the reply carries its first 35 bytes. A length of 10 gives a
                    // 35-byte buffer whose bytes past 10 stay zero.
                    std::vector<std::uint8_t> buffer(std::max(deviceLength, size), 0);
                    // The first byte is the report ID, which the device sees and the kernel
                    // expects at the front of the reply data.
                    buffer[0] = get.rnum;
                    if (m_device.OnGetInputReport(buffer.data(), deviceLength)) {
                        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(deviceLength),
                                  buffer.end(), 0);
                        std::memcpy(answer.data, buffer.data(), size);
                        answer.size = static_cast<std::uint16_t>(size);
                        answered = true;
                    }
                }
                if (!answered) {
                    answer.err = EIO;
                    m_refusedRequests++;
                }
                SendEvent(fd, reply.get(), sizeof(uhid_event));
                break;
            }
            case UHID_SET_REPORT: {
                std::memset(reply.get(), 0, sizeof(uhid_event));
                reply->type = UHID_SET_REPORT_REPLY;
                reply->u.set_report_reply.id = event->u.set_report.id;
                // No feature reports exist in the descriptor, so every set request is refused.
                reply->u.set_report_reply.err = EIO;
                m_refusedRequests++;
                SendEvent(fd, reply.get(), sizeof(uhid_event));
                break;
            }
            default:  // UHID_START, UHID_STOP, UHID_CLOSE: nothing to do
                break;
        }
    }
}

std::string UhidDevice::FindNode() const {
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string want = "HID_UNIQ=" + m_uniq;
    // With ec, a missing /sys/class/hidraw yields no entries instead of throwing, so FindNode then
    // returns empty.
    for (const auto& entry : fs::directory_iterator("/sys/class/hidraw", ec)) {
        if (FileHasLine(entry.path() / "device" / "uevent", want)) {
            const fs::path node = fs::path("/dev") / entry.path().filename();
            // The sysfs entry can exist before udev has created the /dev node, so both must exist.
            if (fs::exists(node, ec)) {
                return node.string();
            }
        }
    }
    return {};
}

std::string UhidDevice::WaitForNode(std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::string node = FindNode();
        // FindNode runs at least once, so a zero timeout still returns a node that already exists.
        // It is then polled every 2 ms.
        if (!node.empty() || std::chrono::steady_clock::now() >= end) {
            return node;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool UhidDevice::WaitForNoNode(std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // As in WaitForNode, the first check happens before the deadline test, so a node already
        // gone gives true even with a zero timeout.
        if (FindNode().empty()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace kestro::devsim
