#pragma once
// The two fixed-size ExImage records: the configuration record (also the whole content of an
// ".elg" file) and the block written into the device. Number fields are little-endian 32-bit
// words whatever the host; the logo areas are opaque bytes (complete BMP files).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kestro {

constexpr std::uint32_t CONFIG_MAGIC = 0xAABBCCDDu;
constexpr std::uint32_t EXIMAGE_MAGIC = 0xAA551122u;
constexpr std::uint32_t EXIMAGE_VERSION = 1;
constexpr std::size_t CONFIG_SIZE = 41780;
constexpr std::size_t EXIMAGE_SIZE = 41800;
constexpr std::size_t BIG_LOGO_SIZE = 28872;
constexpr std::size_t SMALL_LOGO_SIZE = 12872;
constexpr std::size_t OWNER_TEXT_MAX = 31;

// Offsets in the configuration record.
constexpr std::size_t CONFIG_OFF_MAGIC = 0;
constexpr std::size_t CONFIG_OFF_FONT = 4;
constexpr std::size_t CONFIG_OFF_TEXT = 5;
constexpr std::size_t CONFIG_OFF_BIG_LOGO = 36;
constexpr std::size_t CONFIG_OFF_SMALL_LOGO = 28908;

// Offsets in the ExImage block.
constexpr std::size_t BLOCK_OFF_MAGIC = 0;
constexpr std::size_t BLOCK_OFF_VERSION = 4;
constexpr std::size_t BLOCK_OFF_SIZE = 8;
constexpr std::size_t BLOCK_OFF_CHECKSUM = 12;
constexpr std::size_t BLOCK_OFF_SMALL_OFFSET = 16;
constexpr std::size_t BLOCK_OFF_BIG_OFFSET = 20;
constexpr std::size_t BLOCK_OFF_FONT = 24;
constexpr std::size_t BLOCK_OFF_TEXT = 25;
constexpr std::size_t BLOCK_OFF_SMALL_LOGO = 56;
constexpr std::size_t BLOCK_OFF_BIG_LOGO = 12928;

static_assert(CONFIG_OFF_SMALL_LOGO + SMALL_LOGO_SIZE == CONFIG_SIZE);
static_assert(BLOCK_OFF_BIG_LOGO + BIG_LOGO_SIZE == EXIMAGE_SIZE);
static_assert(EXIMAGE_SIZE % 4 == 0);

struct ExImageConfig {
    std::uint8_t bytes[CONFIG_SIZE];

    void Clear();
    std::uint32_t Magic() const;
    std::uint8_t FontIndex() const { return bytes[CONFIG_OFF_FONT]; }
    std::span<std::uint8_t, OWNER_TEXT_MAX> OwnerText() {
        return std::span<std::uint8_t, OWNER_TEXT_MAX>(bytes + CONFIG_OFF_TEXT, OWNER_TEXT_MAX);
    }
    std::span<std::uint8_t, BIG_LOGO_SIZE> BigLogo() {
        return std::span<std::uint8_t, BIG_LOGO_SIZE>(bytes + CONFIG_OFF_BIG_LOGO, BIG_LOGO_SIZE);
    }
    std::span<std::uint8_t, SMALL_LOGO_SIZE> SmallLogo() {
        return std::span<std::uint8_t, SMALL_LOGO_SIZE>(bytes + CONFIG_OFF_SMALL_LOGO,
                                                        SMALL_LOGO_SIZE);
    }
    std::span<const std::uint8_t, BIG_LOGO_SIZE> BigLogo() const {
        return std::span<const std::uint8_t, BIG_LOGO_SIZE>(bytes + CONFIG_OFF_BIG_LOGO,
                                                            BIG_LOGO_SIZE);
    }
    std::span<const std::uint8_t, SMALL_LOGO_SIZE> SmallLogo() const {
        return std::span<const std::uint8_t, SMALL_LOGO_SIZE>(bytes + CONFIG_OFF_SMALL_LOGO,
                                                              SMALL_LOGO_SIZE);
    }
};
static_assert(sizeof(ExImageConfig) == CONFIG_SIZE);

struct ExImageBlock {
    std::uint8_t bytes[EXIMAGE_SIZE];

    std::uint32_t Word(std::size_t offset) const;
};
static_assert(sizeof(ExImageBlock) == EXIMAGE_SIZE);

// NOT of the XOR of all 10450 little-endian words, the checksum word counted as 0.
std::uint32_t ExImageChecksum(const std::uint8_t* block41800);
inline std::uint32_t ExImageChecksum(const ExImageBlock& block) {
    return ExImageChecksum(block.bytes);
}

// A new block built from the record, or nothing when the memory cannot be had.
std::unique_ptr<ExImageBlock> BuildExImageBlock(const ExImageConfig& config);

// Why a block read from a device is not one that BuildExImageBlock makes.
enum class BlockProblem { None, Magic, Version, Size, Offsets, Checksum };
BlockProblem CheckExImageBlock(const ExImageBlock& block);
// The record a valid block was built from (magic, font index, owner text, both logos): the
// inverse of BuildExImageBlock. False, with `config` untouched, for a block that fails
// CheckExImageBlock.
bool ConfigFromExImageBlock(const ExImageBlock& block, ExImageConfig& config);

// The owner text holds one byte per character: only characters up to U+00FF (Latin-1) are
// stored as they are. Empty when every character of `text` is; otherwise why not, for the
// user (UTF-8), naming the first character that is not, e.g. "“€” (U+20AC, character 6)
// cannot be stored: the device stores one byte per character, only characters up to U+00FF
// (Latin-1)". Everything that puts a text into a record asks this first: CaptureSettings
// itself keeps only the low byte of such a character.
std::string OwnerTextProblem(std::u16string_view text);

// Writes magic, font index (low 8 bits of the selection; -1 gives 255) and owner text
// (low byte of each of the first 31 UTF-16 units, rest zero). The logo areas stay.
void CaptureSettings(ExImageConfig& config, std::u16string_view text, int selection);

// The owner text up to the first zero byte, at most 31 characters, each byte one character.
std::u16string DecodeOwnerText(const ExImageConfig& config);

}  // namespace kestro
