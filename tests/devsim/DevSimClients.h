#pragma once
// Small host-side clients for the emulated device, independent of the tool's own links: one
// speaks the TCP frames over a socket, one sends and reads the HID reports through the
// simulated HID platform. Both offer the same Write/Read of one command.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/Sockets.h"
#include "devsim/HidFrontEnd.h"
#include "devsim/LinkCommand.h"
#include "devsim/TcpFrame.h"
#include "link/SimHidPlatform.h"

namespace kestro::devsim::test {

using Bytes = std::vector<std::uint8_t>;

inline LinkCommand Cmd(std::uint8_t code, bool write, const Bytes& payload,
                       std::uint8_t readLength = 0) {
    if (write) {
        return MakeCommand(code, true, payload.data(), static_cast<std::uint8_t>(payload.size()));
    }
    return MakeCommand(code, false, nullptr, readLength);
}

inline Bytes SetAddressPayload(std::uint32_t address) {
    return {OP_SET_ADDRESS, static_cast<std::uint8_t>(OP_SET_ADDRESS ^ 0xFF),
            static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
            static_cast<std::uint8_t>(address >> 16)};
}

// One command at a time, as the tool sends them.
class DeviceClient {
public:
    virtual ~DeviceClient() = default;
    // True when the device acknowledged the write.
    virtual bool Write(std::uint8_t code, const Bytes& payload) = 0;
    // The bytes of a read, or nothing when the device gave no valid answer.
    virtual std::optional<Bytes> Read(std::uint8_t code, std::uint8_t length) = 0;

    bool SetAddress(std::uint32_t address) {
        return Write(CMDCODE_STORAGE, SetAddressPayload(address));
    }
    bool EraseBlock() { return Write(CMDCODE_STORAGE, {OP_ERASE_BLOCK, OP_ERASE_BLOCK ^ 0xFF}); }
    std::optional<Bytes> Identity() {
        if (!Write(CMDCODE_CONTROL, {OP_IDENTITY, OP_IDENTITY ^ 0xFF})) {
            return std::nullopt;
        }
        return Read(CMDCODE_CONTROL, IDENTITY_REPLY_LENGTH);
    }
    std::optional<Bytes> Status() { return Read(CMDCODE_STORAGE, STORAGE_STATUS_LENGTH); }
    bool WriteChunk(std::uint32_t address, const Bytes& chunk) {
        return SetAddress(address) && Write(CMDCODE_DATA, chunk);
    }
    std::optional<Bytes> ReadChunk(std::uint32_t address, std::uint8_t length = CHUNK_LENGTH) {
        if (!SetAddress(address)) {
            return std::nullopt;
        }
        return Read(CMDCODE_DATA, length);
    }
};

class TcpTestClient : public DeviceClient {
public:
    // Generous: only there to catch a device that never answers.
    static constexpr std::chrono::milliseconds REPLY_WAIT{3000};

    ~TcpTestClient() override { Close(); }

    bool Connect(std::uint16_t port) {
        Close();
        m_fd = net::OpenLoopbackConnection(port);
        if (m_fd < 0) {
            return false;
        }
        m_closed = false;
        return true;
    }

    void Close() {
        if (m_fd >= 0) {
            net::CloseSocket(m_fd);
            m_fd = -1;
        }
    }

    bool SendBytes(const Bytes& bytes) {
        return m_fd >= 0 &&
               net::Send(m_fd, bytes.data(), bytes.size()) == static_cast<long>(bytes.size());
    }

    // Collects bytes until `expected` have come, the peer closed, or `wait` ran out.
    Bytes Receive(std::size_t expected, std::chrono::milliseconds wait = REPLY_WAIT) {
        Bytes got;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (m_fd >= 0 && got.size() < expected) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            net::PollEntry p{m_fd, net::POLL_READABLE, 0};
            if (net::Poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            std::uint8_t buf[256];
            long n = net::Receive(m_fd, buf, sizeof buf);
            if (n <= 0) {
                m_closed = true;
                break;
            }
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

    // True when the peer closes the connection within `wait`.
    bool WaitPeerClosed(std::chrono::milliseconds wait = REPLY_WAIT) {
        Receive(SIZE_MAX, wait);
        return m_closed;
    }
    bool PeerClosed() const { return m_closed; }

    // Sends the command's frame; returns what came back (a reply has 4 bytes for a write,
    // 3 + length for a read).
    Bytes Exchange(const LinkCommand& c, std::chrono::milliseconds wait = REPLY_WAIT) {
        if (!SendBytes(BuildRequestFrame(c))) {
            return {};
        }
        return Receive(c.write ? 4 : 3 + static_cast<std::size_t>(c.length), wait);
    }

    bool Write(std::uint8_t code, const Bytes& payload) override {
        const Bytes r = Exchange(Cmd(code, true, payload));
        return r == Bytes{FRAME_MARK_0, FRAME_MARK_1, FRAME_MARK_2, WRITE_ACK};
    }

    std::optional<Bytes> Read(std::uint8_t code, std::uint8_t length) override {
        const Bytes r = Exchange(Cmd(code, false, {}, length));
        if (r.size() != 3u + length || r[0] != FRAME_MARK_0 || r[1] != FRAME_MARK_1 ||
            r[2] != FRAME_MARK_2) {
            return std::nullopt;
        }
        return Bytes(r.begin() + 3, r.end());
    }

private:
    net::SocketFd m_fd = net::NO_SOCKET;
    bool m_closed = false;
};

using HidReply = std::array<std::uint8_t, HID_INPUT_REPORT_LENGTH>;

// Opens the first device of the simulated platform and talks to it report by report.
class HidTestClient : public DeviceClient {
public:
    explicit HidTestClient(SimHidPlatform& platform) : m_platform(platform) {}
    ~HidTestClient() override { Close(); }

    bool Open() {
        std::string path;
        if (!m_platform.InterfacePath(0, path)) {
            return false;
        }
        m_handle = m_platform.Open(path);
        return m_handle != INVALID_HID_HANDLE;
    }
    void Close() {
        if (m_handle != INVALID_HID_HANDLE) {
            m_platform.Close(m_handle);
            m_handle = INVALID_HID_HANDLE;
        }
    }

    // Output report 2 for the command, 36 bytes.
    bool SendRequest(const LinkCommand& c) {
        std::array<std::uint8_t, HID_OUTPUT_REPORT_LENGTH> r{};
        r[0] = HID_REQUEST_REPORT_ID;
        r[1] = c.address;
        r[2] = static_cast<std::uint8_t>((c.write ? 0x80 : 0) | ((c.command & 0x0F) << 3));
        r[3] = static_cast<std::uint8_t>(c.length - 1);
        if (c.write) {
            std::copy_n(c.payload.begin(), c.length, r.begin() + HID_REQUEST_PAYLOAD_OFFSET);
        }
        return SendRaw(r.data(), r.size());
    }
    bool SendRaw(const std::uint8_t* report, std::size_t length) {
        return m_platform.SetOutputReport(m_handle, report, length);
    }

    // Any input report, or nothing when the platform refused the read.
    std::optional<HidReply> ReadReport(std::uint8_t id) {
        HidReply r{};
        r[0] = id;
        if (!m_platform.GetInputReport(m_handle, r.data(), r.size())) {
            return std::nullopt;
        }
        return r;
    }

    // Input report 3.
    std::optional<HidReply> ReadReply() { return ReadReport(HID_REPLY_REPORT_ID); }

    // Input report 1 as a big-endian number.
    std::optional<std::uint16_t> Poll() {
        auto r = ReadReport(HID_POLL_REPORT_ID);
        if (!r) {
            return std::nullopt;
        }
        return static_cast<std::uint16_t>(((*r)[0] << 8) | (*r)[1]);
    }

    bool Write(std::uint8_t code, const Bytes& payload) override {
        if (!SendRequest(Cmd(code, true, payload))) {
            return false;
        }
        auto r = ReadReply();
        return r && (*r)[0] == HID_STATUS_DONE;
    }

    std::optional<Bytes> Read(std::uint8_t code, std::uint8_t length) override {
        if (!SendRequest(Cmd(code, false, {}, length))) {
            return std::nullopt;
        }
        auto r = ReadReply();
        if (!r || (*r)[0] != HID_STATUS_DONE) {
            return std::nullopt;
        }
        return Bytes(r->begin() + HID_REPLY_PAYLOAD_OFFSET,
                     r->begin() + HID_REPLY_PAYLOAD_OFFSET + length);
    }

private:
    SimHidPlatform& m_platform;
    HidHandle m_handle = INVALID_HID_HANDLE;
};

}  // namespace kestro::devsim::test
