#pragma once
// Saving and loading the configuration record as an ".elg" file (exactly 41780 bytes).

#include <filesystem>
#include <string>

#include "common/FileAccess.h"
#include "eximage/ExImage.h"

namespace kestro {

enum class LoadResult { LoadOk, LoadCannotOpen, LoadSizeMismatch, LoadFormatMismatch };

// Clears the record first; every result but LoadOk leaves it all zero. A file of the wrong
// size is never read, and anything but a regular file counts as "cannot open".
LoadResult LoadConfigFile(const std::filesystem::path& path, ExImageConfig& config);

// Writes the 41780 bytes as they stand. An existing file is replaced without a question; a
// failed save leaves it whole. The result carries the system's reason on failure.
WriteResult SaveConfigFile(const std::filesystem::path& path, const ExImageConfig& config);

}  // namespace kestro
