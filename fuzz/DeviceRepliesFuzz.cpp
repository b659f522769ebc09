// The device's replies as the controller and the worker read them: the 7-byte identity reply
// and the 11-byte storage status.
//
// Input: 7 identity bytes, then 11 status bytes (missing bytes are zero, as in a short reply).
// The identity is checked against the emulated device's encoder: whatever fields the decoder
// gives, encoding them again and decoding gives the same fields.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzCheck.h"
#include "device/DeviceProtocol.h"
#include "devsim/DeviceModel.h"

using namespace kestro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t identity[IDENTITY_REPLY_BYTES] = {};
    std::uint8_t status[STORAGE_STATUS_BYTES] = {};
    std::memcpy(identity, data, std::min(size, sizeof identity));
    if (size > sizeof identity) {
        std::memcpy(status, data + sizeof identity,
                    std::min(size - sizeof identity, sizeof status));
    }

    const IdentityInfo info = DecodeIdentity(identity);
    FUZZ_CHECK(info.hwCode <= 0x0FFF);
    FUZZ_CHECK(info.mode <= 63);
    FUZZ_CHECK(info.boot || info.major < IDENTITY_BOOT_MARK);
    const bool accepted = IdentityAccepted(info);
    FUZZ_CHECK(accepted == (info.mode == 1 || info.classByte != 1));

    devsim::DeviceOptions options;
    options.classByte = info.classByte;
    options.type = static_cast<std::uint8_t>(info.deviceType);
    options.hwCode = info.hwCode;
    if (info.boot) {
        options.bootMode = info.mode;
        options.bootMajor = info.major;
        options.bootMinor = info.minor;
    } else {
        options.mode = info.mode;
        options.appMajor = info.major;
        options.appMinor = info.minor;
        options.appPatch = info.patch;
    }
    const auto encoded = devsim::EncodeIdentity(options, info.boot);
    std::uint8_t again[IDENTITY_REPLY_BYTES];
    std::copy(encoded.begin(), encoded.end(), again);
    const IdentityInfo back = DecodeIdentity(again);
    FUZZ_CHECK(back.classByte == info.classByte && back.deviceType == info.deviceType &&
               back.mode == info.mode && back.hwCode == info.hwCode && back.boot == info.boot &&
               back.major == info.major && back.minor == info.minor && back.patch == info.patch);

    // The status fields the job uses, within the ranges their bytes allow.
    const bool busy = StatusBusy(status);
    const bool ready = StatusReady(status);
    FUZZ_CHECK(busy == ((status[0] & 1) != 0) && ready == ((status[0] & 2) != 0));
    FUZZ_CHECK(StatusBlockSize(status) <= 0xFFFF);
    FUZZ_CHECK(StatusChunkPauseMs(status) <= 255);
    FUZZ_CHECK(StatusErasePauseMs(status) <= 255 * 4);
    return 0;
}
