#pragma once
// The device's command set as bytes: the command codes, the opcodes of the control and storage
// requests, and the layouts of the two replies the program interprets (the 7-byte identity
// reply and the 11-byte storage status).

#include <cstddef>
#include <cstdint>

namespace kestro {

// Command codes (4 bits) of the link packets.
constexpr std::uint8_t CMDCODE_CONTROL = 0;  // control requests and their replies
constexpr std::uint8_t CMDCODE_STORAGE = 1;  // storage status, address and block erase
constexpr std::uint8_t CMDCODE_DATA = 3;     // 32-byte chunks written and read back

// Opcodes; every control or storage request carries the opcode and then its complement.
constexpr std::uint8_t CMD_IDENTITY = 0x04;     // control
constexpr std::uint8_t CMD_INFO = 0x05;         // control
constexpr std::uint8_t CMD_LEAVE_BOOT = 0x01;   // control
constexpr std::uint8_t CMD_FINISH = 0x08;       // control
constexpr std::uint8_t CMD_SET_ADDRESS = 0x03;  // storage, then the 24-bit address, low byte first
constexpr std::uint8_t CMD_ERASE_BLOCK = 0x04;  // storage

// The pause between a write request and its acknowledgement on the HID link, per command.
constexpr std::uint32_t WAIT_IDENTITY_MS = 5;
constexpr std::uint32_t WAIT_INFO_MS = 3;
constexpr std::uint32_t WAIT_LEAVE_BOOT_MS = 20;
constexpr std::uint32_t WAIT_FINISH_MS = 20;
constexpr std::uint32_t WAIT_STORAGE_MS = 3;  // set address, erase block, write chunk

constexpr std::size_t IDENTITY_REPLY_BYTES = 7;
constexpr std::size_t INFO_REPLY_BYTES = 12;
constexpr std::size_t STORAGE_STATUS_BYTES = 11;
constexpr std::size_t CHUNK_BYTES = 32;

// Bits 4-0 of identity byte 4 when the device runs its boot loader.
constexpr std::uint8_t IDENTITY_BOOT_MARK = 31;

// The fields of one identity reply.
struct IdentityInfo {
    std::uint8_t classByte = 0;
    std::uint16_t deviceType = 0;
    std::uint8_t mode = 0;  // byte 2, bits 7-2
    std::uint16_t hwCode = 0;
    bool boot = false;
    std::uint8_t major = 0;  // boot loader: its major version; application: its major version
    std::uint8_t minor = 0;
    std::uint8_t patch = 0;  // application only; a boot-loader reply carries no patch number
};

inline IdentityInfo DecodeIdentity(const std::uint8_t (&reply)[IDENTITY_REPLY_BYTES]) {
    IdentityInfo info;
    info.classByte = reply[0];
    info.deviceType = reply[1];
    info.mode = static_cast<std::uint8_t>(reply[2] >> 2);
    info.hwCode =
        static_cast<std::uint16_t>(((reply[2] & 0x03) << 10) | (reply[3] << 2) | (reply[4] >> 6));
    const std::uint8_t low5 = reply[4] & 0x1F;
    if (low5 == IDENTITY_BOOT_MARK) {
        info.boot = true;
        info.major = reply[5];
        info.minor = reply[6];
    } else {
        info.boot = false;
        info.major = low5;
        info.minor = reply[5];
        info.patch = reply[6];
    }
    return info;
}

// Whether an identity reply counts as a successful query: mode 1 always does; otherwise a
// class byte of 1 makes it fail.
inline bool IdentityAccepted(const IdentityInfo& info) {
    if (info.mode == 1) {
        return true;
    }
    return info.classByte != 1;
}

// The storage status.
inline bool StatusBusy(const std::uint8_t* status) {
    return (status[0] & 0x01) != 0;
}
inline bool StatusReady(const std::uint8_t* status) {
    return (status[0] & 0x02) != 0;
}
inline std::uint32_t StatusStorageSize(const std::uint8_t* status) {
    return static_cast<std::uint32_t>(status[1]) | (static_cast<std::uint32_t>(status[2]) << 8) |
           (static_cast<std::uint32_t>(status[3]) << 16) |
           (static_cast<std::uint32_t>(status[4]) << 24);
}
inline std::uint32_t StatusBlockSize(const std::uint8_t* status) {
    return static_cast<std::uint32_t>(status[6] | (status[7] << 8));
}
inline std::uint32_t StatusChunkPauseMs(const std::uint8_t* status) {
    return status[8];
}
inline std::uint32_t StatusErasePauseMs(const std::uint8_t* status) {
    return static_cast<std::uint32_t>(status[9]) * 4;
}

}  // namespace kestro
