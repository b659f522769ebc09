/*
 * Decodes 16-bit bitmaps whose colour masks sit in a 52- or 56-byte information header into an
 * RgbaImage, and tells whether such a file has an alpha mask. DecodeMasked16Bitmap checks the
 * headers, builds one Channel per mask, then walks the rows from the pixel offset and widens each
 * channel to 0..255.
 */
#include "picture/Masked16Bitmap.h"

#include <limits>

#include "common/ByteOrder.h"
#include "picture/IPictureReader.h"

namespace kestro::picture {

namespace {

// One colour channel of a 16-bit pixel: where its mask sits and its largest value.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint32_t max = 0;

    explicit Channel(std::uint32_t m) : mask(m & 0xFFFF) {
        if (mask == 0) {
            return;
        }
        // shift is the position of the lowest set bit and max the mask moved down to bit 0: 0xF800
        // gives shift 11 and max 31, and 0x07E0 gives shift 5 and max 63.
        while (((mask >> shift) & 1) == 0) {
            ++shift;
        }
        max = mask >> shift;
    }
    // A mask counts only when its set bits form one unbroken run, so max is 2^k − 1: max 31 passes
    // (31 & 32 is 0), but a mask of 0x05 gives 5 & 6 = 4 and is refused.
    bool Contiguous() const { return mask == 0 || (max & (max + 1)) == 0; }
    std::uint8_t Value(std::uint32_t pixel) const {
        if (max == 0) {
            return 0;
        }
        // Rounded scaling to 0..255: with max 31, level 16 gives (4080 + 15) / 31 = 132 and level
        // 31 gives 255.
        return static_cast<std::uint8_t>((((pixel & mask) >> shift) * 255 + max / 2) / max);
    }
};

}  // namespace

RgbaImage DecodeMasked16Bitmap(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kFileHeader = 14;
    if (bytes.size() < kFileHeader + 56 || bytes[0] != 'B' || bytes[1] != 'M') {
        return {};
    }
    const std::uint8_t* info = bytes.data() + kFileHeader;
    const std::uint32_t headerSize = GetLe32(info);
    const std::uint32_t compression = GetLe32(info + 16);
    // BI_BITFIELDS or BI_ALPHABITFIELDS, 16 bits per pixel.
    if ((headerSize != 52 && headerSize != 56) || (compression != 3 && compression != 6) ||
        GetLe16(info + 14) != 16) {
        return {};
    }
    const auto width = static_cast<std::int32_t>(GetLe32(info + 4));
    const auto height = static_cast<std::int32_t>(GetLe32(info + 8));
    const std::uint32_t offset = GetLe32(bytes.data() + 10);
    const Channel red(GetLe32(info + 40));
    const Channel green(GetLe32(info + 44));
    const Channel blue(GetLe32(info + 48));
    const Channel alpha(headerSize >= 56 ? GetLe32(info + 52) : 0);
    // A negative height stores the top row first. A zero width or height, the 32-bit minimum
    // height and any broken mask are refused.
    if (width <= 0 || height == 0 || height == std::numeric_limits<std::int32_t>::min() ||
        !red.Contiguous() || !green.Contiguous() || !blue.Contiguous() || !alpha.Contiguous()) {
        return {};
    }
    const std::size_t rows = height < 0 ? static_cast<std::size_t>(-std::int64_t{height})
                                        : static_cast<std::size_t>(height);
    const std::size_t columns = static_cast<std::size_t>(width);
    if (std::int64_t(columns) * std::int64_t(rows) > MAX_PICTURE_PIXELS) {
        return {};
    }
    // Rows are padded to a multiple of 4 bytes: width 3 gives 6 bytes of pixels and a stride of 8.
    const std::size_t stride = (columns * 2 + 3) / 4 * 4;
    // Dividing the remaining bytes by stride avoids the product rows × stride. stride is at least
    // 4, because width is positive.
    if (offset > bytes.size() || rows > (bytes.size() - offset) / stride) {
        return {};  // the rows are not all there
    }
    RgbaImage image;
    image.width = static_cast<std::uint32_t>(columns);
    image.height = static_cast<std::uint32_t>(rows);
    image.pixels.resize(columns * rows * 4);
    for (std::size_t r = 0; r < rows; ++r) {
        // A positive height stores the bottom row first.
        const std::size_t y = height > 0 ? rows - 1 - r : r;
        const std::uint8_t* src = bytes.data() + offset + r * stride;
        std::uint8_t* dst = image.pixels.data() + y * columns * 4;
        for (std::size_t x = 0; x < columns; ++x) {
            const std::uint32_t px = GetLe16(src + x * 2);
            dst[x * 4 + 0] = red.Value(px);
            dst[x * 4 + 1] = green.Value(px);
            dst[x * 4 + 2] = blue.Value(px);
            // A 52-byte header has no fourth mask, so alpha.max is 0 and every pixel is opaque.
            dst[x * 4 + 3] = alpha.max != 0 ? alpha.Value(px) : 255;
        }
    }
    return image;
}

// Looks only at the length, the header size and the low 16 bits of the fourth mask, not at the
// 'BM' signature or the compression.
bool Masked16BitmapHasAlpha(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kFileHeader = 14;
    return bytes.size() >= kFileHeader + 56 && GetLe32(bytes.data() + kFileHeader) >= 56 &&
           (GetLe32(bytes.data() + kFileHeader + 52) & 0xFFFF) != 0;
}

}  // namespace kestro::picture
