// read: the device's ExImage read back, as its 41800 bytes and as the .elg file it was written
// from, so that a device can be backed up before it is written again.

#include "cli/commands/Commands.h"

#include <cstdio>
#include <memory>
#include <string>

#include "cli/CliText.h"
#include "cli/CommandSupport.h"
#include "cli/ExitCodes.h"
#include "cli/OutputFile.h"

namespace kestro::cli {

namespace {

std::string ProblemText(const ExImageBlock& image, BlockProblem problem) {
    switch (problem) {
        case BlockProblem::Magic:
            // A magic of all ones is also labelled as erased storage.
            return "its magic is " + Hex(image.Word(BLOCK_OFF_MAGIC), 8) + ", not " +
                   Hex(EXIMAGE_MAGIC, 8) +
                   (image.Word(BLOCK_OFF_MAGIC) == 0xFFFFFFFFu ? " (the storage is erased)" : "");
        case BlockProblem::Version:
            return "its version is " + std::to_string(image.Word(BLOCK_OFF_VERSION)) + ", not " +
                   std::to_string(EXIMAGE_VERSION);
        case BlockProblem::Size:
            return "its size field is " + std::to_string(image.Word(BLOCK_OFF_SIZE)) + ", not " +
                   std::to_string(EXIMAGE_SIZE);
        case BlockProblem::Offsets:
            return "its logo offsets are " + std::to_string(image.Word(BLOCK_OFF_SMALL_OFFSET)) +
                   " and " + std::to_string(image.Word(BLOCK_OFF_BIG_OFFSET)) + ", not " +
                   std::to_string(BLOCK_OFF_SMALL_LOGO) + " and " +
                   std::to_string(BLOCK_OFF_BIG_LOGO);
        case BlockProblem::Checksum:
            return "its checksum " + Hex(image.Word(BLOCK_OFF_CHECKSUM), 8) +
                   " does not match its bytes (" + Hex(ExImageChecksum(image), 8) + ")";
        case BlockProblem::None:
            break;
    }
    // BlockProblem::None gives an empty string. It is called only with a real problem.
    return {};
}

}  // namespace

int CmdRead(const Globals& g, double waitS, const std::string& out, const std::string& configOut) {
    // "-" in either -o or --config sends raw bytes to standard output, which a JSON report would
    // corrupt.
    if (g.json && (IsStandardOutput(out) || IsStandardOutput(configOut))) {
        PrintError("read", "- puts the bytes on standard output; --json cannot go with it");
        return EXIT_USAGE;
    }
    // Both files on standard output would run their bytes together with no way to split them.
    if (IsStandardOutput(out) && IsStandardOutput(configOut)) {
        PrintError("read", "only one of -o and --config can be standard output");
        return EXIT_USAGE;
    }
    Identity id;
    int failed = EXIT_OK;
    // On failure ServedDevice returns null and leaves the exit code in failed. On success it also
    // fills id for ReadDeviceImage.
    const std::unique_ptr<DeviceSession> opened = ServedDevice(g, waitS, "read", id, failed);
    if (!opened) {
        return failed;
    }
    DeviceSession& session = *opened;
    auto image = std::make_unique<ExImageBlock>();
    const DeviceRead read = ReadDeviceImage(session.Worker(), id, *image);
    Json result;
    result["command"] = "read";
    result["link"] = session.LinkName();
    // Nothing has been written yet on this path, so a failed read leaves no partial file.
    if (!read.ok) {
        return ReadFailed(g, "read", read,
                          "interrupted: nothing was read and no file written; the device is "
                          "unchanged",
                          result);
    }
    // The bytes as read, whatever they hold: a copy of a storage that is not valid is useful.
    if (!out.empty()) {
        // The raw file is written before the check below, so it exists even when the command then
        // ends with EXIT_JOB_FAILED.
        const WriteResult written = WriteOutput(out, image->bytes, EXIMAGE_SIZE);
        if (!written.ok) {
            PrintError(out, "cannot be written: " + written.reason);
            return EXIT_BAD_FILE;
        }
    }
    // Only one BlockProblem comes back, so a block with several faults is reported by just one of
    // them.
    const BlockProblem problem = CheckExImageBlock(*image);
    result["magic"] = Hex(image->Word(BLOCK_OFF_MAGIC), 8);
    result["valid"] = problem == BlockProblem::None;
    if (problem != BlockProblem::None) {
        const std::string why =
            "the device's ExImage is not valid: " + ProblemText(*image, problem);
        // The config file is written only from a valid block, so the message says it was skipped.
        PrintError("read", why + (configOut.empty() ? "" : "; " + configOut + " not written"));
        if (g.json) {
            result["ok"] = false;
            result["error"] = why;
            PrintJson(result);
        }
        return EXIT_JOB_FAILED;
    }
    auto config = std::make_unique<ExImageConfig>();
    // The config is decoded only from a block that passed the check.
    ConfigFromExImageBlock(*image, *config);
    if (!configOut.empty()) {
        CliError error;
        // If saving fails here, the raw file from -o has already been written.
        if (!SaveConfig(configOut, *config, error)) {
            return Report(error);
        }
    }
    // JSON gets the owner text converted to UTF-8, while the text report prints it through
    // PrintableLatin1.
    const std::string text = Latin1ToUtf8(DecodeOwnerText(*config));
    if (g.json) {
        result["ok"] = true;
        result["checksum"] = Hex(image->Word(BLOCK_OFF_CHECKSUM), 8);
        result["fontIndex"] = config->FontIndex();
        result["text"] = text;
        result["output"] = out.empty() ? Json(nullptr) : Json(out);
        result["config"] = configOut.empty() ? Json(nullptr) : Json(configOut);
        PrintJson(result);
    } else if (!g.quiet) {
        // Standard output may carry the bytes; the report then goes to standard error.
        std::FILE* to = IsStandardOutput(out) || IsStandardOutput(configOut) ? stderr : stdout;
        std::fprintf(to,
                     "read: the ExImage over %s %s: owner text \"%s\", font index %u, checksum "
                     "%s\n",
                     session.LinkName().c_str(), session.LinkPath().c_str(),
                     PrintableLatin1(DecodeOwnerText(*config)).c_str(),
                     static_cast<unsigned>(config->FontIndex()),
                     Hex(image->Word(BLOCK_OFF_CHECKSUM), 8).c_str());
        // Only real files are listed as written; "-" is never named.
        for (const std::string& name : {out, configOut}) {
            if (!name.empty() && !IsStandardOutput(name)) {
                std::fprintf(to, "read: %s written\n", name.c_str());
            }
        }
    }
    return EXIT_OK;
}

}  // namespace kestro::cli
