// The report-descriptor parser on any bytes: the descriptor comes from the device. libFuzzer
// hands the input in a buffer of exactly its size, so a read past the end is an ASan report;
// a walk that does not end is a timeout.

#include <cstddef>
#include <cstdint>

#include "link/ReportDescriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestro::ParseReportDescriptor(data, size);
    return 0;
}
