// The socket link's reply handling: chunks received from the server are written over the front
// of the 64-byte receive buffer, and the buffer is then read as the reply to a read or a write.
//
// Input: byte 0 picks the exchange (bit 7: write; bits 4-0: length - 1), then chunks, each a
// length byte (taken modulo 80, so chunks longer than the buffer occur) and that many bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzCheck.h"
#include "link/DeviceLinkSocket.h"

using kestro::SOCKET_RX_BUFFER_BYTES;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool isWrite = (data[0] & 0x80) != 0;
    const std::uint32_t length = (data[0] & 0x1F) + 1u;
    std::uint8_t buffer[SOCKET_RX_BUFFER_BYTES] = {};
    std::uint8_t model[SOCKET_RX_BUFFER_BYTES] = {};  // what the buffer must hold
    std::size_t pos = 1;
    while (pos < size) {
        std::size_t n = data[pos++] % 80;
        n = n < size - pos ? n : size - pos;
        kestro::StoreReceivedChunk(buffer, data + pos, n);
        std::memcpy(model, data + pos, n < sizeof model ? n : sizeof model);
        pos += n;
    }
    FUZZ_CHECK(std::memcmp(buffer, model, sizeof model) == 0);

    std::uint8_t dest[kestro::CDeviceLinkSocket::MAX_PAYLOAD + 1];
    std::memset(dest, 0xA5, sizeof dest);
    const std::int32_t result = kestro::InterpretSocketReply(buffer, isWrite, length, dest);
    const bool marked = buffer[0] == 0xFF && buffer[1] == 0xFE && buffer[2] == 0xFD;
    if (isWrite) {
        FUZZ_CHECK(result == ((marked && buffer[3] == 0xFF) ? 1 : 0));
    } else {
        FUZZ_CHECK(result == (marked ? 1 : 0));
        if (result == 1) {
            FUZZ_CHECK(std::memcmp(dest, buffer + 3, length) == 0);
        }
    }
    // Nothing is written past the answer's length (nor anything at all on failure or a write).
    const std::size_t written = (result == 1 && !isWrite) ? length : 0;
    for (std::size_t i = written; i < sizeof dest; ++i) {
        FUZZ_CHECK(dest[i] == 0xA5);
    }
    return 0;
}
