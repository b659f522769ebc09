/*
 * Opens the file read-only and accepts it only when its size equals expectedLength, 71 bytes can
 * be read, and the 32-bit little-endian value at byte 18 equals side.
 */
#include "eximage/LogoFile.h"

#include "common/ByteOrder.h"
#include "common/FileAccess.h"

namespace kestro {

bool CheckLogoFile(const std::filesystem::path& path, std::uint64_t expectedLength,
                   std::uint32_t side) {
    ReadOnlyFile file;
    if (!file.Open(path)) {
        return false;
    }
    if (file.Size() != expectedLength) {
        return false;
    }
    std::uint8_t head[71];
    if (file.Read(head, sizeof head) < sizeof head) {
        return false;
    }
    return GetLe32(head + 18) == side;
}

}  // namespace kestro
