#pragma once
// Where a command writes a file of bytes (-o): a file, as WriteOutputFile writes it, or
// standard output for "-".

#include <cstddef>
#include <string>

#include "common/FileAccess.h"

namespace kestro::cli {

constexpr const char* STANDARD_OUTPUT_NAME = "-";

inline bool IsStandardOutput(const std::string& name) {
    return name == STANDARD_OUTPUT_NAME;
}

// Writes `length` bytes to the file `name` (UTF-8) or, for "-", to standard output (binary on
// Windows).
WriteResult WriteOutput(const std::string& name, const void* data, std::size_t length);

}  // namespace kestro::cli
