/*
 * Maps between the configuration record and the device block, and moves the owner text between
 * UTF-16 and its one-byte field. BuildExImageBlock zeroes a block, writes the header words, copies
 * the font-and-text run and both logos, and stores the checksum last. CheckExImageBlock tests the
 * same header fields in order, and ConfigFromExImageBlock copies the fields back only when it
 * finds no problem.
 */
#include "eximage/ExImage.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "common/ByteOrder.h"
#include "common/Utf16.h"

namespace kestro {

void ExImageConfig::Clear() {
    std::memset(bytes, 0, sizeof bytes);
}

std::uint32_t ExImageConfig::Magic() const {
    return GetLe32(bytes + CONFIG_OFF_MAGIC);
}

std::uint32_t ExImageBlock::Word(std::size_t offset) const {
    return GetLe32(bytes + offset);
}

std::uint32_t ExImageChecksum(const std::uint8_t* block) {
    std::uint32_t x = 0;
    // Walks all 10450 words. Skipping the checksum word lets the same function both compute a
    // checksum and verify one, since the stored value never feeds into itself.
    for (std::size_t off = 0; off < EXIMAGE_SIZE; off += 4) {
        if (off != BLOCK_OFF_CHECKSUM) {
            x ^= GetLe32(block + off);
        }
    }
    // For example, a block whose other words XOR to 0 gets checksum 0xFFFFFFFF.
    return ~x;
}

std::unique_ptr<ExImageBlock> BuildExImageBlock(const ExImageConfig& config) {
    std::unique_ptr<ExImageBlock> block(new (std::nothrow) ExImageBlock);
    if (!block) {
        return nullptr;
    }
    std::uint8_t* b = block->bytes;
    std::memset(b, 0, EXIMAGE_SIZE);
    PutLe32(b + BLOCK_OFF_MAGIC, EXIMAGE_MAGIC);
    PutLe32(b + BLOCK_OFF_VERSION, EXIMAGE_VERSION);
    PutLe32(b + BLOCK_OFF_SIZE, static_cast<std::uint32_t>(EXIMAGE_SIZE));
    PutLe32(b + BLOCK_OFF_CHECKSUM, 0);
    // Font index and owner text travel as one 32-byte run.
    std::memcpy(b + BLOCK_OFF_FONT, config.bytes + CONFIG_OFF_FONT, 1 + OWNER_TEXT_MAX);
    // The record puts the big logo first and the block puts the small one first, so each copy
    // names both offsets. The small area is 56 to 12927 and the big one 12928 to the end, and
    // CheckExImageBlock demands exactly these offset words.
    PutLe32(b + BLOCK_OFF_SMALL_OFFSET, static_cast<std::uint32_t>(BLOCK_OFF_SMALL_LOGO));
    std::memcpy(b + BLOCK_OFF_SMALL_LOGO, config.bytes + CONFIG_OFF_SMALL_LOGO, SMALL_LOGO_SIZE);
    PutLe32(b + BLOCK_OFF_BIG_OFFSET, static_cast<std::uint32_t>(BLOCK_OFF_BIG_LOGO));
    std::memcpy(b + BLOCK_OFF_BIG_LOGO, config.bytes + CONFIG_OFF_BIG_LOGO, BIG_LOGO_SIZE);
    // Must stay the last write: any byte changed after it makes CheckExImageBlock report Checksum.
    PutLe32(b + BLOCK_OFF_CHECKSUM, ExImageChecksum(b));
    return block;
}

BlockProblem CheckExImageBlock(const ExImageBlock& block) {
    if (block.Word(BLOCK_OFF_MAGIC) != EXIMAGE_MAGIC) {
        return BlockProblem::Magic;
    }
    if (block.Word(BLOCK_OFF_VERSION) != EXIMAGE_VERSION) {
        return BlockProblem::Version;
    }
    if (block.Word(BLOCK_OFF_SIZE) != EXIMAGE_SIZE) {
        return BlockProblem::Size;
    }
    // Offsets are tested before the checksum, so moved logo areas report Offsets even if the
    // checksum also fails.
    if (block.Word(BLOCK_OFF_SMALL_OFFSET) != BLOCK_OFF_SMALL_LOGO ||
        block.Word(BLOCK_OFF_BIG_OFFSET) != BLOCK_OFF_BIG_LOGO) {
        return BlockProblem::Offsets;
    }
    if (block.Word(BLOCK_OFF_CHECKSUM) != ExImageChecksum(block)) {
        return BlockProblem::Checksum;
    }
    return BlockProblem::None;
}

bool ConfigFromExImageBlock(const ExImageBlock& block, ExImageConfig& config) {
    if (CheckExImageBlock(block) != BlockProblem::None) {
        return false;
    }
    const std::uint8_t* b = block.bytes;
    // Overwrites every byte of the record: 4 of magic, 32 of font and text, 28872 and 12872 of
    // logo, 41780 in all.
    PutLe32(config.bytes + CONFIG_OFF_MAGIC, CONFIG_MAGIC);
    std::memcpy(config.bytes + CONFIG_OFF_FONT, b + BLOCK_OFF_FONT, 1 + OWNER_TEXT_MAX);
    std::memcpy(config.bytes + CONFIG_OFF_SMALL_LOGO, b + BLOCK_OFF_SMALL_LOGO, SMALL_LOGO_SIZE);
    std::memcpy(config.bytes + CONFIG_OFF_BIG_LOGO, b + BLOCK_OFF_BIG_LOGO, BIG_LOGO_SIZE);
    return true;
}

namespace {

// A character that shows as itself between quotes: not a surrogate, and none of the spaces,
// joiners, direction marks and other format characters that would show as nothing or turn
// the message around.
bool Visible(char32_t c) {
    return !(c >= 0xD800 && c <= 0xDFFF) && !(c >= 0x2000 && c <= 0x206F) &&
           !(c >= 0xFE00 && c <= 0xFE0F) && c != 0xFEFF && !(c >= 0xFFF0 && c <= 0xFFFF) &&
           !(c >= 0xE0000 && c <= 0xE0FFF) && c != 0x3000 && c != 0x1680;
}

}  // namespace

std::string OwnerTextProblem(std::u16string_view text) {
    // Every character before the first one found is a single UTF-16 unit up to U+00FF, so
    // its place is its index.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        // Units up to 0xFF fit the field; the loop returns at the first unit above it.
        if (unit <= 0xFF) {
            continue;
        }
        char32_t c = unit;
        std::size_t units = 1;
        // A high surrogate followed by a low one becomes one code point, so the message names the
        // real character. A lone surrogate is reported as its own unit.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00);
            units = 2;
        }
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
        // An invisible character is named only by its code; the position shown is one-based.
        std::string shown = Visible(c) ? "“" + Utf8FromUtf16(text.substr(i, units)) + "” (" : "(";
        return shown + code + ", character " + std::to_string(i + 1) +
               ") cannot be stored: the device stores one byte per character, only characters "
               "up to U+00FF (Latin-1)";
    }
    return {};
}

void CaptureSettings(ExImageConfig& config, std::u16string_view text, int selection) {
    PutLe32(config.bytes + CONFIG_OFF_MAGIC, CONFIG_MAGIC);
    config.bytes[CONFIG_OFF_FONT] = static_cast<std::uint8_t>(selection & 0xFF);
    auto field = config.OwnerText();
    // A text longer than 31 units is cut to 31, and the rest of the field is zeroed so nothing of
    // an earlier text survives.
    std::size_t n = text.size() < OWNER_TEXT_MAX ? text.size() : OWNER_TEXT_MAX;
    for (std::size_t i = 0; i < OWNER_TEXT_MAX; ++i) {
        // A unit above 0xFF keeps only its low byte, so U+20AC is stored as 0xAC.
        field[i] = i < n ? static_cast<std::uint8_t>(text[i] & 0xFF) : 0;
    }
}

std::u16string DecodeOwnerText(const ExImageConfig& config) {
    std::u16string out;
    const std::uint8_t* field = config.bytes + CONFIG_OFF_TEXT;
    // Stops at the first zero byte or after 31 bytes, so a full field with no terminator still
    // gives 31 characters.
    for (std::size_t i = 0; i < OWNER_TEXT_MAX && field[i] != 0; ++i) {
        out.push_back(static_cast<char16_t>(field[i]));
    }
    return out;
}

}  // namespace kestro
