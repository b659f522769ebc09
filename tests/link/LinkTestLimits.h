#pragma once
// What the link tests share: the device address they talk to and the limit that only catches
// hangs.

#include <chrono>
#include <cstdint>
#include <future>
#include <utility>

namespace kestro::test {

inline constexpr std::uint8_t kAddress = 0x1F;
inline constexpr auto kHang = std::chrono::seconds(5);  // only catches hangs

// Runs f on another thread and reports whether it finished within the hang limit.
template <typename F>
bool FinishesInTime(F&& f) {
    auto done = std::async(std::launch::async, std::forward<F>(f));
    return done.wait_for(kHang) == std::future_status::ready;
}

}  // namespace kestro::test
