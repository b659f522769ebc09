/*
 * Loads and saves the configuration record as one whole file: the size is checked before reading
 * and the magic after, and each failed load clears the record again.
 */
#include "eximage/ConfigFile.h"

namespace kestro {

LoadResult LoadConfigFile(const std::filesystem::path& path, ExImageConfig& config) {
    config.Clear();
    ReadOnlyFile file;
    if (!file.Open(path)) {
        return LoadResult::LoadCannotOpen;
    }
    // Checked before any read, so a file of the wrong size never puts bytes into the record.
    if (file.Size() != CONFIG_SIZE) {
        return LoadResult::LoadSizeMismatch;
    }
    if (file.Read(config.bytes, CONFIG_SIZE) != CONFIG_SIZE) {
        // The file shrank between the size check and the read.
        config.Clear();
        return LoadResult::LoadSizeMismatch;
    }
    if (config.Magic() != CONFIG_MAGIC) {
        config.Clear();
        return LoadResult::LoadFormatMismatch;
    }
    return LoadResult::LoadOk;
}

WriteResult SaveConfigFile(const std::filesystem::path& path, const ExImageConfig& config) {
    return WriteOutputFile(path, config.bytes, CONFIG_SIZE);
}

}  // namespace kestro
