#pragma once
// The acceptance check of a logo file: exact length, the first 71 bytes readable, and the
// little-endian width at offset 18 equal to the required side. Nothing else is examined.

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace kestro {

constexpr std::uint32_t BIG_LOGO_SIDE = 120;
constexpr std::uint32_t SMALL_LOGO_SIDE = 80;

bool CheckLogoFile(const std::filesystem::path& path, std::uint64_t expectedLength,
                   std::uint32_t side);

}  // namespace kestro
