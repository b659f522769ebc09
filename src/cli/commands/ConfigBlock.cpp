// config block: the 41800-byte block that a write would send, into a file.

#include "cli/commands/Commands.h"

#include <cstdio>
#include <memory>

#include "cli/CliText.h"
#include "cli/CommandSupport.h"
#include "cli/ExitCodes.h"
#include "cli/OutputFile.h"

namespace kestro::cli {

int CmdConfigBlock(const Globals& g, const std::string& path, const std::string& out) {
    auto config = std::make_unique<ExImageConfig>();
    CliError error;
    // A file that does not load ends here with the code and message from Report.
    if (!LoadConfig(path, *config, error)) {
        return Report(error);
    }
    // Null from the builder means no memory, and that is reported as a failed job.
    const std::unique_ptr<ExImageBlock> block = BuildExImageBlock(*config);
    if (!block) {
        PrintError("", "no memory for the ExImage block");
        return EXIT_JOB_FAILED;
    }
    // Exactly EXIMAGE_SIZE bytes of the block go to `out`, which may be standard output.
    const WriteResult written = WriteOutput(out, block->bytes, EXIMAGE_SIZE);
    if (!written.ok) {
        PrintError(out, "cannot be written: " + written.reason);
        return EXIT_BAD_FILE;
    }
    // The summary is skipped when the block went to standard output, where it would mix with the
    // block's bytes. The checksum shown is the block's word at BLOCK_OFF_CHECKSUM, as eight hex
    // digits.
    if (!g.quiet && !g.json && !IsStandardOutput(out)) {
        std::printf("block: %s written (%zu bytes, checksum %s)\n", out.c_str(), EXIMAGE_SIZE,
                    Hex(block->Word(BLOCK_OFF_CHECKSUM), 8).c_str());
    }
    return EXIT_OK;
}

}  // namespace kestro::cli
