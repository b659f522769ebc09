/*
 * Walks a report descriptor item by item, keeping the global Report Size, Report Count and Report
 * ID in a GlobalState that Push saves on a stack and Pop restores. Each Input or Output main item
 * adds size times count bits to a per-ID total in its own map. At the end, LengthOf turns the
 * largest total in each map into bytes. Long items, other item types and other main tags, such as
 * Feature or Collection, add nothing.
 */
#include "link/ReportDescriptor.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>
#include <vector>

namespace kestro {

namespace {

constexpr std::uint8_t LONG_ITEM_PREFIX = 0xFE;

constexpr std::uint8_t TYPE_MAIN = 0;
constexpr std::uint8_t TYPE_GLOBAL = 1;

constexpr std::uint8_t MAIN_INPUT = 0x8;
constexpr std::uint8_t MAIN_OUTPUT = 0x9;

constexpr std::uint8_t GLOBAL_REPORT_SIZE = 0x7;
constexpr std::uint8_t GLOBAL_REPORT_ID = 0x8;
constexpr std::uint8_t GLOBAL_REPORT_COUNT = 0x9;
constexpr std::uint8_t GLOBAL_PUSH = 0xA;
constexpr std::uint8_t GLOBAL_POP = 0xB;

// Half the uint64 range, so the two operands in AddBits are each at most BITS_LIMIT and their sum
// cannot wrap.
constexpr std::uint64_t BITS_LIMIT = std::numeric_limits<std::uint64_t>::max() / 2;

struct GlobalState {
    std::uint32_t reportSize = 0;
    std::uint32_t reportCount = 0;
    std::uint8_t reportId = 0;
};

std::uint32_t ItemValue(const std::uint8_t* data, std::size_t size) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // Little-endian and zero-extended: bytes 0x00 0x01 give 256, and a single 0xFF gives 255,
        // not -1.
        v |= static_cast<std::uint32_t>(data[i]) << (8 * i);
    }
    return v;
}

std::uint64_t AddBits(std::uint64_t total, std::uint64_t bits) {
    return std::min(BITS_LIMIT, total + std::min(bits, BITS_LIMIT));
}

std::uint32_t LengthOf(const std::map<std::uint8_t, std::uint64_t>& reports) {
    if (reports.empty()) {
        return 0;
    }
    std::uint64_t bits = 0;
    for (const auto& [id, b] : reports) {
        bits = std::max(bits, b);
    }
    // Bits round up to whole bytes; 512 bits (size 8, count 64) give 64 + 1 = 65.
    std::uint64_t bytes = (bits + 7) / 8 + 1;  // the report-ID byte
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(bytes, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

HidReportLengths ParseReportDescriptor(const std::uint8_t* descriptor, std::size_t length) {
    HidReportLengths lengths;
    if (descriptor == nullptr) {
        return lengths;
    }
    GlobalState state;
    std::vector<GlobalState> stack;
    std::map<std::uint8_t, std::uint64_t> inputBits;   // report ID -> bits
    std::map<std::uint8_t, std::uint64_t> outputBits;  // report ID -> bits

    std::size_t pos = 0;
    while (pos < length) {
        const std::uint8_t prefix = descriptor[pos];
        if (prefix == LONG_ITEM_PREFIX) {
            // Long item: prefix, data size, tag, data.
            if (length - pos < 3) {
                break;
            }
            const std::size_t dataSize = descriptor[pos + 1];
            if (length - pos - 3 < dataSize) {
                break;
            }
            pos += 3 + dataSize;
            continue;
        }
        // Prefix bits 0-1 hold the size code, 2-3 the type and 4-7 the tag; 0x75 0x08 is global
        // tag 7, Report Size 8, and 0x81 0x02 is main tag 8, Input.
        const std::size_t sizeCode = prefix & 0x03;
        const std::size_t dataSize = sizeCode == 3 ? 4 : sizeCode;
        // pos < length here, so length - pos - 1 cannot underflow.
        if (length - pos - 1 < dataSize) {
            break;  // truncated item
        }
        const std::uint8_t type = (prefix >> 2) & 0x03;
        const std::uint8_t tag = (prefix >> 4) & 0x0F;
        const std::uint32_t value = ItemValue(descriptor + pos + 1, dataSize);
        pos += 1 + dataSize;

        if (type == TYPE_MAIN) {
            const std::uint64_t bits =
                static_cast<std::uint64_t>(state.reportSize) * state.reportCount;
            if (tag == MAIN_INPUT) {
                // operator[] starts an ID not seen before at 0 bits.
                inputBits[state.reportId] = AddBits(inputBits[state.reportId], bits);
            } else if (tag == MAIN_OUTPUT) {
                outputBits[state.reportId] = AddBits(outputBits[state.reportId], bits);
            }
        } else if (type == TYPE_GLOBAL) {
            switch (tag) {
                case GLOBAL_REPORT_SIZE:
                    state.reportSize = value;
                    break;
                case GLOBAL_REPORT_ID:
                    // Only the low byte is kept, matching the one-byte map key.
                    state.reportId = static_cast<std::uint8_t>(value);
                    break;
                case GLOBAL_REPORT_COUNT:
                    state.reportCount = value;
                    break;
                case GLOBAL_PUSH:
                    stack.push_back(state);
                    break;
                case GLOBAL_POP:
                    // A Pop with nothing pushed leaves the state unchanged.
                    if (!stack.empty()) {
                        state = stack.back();
                        stack.pop_back();
                    }
                    break;
                default:
                    break;
            }
        }
    }
    lengths.input = LengthOf(inputBits);
    lengths.output = LengthOf(outputBits);
    return lengths;
}

}  // namespace kestro
