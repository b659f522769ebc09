/*
 * Reads pictures on Windows through the Windows Imaging Component into RgbaImage. ReadFile checks
 * the path, creates a WIC factory and decoder, and decodes the first frame with DecodeFrame, which
 * refuses by declared size, converts to BGRA and swaps to RGBA. When WIC cannot open or decode a
 * file, except for a size refusal, the file's bytes go to DecodeMasked16Bitmap. DecodeLogo does
 * the same from memory. Com releases each interface when its holder goes out of scope.
 */
#include "picture/WicPictureReader.h"

#include <wincodec.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <vector>

#include "common/ByteOrder.h"
#include "picture/Masked16Bitmap.h"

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
    // Moving empties the source, so only one holder releases the interface. Copying is refused.
    Com(Com&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    Com& operator=(Com&&) = delete;
    T* operator->() const { return m_p; }
    T* Get() const { return m_p; }
    // Out hands the slot to a creating call; every use here is on a fresh, empty holder.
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
    // The HRESULT is not kept: a failure leaves the holder empty, which callers test. COM is not
    // initialised in this file, so the calling thread must have done so for the call to succeed.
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
    // Since width × height is at most 64,000,000, width × 4 and the buffer size (at most
    // 256,000,000 bytes) both fit the UINT arguments below.
    if (std::int64_t{width} * height > MAX_PICTURE_PIXELS) {
        out.reason = "declares " + std::to_string(width) + " × " + std::to_string(height) +
                     " pixels; pictures of more than " +
                     std::to_string(MAX_PICTURE_PIXELS / 1'000'000) +
                     " million pixels are not read";
        return out;
    }
    Com<IWICFormatConverter> converter;
    // Any source pixel format is converted to 32-bit BGRA, with no dithering and no palette.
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

// Reads the whole file. A file that cannot be opened gives no bytes, which the masked decoder
// refuses.
std::vector<std::uint8_t> ReadWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

PictureRead WicPictureReader::ReadFile(const std::filesystem::path& path) {
    PictureRead read;
    const std::string shown = Utf8Path(path);
    // Each refusal drops any image and puts the UTF-8 path before the reason.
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
    // When WIC finds no decoder, the masked 16-bit decoder is tried on the file's bytes before any
    // refusal. isPicture is set only if it succeeds.
    if (FAILED(hr)) {
        const RgbaImage masked = DecodeMasked16Bitmap(ReadWhole(path));
        if (!masked.IsNull()) {
            read.isPicture = true;
            read.image = masked;
            return read;
        }
        if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ||
            hr == HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)) {
            // HRESULT_FROM_WIN32 keeps the Win32 code in the low 16 bits, which are turned back
            // into the system message.
            return refuse("cannot be opened: " + std::system_category().message(hr & 0xFFFF));
        }
        return refuse("not a picture in a format this program reads");
    }
    read.isPicture = true;
    Decoded decoded = DecodeFrame(*factory.Get(), *decoder.Get());
    if (!decoded.reason.empty()) {
        // rfind at position 0 tests whether the reason starts with "declares": size refusals are
        // final, and other decoding failures get the masked-bitmap fallback.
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
    // InitializeFromMemory takes a DWORD length, so larger spans are refused before any COM call.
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
        // Any WIC failure here, a size refusal included, falls through to the masked 16-bit
        // decoder, which applies its own pixel limit.
        Decoded decoded = DecodeFrame(*factory.Get(), *decoder.Get());
        if (decoded.reason.empty()) {
            return std::move(decoded.image);
        }
    }
    return DecodeMasked16Bitmap(bytes);
}

std::string WicPictureReader::Patterns() {
    // A fixed list; the system's installed codecs are not queried.
    return "*.bmp;*.dib;*.gif;*.jpeg;*.jpg;*.jpe;*.png;*.tif;*.tiff;*.ico";
}

}  // namespace kestro::picture
