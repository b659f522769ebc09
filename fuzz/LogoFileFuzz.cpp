// The logo check on a file in memory, for both logos. The check accepts a file by its exact
// length and the little-endian width at offset 18, nothing else.

#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "MemoryFile.h"
#include "common/ByteOrder.h"
#include "eximage/ExImage.h"
#include "eximage/LogoFile.h"

using namespace kestro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static MemoryFile file;
    if (!file.Fill(data, size)) {
        return 0;
    }
    const bool big = CheckLogoFile(file.Path(), BIG_LOGO_SIZE, BIG_LOGO_SIDE);
    const bool small = CheckLogoFile(file.Path(), SMALL_LOGO_SIZE, SMALL_LOGO_SIDE);
    FUZZ_CHECK(big == (size == BIG_LOGO_SIZE && GetLe32(data + 18) == BIG_LOGO_SIDE));
    FUZZ_CHECK(small == (size == SMALL_LOGO_SIZE && GetLe32(data + 18) == SMALL_LOGO_SIDE));
    // The same check with this file's own length and width: it passes exactly when the file
    // holds the 71 bytes the check reads.
    const std::uint32_t width = size >= 22 ? GetLe32(data + 18) : 0;
    FUZZ_CHECK(CheckLogoFile(file.Path(), size, width) == (size >= 71));
    return 0;
}
