#pragma once
// Shared by the test programs that run inside the kernel test's virtual machine. Besides
// GoogleTest's own output, every test prints one line that tests/kernel/run.sh reads:
//   KTEST PASS <suite.test>
//   KTEST FAIL <suite.test>: <first failure>
// and measurements are printed as "KTEST INFO <text>".

#include <chrono>
#include <cstdio>
#include <string>

namespace kestro::ktest {

// Prints one "KTEST INFO" line at once.
void Info(const std::string& text);

// Seconds since `start`, for the timing lines.
inline double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kestro::ktest
