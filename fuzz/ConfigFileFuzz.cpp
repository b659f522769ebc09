// The ".elg" loader on a file in memory: open, size check, read, format check. A load either
// succeeds with the file's bytes in the record or fails and leaves the record all zero.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzCheck.h"
#include "MemoryFile.h"
#include "common/ByteOrder.h"
#include "eximage/ConfigFile.h"

using namespace kestro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static MemoryFile file;
    if (!file.Fill(data, size)) {
        return 0;
    }
    static const auto config = std::make_unique<ExImageConfig>();
    static const auto zero = std::make_unique<ExImageConfig>(ExImageConfig{});
    std::memset(config->bytes, 0x5A, sizeof config->bytes);  // the loader must clear it
    const LoadResult result = LoadConfigFile(file.Path(), *config);
    switch (result) {
        case LoadResult::LoadOk:
            FUZZ_CHECK(size == CONFIG_SIZE);
            FUZZ_CHECK(std::memcmp(config->bytes, data, CONFIG_SIZE) == 0);
            FUZZ_CHECK(GetLe32(data) == CONFIG_MAGIC);
            break;
        case LoadResult::LoadSizeMismatch:
            FUZZ_CHECK(size != CONFIG_SIZE);
            break;
        case LoadResult::LoadFormatMismatch:
            FUZZ_CHECK(size == CONFIG_SIZE && GetLe32(data) != CONFIG_MAGIC);
            break;
        case LoadResult::LoadCannotOpen:
            FUZZ_CHECK(false);  // the memory file is a regular file that can always be opened
            break;
    }
    if (result == LoadResult::LoadOk) {
        // What a loaded record goes on to: the owner text shown in the dialog and the block
        // built from it, whose checksum the device checks.
        FUZZ_CHECK(DecodeOwnerText(*config).size() <= OWNER_TEXT_MAX);
        const std::unique_ptr<ExImageBlock> block = BuildExImageBlock(*config);
        FUZZ_CHECK(block != nullptr);
        // The checksum word makes the XOR of all the block's little-endian words all ones.
        std::uint32_t allWords = 0;
        for (std::size_t i = 0; i < EXIMAGE_SIZE; i += 4) {
            const std::uint8_t* w = block->bytes + i;
            allWords ^= static_cast<std::uint32_t>(w[0]) | static_cast<std::uint32_t>(w[1]) << 8 |
                        static_cast<std::uint32_t>(w[2]) << 16 |
                        static_cast<std::uint32_t>(w[3]) << 24;
        }
        FUZZ_CHECK(allWords == 0xFFFFFFFFu);
    } else {
        FUZZ_CHECK(std::memcmp(config->bytes, zero->bytes, CONFIG_SIZE) == 0);
    }
    return 0;
}
