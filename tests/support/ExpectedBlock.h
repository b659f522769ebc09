#pragma once
// The ExImage block a device must hold after a write of the settings in a configuration file,
// made here from the block's layout, apart from the product's own block builder: a header of
// magic 0xAA551122, version 1, size 41800, the checksum and the two logo offsets (56 and
// 12928); the font byte and the owner text; the small logo, then the big one. The checksum is
// the complement of the XOR of every other little-endian word of the block.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestro::test {

inline std::vector<std::uint8_t> ExpectedBlockFromElg(const std::vector<std::uint8_t>& elg) {
    std::vector<std::uint8_t> block(41800, 0);
    if (elg.size() != 41780) {
        return {};
    }
    auto put = [&block](std::size_t at, std::uint32_t word) {
        for (int i = 0; i < 4; ++i) {
            block[at + i] = static_cast<std::uint8_t>(word >> (8 * i));
        }
    };
    put(0, 0xAA551122);
    put(4, 1);
    put(8, 41800);
    put(16, 56);
    put(20, 12928);
    auto copy = [&](std::size_t from, std::size_t length, std::size_t to) {
        for (std::size_t i = 0; i < length; ++i) {
            block[to + i] = elg[from + i];
        }
    };
    copy(4, 32, 24);         // font byte and owner text
    copy(28908, 12872, 56);  // the small logo
    copy(36, 28872, 12928);  // the big logo
    std::uint32_t x = 0;
    for (std::size_t at = 0; at < block.size(); at += 4) {
        if (at != 12) {
            x ^= static_cast<std::uint32_t>(block[at]) |
                 static_cast<std::uint32_t>(block[at + 1]) << 8 |
                 static_cast<std::uint32_t>(block[at + 2]) << 16 |
                 static_cast<std::uint32_t>(block[at + 3]) << 24;
        }
    }
    put(12, ~x);
    return block;
}

}  // namespace kestro::test
