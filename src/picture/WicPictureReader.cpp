#include "picture/WicPictureReader.h"

#include <wincodec.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <vector>

#include "common/ByteOrder.h"

namespace kestro::picture {

namespace {

// Holds one COM interface and releases it.
template <typename T>
class Com {
public:
    Com() = default;
    ~Com() {
        if (m_p != nullptr) {
            m_p->Release();
        }
    }
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    Com(Com&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    Com& operator=(Com&&) = delete;
    T* operator->() const { return m_p; }
    T* Get() const { return m_p; }
    T** Out() { return &m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

std::string Utf8Path(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

struct Decoded {
    RgbaImage image;
    std::string reason;  // empty on success
};

Com<IWICImagingFactory> Factory() {
    Com<IWICImagingFactory> factory;
    CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                     reinterpret_cast<void**>(factory.Out()));
    return factory;
}

// The first frame of `decoder` as RGBA; the declared size is checked before decoding.
Decoded DecodeFrame(IWICImagingFactory& factory, IWICBitmapDecoder& decoder) {
    Decoded out;
    Com<IWICBitmapFrameDecode> frame;
    if (FAILED(decoder.GetFrame(0, frame.Out()))) {
        out.reason = "could not be decoded: it holds no picture";
        return out;
    }
    UINT width = 0;
    UINT height = 0;
    if (FAILED(frame->GetSize(&width, &height))) {
        out.reason = "could not be decoded: its size cannot be read";
        return out;
    }
    if (width == 0 || height == 0) {
        out.reason = "declares an empty picture (" + std::to_string(width) + " × " +
                     std::to_string(height) + " pixels)";
        return out;
    }
    if (std::int64_t{width} * height > MAX_PICTURE_PIXELS) {
        out.reason = "declares " + std::to_string(width) + " × " + std::to_string(height) +
                     " pixels; pictures of more than " +
                     std::to_string(MAX_PICTURE_PIXELS / 1'000'000) +
                     " million pixels are not read";
        return out;
    }
    Com<IWICFormatConverter> converter;
    if (FAILED(factory.CreateFormatConverter(converter.Out())) ||
        FAILED(converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppBGRA,
                                     WICBitmapDitherTypeNone, nullptr, 0.0,
                                     WICBitmapPaletteTypeCustom))) {
        out.reason = "could not be decoded: its pixel format cannot be converted";
        return out;
    }
    const UINT stride = width * 4;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * height);
    if (FAILED(converter->CopyPixels(nullptr, stride, static_cast<UINT>(pixels.size()),
                                     pixels.data()))) {
        out.reason = "could not be decoded: its pixels cannot be read";
        return out;
    }
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        std::swap(pixels[i], pixels[i + 2]);  // BGRA → RGBA
    }
    out.image.width = width;
    out.image.height = height;
    out.image.pixels = std::move(pixels);
    return out;
}

// One colour channel of a 16-bit pixel: where its mask sits and its largest value.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint32_t max = 0;

    explicit Channel(std::uint32_t m) : mask(m & 0xFFFF) {
        if (mask == 0) {
            return;
        }
        while (((mask >> shift) & 1) == 0) {
            ++shift;
        }
        max = mask >> shift;
    }
    bool Contiguous() const { return mask == 0 || (max & (max + 1)) == 0; }
    std::uint8_t Value(std::uint32_t pixel) const {
        if (max == 0) {
            return 0;
        }
        return static_cast<std::uint8_t>((((pixel & mask) >> shift) * 255 + max / 2) / max);
    }
};

std::vector<std::uint8_t> ReadWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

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
    const std::size_t stride = (columns * 2 + 3) / 4 * 4;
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
            dst[x * 4 + 3] = alpha.max != 0 ? alpha.Value(px) : 255;
        }
    }
    return image;
}

PictureRead WicPictureReader::ReadFile(const std::filesystem::path& path) {
    PictureRead read;
    const std::string shown = Utf8Path(path);
    auto refuse = [&](const std::string& reason) {
        read.reason = reason;
        read.error = shown + ": " + reason;
        read.image = {};
        return read;
    };
    std::error_code ec;
    const bool regular = std::filesystem::is_regular_file(path, ec);
    if (ec) {
        return refuse("cannot be opened: " + ec.message());
    }
    if (!regular) {
        return refuse("cannot be opened: not a regular file");
    }
    Com<IWICImagingFactory> factory = Factory();
    if (!factory) {
        return refuse("cannot be decoded: the Windows Imaging Component is not available");
    }
    Com<IWICBitmapDecoder> decoder;
    const HRESULT hr = factory->CreateDecoderFromFilename(
        path.c_str(), nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand, decoder.Out());
    if (FAILED(hr)) {
        const RgbaImage masked = DecodeMasked16Bitmap(ReadWhole(path));
        if (!masked.IsNull()) {
            read.isPicture = true;
            read.image = masked;
            return read;
        }
        if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ||
            hr == HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)) {
            return refuse("cannot be opened: " + std::system_category().message(hr & 0xFFFF));
        }
        return refuse("not a picture in a format this program reads");
    }
    read.isPicture = true;
    Decoded decoded = DecodeFrame(*factory.Get(), *decoder.Get());
    if (!decoded.reason.empty()) {
        if (decoded.reason.rfind("declares", 0) != 0) {
            const RgbaImage masked = DecodeMasked16Bitmap(ReadWhole(path));
            if (!masked.IsNull()) {
                read.image = masked;
                return read;
            }
        }
        return refuse(decoded.reason);
    }
    read.image = std::move(decoded.image);
    return read;
}

RgbaImage WicPictureReader::DecodeLogo(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<DWORD>::max()) {
        return {};
    }
    Com<IWICImagingFactory> factory = Factory();
    Com<IWICStream> stream;
    Com<IWICBitmapDecoder> decoder;
    // The stream only reads the bytes.
    if (factory && SUCCEEDED(factory->CreateStream(stream.Out())) &&
        SUCCEEDED(stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()),
                                               static_cast<DWORD>(bytes.size()))) &&
        SUCCEEDED(factory->CreateDecoderFromStream(
            stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder.Out()))) {
        Decoded decoded = DecodeFrame(*factory.Get(), *decoder.Get());
        if (decoded.reason.empty()) {
            return std::move(decoded.image);
        }
    }
    return DecodeMasked16Bitmap(bytes);
}

std::string WicPictureReader::Patterns() {
    return "*.bmp;*.dib;*.gif;*.jpeg;*.jpg;*.jpe;*.png;*.tif;*.tiff;*.ico";
}

}  // namespace kestro::picture
