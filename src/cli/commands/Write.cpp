// write: the ExImage of a .elg file or of settings, written and verified, with its progress.

#include "cli/commands/Commands.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "cli/CliText.h"
#include "cli/CommandSupport.h"
#include "cli/ExitCodes.h"
#include "cli/Interrupt.h"
#include "cli/Progress.h"

namespace kestro::cli {

namespace {

using Clock = std::chrono::steady_clock;

// The wait loop polls the session every 10 ms, so this is also how often the progress display can
// change.
constexpr auto POLL_STEP = std::chrono::milliseconds(10);
// After a stop request: how long a job that has started gets to send its finish command and
// end, and how long a request the worker may just have taken gets to show its start.
constexpr auto STOP_LIMIT_STARTED = std::chrono::seconds(3);
constexpr auto STOP_LIMIT_PENDING = std::chrono::milliseconds(300);

// Maps the worker's last failure to one sentence. The address is added only for Packet, Busy and
// Mismatch, and only when FailureAddress is non-negative. None falls through to the generic
// refusal text.
std::string FailureText(const TransferWorker& worker) {
    const std::int64_t at = worker.FailureAddress();
    const std::string address =
        at >= 0 ? " at address " + Hex(static_cast<std::uint64_t>(at), 6) : std::string();
    switch (worker.LastFailure()) {
        case JobFailure::NoDevice:
            return "the device went away before the write began";
        case JobFailure::BootLoader:
            return "the device did not leave its boot loader";
        case JobFailure::NotReady:
            return "the device's storage is not ready";
        case JobFailure::NoEraseBlock:
            return "the device's storage status gives no erase block size; nothing was written";
        case JobFailure::NotBegun:
            return "the write could not begin: another transfer held the device";
        case JobFailure::BadBuffer:
            return "the job's data failed its check; nothing was written";
        case JobFailure::Packet:
            return "a packet was refused or not answered" + address + " (link lost?)";
        case JobFailure::Busy:
            return "the device's storage stayed busy" + address;
        case JobFailure::Mismatch:
            return "read-back mismatch" + address;
        case JobFailure::Stopped:
            return "stopped";
        case JobFailure::None:
            break;
    }
    return "the device refused the write";
}

// What a stop left in the device, from how far the job got.
std::string InterruptedText(DeviceSession& session, const TransferWorker& worker) {
    // Three outcomes. If the job never started or storage was never changed, the device is
    // untouched. If the job was in the Verifying phase, the write finished and JobPosition counts
    // the bytes confirmed. Otherwise the image is partly written.
    if (!session.JobStarted() || !worker.StorageChanged()) {
        return "interrupted: nothing was written; the device's ExImage is unchanged";
    }
    if (worker.Phase() == JobPhase::Verifying) {
        return "interrupted: the ExImage was written, not fully verified (" +
               std::to_string(worker.JobPosition()) + " of " + std::to_string(EXIMAGE_SIZE) +
               " bytes read back equal); the next write replaces it";
    }
    return "interrupted: the write stopped; the device holds an incomplete ExImage, which the "
           "next write replaces";
}

}  // namespace

int CmdWrite(const Globals& g, double waitS, const std::string& configPath,
             const SettingsOptions& settings) {
    int failed = EXIT_OK;
    const std::unique_ptr<ExImageBlock> block = BlockOfSettings(g, configPath, settings, failed);
    if (!block) {
        return failed;
    }

    Identity id;
    const std::unique_ptr<DeviceSession> opened = ServedDevice(g, waitS, "write", id, failed);
    if (!opened) {
        return failed;
    }
    DeviceSession& session = *opened;
    TransferWorker& worker = session.Worker();
    // This one time point starts both the clock for the job's start and the duration reported at
    // the end.
    const auto requested = Clock::now();
    // RequestWrite reports false only as a buffer allocation failure here, so no device state has
    // changed yet.
    if (!worker.RequestWrite(*block)) {
        PrintError("", "no memory for the job buffer");
        return EXIT_JOB_FAILED;
    }
    ProgressDisplay progress(stderr, ProgressDisplay::TargetOf(stderr),
                             static_cast<std::int32_t>(EXIMAGE_SIZE));
    bool success = false;
    bool stopping = false;
    Clock::time_point stopAt;
    // The job gets the device wait time plus 5 s to start. For example, waitS 2.5 gives 7.5 s
    // before the write is given up as never begun.
    const auto startLimit =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(waitS)) +
        std::chrono::seconds(5);
    for (;;) {
        // End of job is checked before the stop handling. A job that ends in the same pass as a
        // Ctrl-C therefore keeps its real success value.
        if (session.JobEnded(success)) {
            break;
        }
        const auto now = Clock::now();
        // Only the first interrupt acts; stopAt marks when the grace period began.
        if (Interrupted() && !stopping) {
            stopping = true;
            stopAt = now;
            worker.StopJob();  // at the next packet; the finish command still goes out
        }
        // A started job gets 3 s after the stop, and a job not yet seen to start gets 300 ms.
        // Breaking out here leaves success false, so the interrupted branch reports it.
        if (stopping &&
            now - stopAt > (session.JobStarted() ? STOP_LIMIT_STARTED : STOP_LIMIT_PENDING)) {
            break;
        }
        // The start timeout applies only while no stop is pending; after a stop, the grace limits
        // above decide instead.
        if (!stopping && !session.JobStarted() && now - requested > startLimit) {
            progress.Close();
            PrintError("device", "the write did not begin: the device went away");
            return EXIT_JOB_FAILED;
        }
        if (!g.quiet && session.JobStarted()) {
            progress.Update(session.JobPercent(), worker.JobPosition());
        }
        std::this_thread::sleep_for(POLL_STEP);
    }
    // A final 100% update, since the last poll may have shown an earlier position than the
    // finished job.
    if (!g.quiet && success) {
        progress.Update(100, static_cast<std::int32_t>(EXIMAGE_SIZE));
    }
    progress.Close();
    const double seconds = std::chrono::duration<double>(Clock::now() - requested).count();

    Json result;
    result["command"] = "write";
    result["ok"] = success;
    result["bytes"] = EXIMAGE_SIZE;
    result["link"] = session.LinkName();
    // Truncated, not rounded, to two decimals: 3.4567 s becomes 345, then 3.45.
    result["seconds"] = static_cast<double>(static_cast<long>(seconds * 100)) / 100.0;
    // A job that verified every byte is a success, whenever a stop came: the device holds the
    // ExImage asked for. Its finish command went out as on every path.
    if (stopping && !success) {
        const std::string text = InterruptedText(session, worker);
        PrintError("", text);
        if (g.json) {
            result["error"] = text;
            result["interrupted"] = true;
            PrintJson(result);
        }
        return EXIT_INTERRUPTED;
    }
    if (!success) {
        const std::string why = FailureText(worker);
        PrintError("write failed", why);
        if (g.json) {
            result["error"] = why;
            // The address key is present only when the worker knows where the failure happened.
            if (worker.FailureAddress() >= 0) {
                result["address"] = worker.FailureAddress();
            }
            PrintJson(result);
        }
        return EXIT_JOB_FAILED;
    }
    if (stopping && !g.quiet) {
        PrintError("",
                   "the stop came after the ExImage was written and verified; the write is "
                   "complete");
    }
    if (g.json) {
        PrintJson(result);
    } else if (!g.quiet) {
        std::printf("write: done, %zu bytes written and verified over %s %s in %.1f s\n",
                    EXIMAGE_SIZE, session.LinkName().c_str(), session.LinkPath().c_str(), seconds);
    }
    return EXIT_OK;
}

}  // namespace kestro::cli
