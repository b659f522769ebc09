#pragma once
// One link command as the emulated device sees it, independent of the link that carried it:
// a 4-bit command code, the address byte, the direction and a payload of 1 to 32 bytes; and
// the device's reply to it. The TCP and HID front ends translate their frames and reports
// into these two records and back.

#include <array>
#include <cstdint>

namespace kestro::devsim {

// The device's own address byte.
constexpr std::uint8_t DEVICE_ADDRESS = 0x1F;

// Command codes.
constexpr std::uint8_t CMDCODE_CONTROL = 0;  // identity, info, leave boot, finish
constexpr std::uint8_t CMDCODE_STORAGE = 1;  // storage status, set address, block erase
constexpr std::uint8_t CMDCODE_DATA = 3;     // 32-byte chunks written and read

// Opcodes of control and storage writes; each is followed by its complement (op ^ 0xFF).
constexpr std::uint8_t OP_LEAVE_BOOT = 0x01;   // control
constexpr std::uint8_t OP_IDENTITY = 0x04;     // control
constexpr std::uint8_t OP_INFO = 0x05;         // control
constexpr std::uint8_t OP_FINISH = 0x08;       // control
constexpr std::uint8_t OP_SET_ADDRESS = 0x03;  // storage, followed by the 24-bit address, low first
constexpr std::uint8_t OP_ERASE_BLOCK = 0x04;  // storage

constexpr std::size_t MAX_PAYLOAD = 32;
constexpr std::size_t IDENTITY_REPLY_LENGTH = 7;
constexpr std::size_t INFO_REPLY_LENGTH = 12;
constexpr std::size_t STORAGE_STATUS_LENGTH = 11;
constexpr std::size_t CHUNK_LENGTH = 32;

// Bits of byte 0 of the storage status.
constexpr std::uint8_t STATUS_BUSY = 0x01;
constexpr std::uint8_t STATUS_READY = 0x02;

// Boot-loader marker in bits 4-0 of identity byte 4.
constexpr std::uint8_t IDENTITY_BOOT_MARK = 31;

struct LinkCommand {
    std::uint8_t command = 0;  // 0..15
    std::uint8_t address = DEVICE_ADDRESS;
    bool write = false;
    std::uint8_t length = 1;  // 1..32: bytes carried (write) or asked for (read)
    std::array<std::uint8_t, MAX_PAYLOAD> payload{};  // a write's data; unused for a read
};

enum class ReplyKind : std::uint8_t {
    Ack,       // a write was carried out
    Data,      // a read is answered with `length` bytes of `payload`
    Rejected,  // the device refuses the command (unknown command or opcode, address out of range)
    Silent,    // the device does not answer at all
};

struct LinkReply {
    ReplyKind kind = ReplyKind::Rejected;
    std::uint8_t length = 0;  // bytes of `payload` for Data
    std::array<std::uint8_t, MAX_PAYLOAD> payload{};
    bool closeLink = false;    // the front end drops the link right after sending the reply
    std::uint32_t holdMs = 0;  // TCP: the front end holds this reply back so long
};

// Builds a command from a byte list, for callers and tests: write when `write` is true.
inline LinkCommand MakeCommand(std::uint8_t command, bool write, const std::uint8_t* data,
                               std::uint8_t length, std::uint8_t address = DEVICE_ADDRESS) {
    LinkCommand c;
    c.command = command;
    c.address = address;
    c.write = write;
    c.length = length;
    if (write && data != nullptr) {
        for (std::uint8_t i = 0; i < length && i < MAX_PAYLOAD; ++i) {
            c.payload[i] = data[i];
        }
    }
    return c;
}

}  // namespace kestro::devsim
