/*
 * Runs one device place on its own thread. A loop polls a DeviceSession for a device, identifies
 * it, asks the Host for a turn and a row, and writes that row's ExImage through the session's
 * TransferWorker; with SkipSame it first compares a read-back so that an identical image is left
 * alone. Two pieces of state are shared under m_lineLock: m_line holds the latest text line, which
 * goes to Host::Event for notable changes, and m_view holds the DeviceView that the screen lays
 * out. Each path through Write ends with a Host::Record call and a finished phase. Leave sets
 * m_gone, Start launches Main, and Join, which the destructor also calls, waits for the thread.
 */
#include "cli/StationSlot.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "cli/CliText.h"
#include "eximage/ExImage.h"

namespace kestro::cli {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The poll interval of both the presence loop in Main and the progress loop in Write.
constexpr auto SLOT_STEP = 20ms;
// How long a write may take to begin (the worker takes it once the device is identified).
constexpr auto JOB_START_LIMIT = 15s;
// How long a stopped write gets to send its finish command.
constexpr auto STOP_LIMIT = 5s;

std::string WhyFailed(JobFailure failure, bool started) {
    switch (failure) {
        case JobFailure::Mismatch:
            return "read-back mismatch";
        case JobFailure::Packet:
            return "a packet was refused or not answered (link lost?)";
        case JobFailure::Busy:
            return "the device's storage stayed busy";
        case JobFailure::NotReady:
            return "the device's storage is not ready";
        case JobFailure::BootLoader:
            return "the device did not leave its boot loader";
        case JobFailure::Stopped:
            return "stopped";
        case JobFailure::NoDevice:
        case JobFailure::NotBegun:
            // The job found no device (or no link) to begin on: nothing was sent.
            return "the write did not begin: the device went away";
        // started separates the fallback: a refusal after the write began versus a job that never
        // reached the device.
        default:
            return started ? "the device refused the write"
                           : "the write did not begin: the device went away";
    }
}

// What a device holds after a write stopped at `percent` (0 to 50 writing, 50 to 100 reading
// back).
std::string HeldAfterStop(bool started, int percent) {
    if (!started) {
        return "nothing new (the write had not begun)";
    }
    if (percent <= 0) {
        return "a storage erased in part, nothing written yet";
    }
    // Multiplies before dividing, so integer division only drops a fraction of a byte.
    const long size = static_cast<long>(EXIMAGE_SIZE);
    // 0 to 50 % is writing and 50 to 100 % is reading back: 25 % means 25/50 of the image written,
    // and 75 % means (75 - 50)/50 read back.
    if (percent < 50) {
        return "an incomplete ExImage (about " + std::to_string(size * percent / 50) + " of " +
               std::to_string(size) + " bytes written), which the next write replaces";
    }
    return "the ExImage written, not fully verified (about " +
           std::to_string(size * (percent - 50) / 50) + " of " + std::to_string(size) +
           " bytes read back)";
}

// The order of the ends of writes at every place.
std::atomic<std::uint64_t> g_endCount{0};

}  // namespace

StationSlot::StationSlot(Host& host, std::string port, std::string node, bool hid,
                         const LinkOptions& options, IHidPlatform& platform)
    : m_host(host),
      m_port(std::move(port)),
      m_node(std::move(node)),
      m_hid(hid),
      m_session(std::make_unique<DeviceSession>(options, true, platform)) {
    m_view.port = m_port;
    m_view.note = m_line;
}

StationSlot::~StationSlot() {
    // Leave comes first, so the thread is asked to end before Join waits on it.
    Leave();
    Join();
}

void StationSlot::Start() {
    m_thread = std::thread([this] {
        // m_ended is set once Main returns, whichever path it took.
        Main();
        m_ended.store(true);
    });
}

void StationSlot::Leave() {
    m_gone.store(true);
}

void StationSlot::Join() {
    // Joinable only after Start and before a join, so a second Join, or a Join without Start, does
    // nothing.
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

std::string StationSlot::Line() {
    std::lock_guard lock(m_lineLock);
    return m_line;
}

DeviceView StationSlot::View() {
    std::lock_guard lock(m_lineLock);
    DeviceView view = m_view;
    // While a write runs, its elapsed time is worked out at each look rather than stored, so the
    // screen's seconds keep counting.
    if (m_writing) {
        view.seconds = std::chrono::duration<double>(Clock::now() - m_writeBegin).count();
    }
    return view;
}

void StationSlot::SetPhase(DevicePhase phase, const std::string& note, int percent) {
    std::lock_guard lock(m_lineLock);
    // The first finished phase of a write freezes its duration and takes the next shared end
    // number, which LayoutStation uses to show the latest finished first.
    if (Finished(phase) && m_writing) {
        m_writing = false;
        m_view.seconds = std::chrono::duration<double>(Clock::now() - m_writeBegin).count();
        m_view.finishedOrder = ++g_endCount;
    }
    // Waiting during a write (before it begins) keeps the row on screen; Waiting otherwise clears
    // it, so a new device shows no row.
    if (phase == DevicePhase::Waiting && !m_writing) {
        // No device, or one not written yet: no row of its own.
        m_view.row.clear();
        m_view.text.clear();
        m_view.seconds = 0;
        m_view.finishedOrder = 0;
    }
    m_view.phase = phase;
    m_view.note = note;
    m_view.percent = percent;
}

void StationSlot::SetLine(const std::string& text, bool event) {
    {
        std::lock_guard lock(m_lineLock);
        m_line = text;
    }
    // Only lines marked as events reach the host; the other progress lines only update m_line.
    if (event) {
        // Called after m_lineLock is released, so a host that calls Line or View on this place
        // does not block on it.
        m_host.Event(*this, text);
    }
}

void StationSlot::Main() {
    m_session->StartLinks();
    bool handled = false;        // the device present now was written (or refused)
    std::uint64_t absences = 0;  // the device's absences when it was taken
    while (!Ending()) {
        const bool present = m_session->DevicePresent();
        m_present.store(present);
        // A device that went and came back between two looks is a new arrival all the same.
        if (!present || (handled && m_session->Absences() != absences)) {
            if (handled) {
                handled = false;
                m_handled.store(false);
                SetLine("gone; the next device here gets the next row", true);
                SetPhase(DevicePhase::Waiting, "gone; the next device here gets the next row");
            }
            if (!present) {
                std::this_thread::sleep_for(SLOT_STEP);
                continue;
            }
        }
        // A handled device is left alone until it goes, so each arrival is written at most once.
        if (handled) {
            std::this_thread::sleep_for(SLOT_STEP);
            continue;
        }
        // The baseline count is taken at the arrival, before identification, to spot a departure
        // later.
        absences = m_session->Absences();
        const Identity id = IdentityOf(m_session->Device());
        // Marked handled before the type check, so a device left alone is not identified again on
        // every poll.
        handled = true;
        if (id.type != TransferWorker::SERVED_DEVICE_TYPE) {
            SetLine("not the hand-held that takes an ExImage; left alone", true);
            SetPhase(DevicePhase::Idle, "not the hand-held that takes an ExImage; left alone");
            m_handled.store(true);
            continue;
        }
        SetPhase(DevicePhase::Waiting, "waiting for its turn");
        int row = -1;
        // row starts at -1 and goes to Write only on a Write turn.
        switch (m_host.TakeTurn(*this, row)) {
            case Host::Turn::Write:
                break;
            case Host::Turn::NoRows:
                SetLine("no list rows left; left alone", true);
                SetPhase(DevicePhase::Idle, "no list rows left; left alone");
                m_handled.store(true);
                continue;
            case Host::Turn::CountReached:
                SetLine("--count is reached; left alone", true);
                SetPhase(DevicePhase::Idle, "--count is reached; left alone");
                m_handled.store(true);
                continue;
            case Host::Turn::ReportFailed:
                SetLine("not written: the report cannot be written", true);
                SetPhase(DevicePhase::Idle, "not written: the report cannot be written");
                m_handled.store(true);
                continue;
            case Host::Turn::Stop:
                // Stop leaves Main at once, without EndTurn and without marking the device
                // handled.
                return;
        }
        Write(id, row);
        // EndTurn follows every Write, whatever its result, so each Write turn is paired with one
        // EndTurn.
        m_host.EndTurn();
        m_handled.store(true);
    }
}

bool StationSlot::Write(const Identity& id, int row) {
    auto block = std::make_unique<ExImageBlock>();
    std::string text;
    const std::string rowName = m_host.RowName(row);
    std::string why;
    // A row whose block cannot be built is still shown and recorded as failed, with no address and
    // a duration of 0.
    const bool built = m_host.BlockOf(row, *block, text, why);
    {
        // Row, text and start time are set before any result, so even a failed build counts as a
        // write: SetPhase then freezes its time and gives it an end number.
        std::lock_guard lock(m_lineLock);
        m_view.row = rowName;
        m_view.text = text;
        m_view.finishedOrder = 0;
        m_writeBegin = Clock::now();
        m_writing = true;
    }
    if (!built) {
        m_host.Record(*this, row, "failed", why, -1, 0, text);
        SetLine(rowName + ": failed: " + why, true);
        SetPhase(DevicePhase::Failed, why);
        return false;
    }
    const std::string title = rowName + " \"" + text + "\": ";
    const auto begin = Clock::now();
    const auto seconds = [&begin] {
        return std::chrono::duration<double>(Clock::now() - begin).count();
    };
    TransferWorker& worker = m_session->Worker();
    // When the read-back equals the new block byte for byte, it is recorded as same and not
    // written; a failed or differing read goes on to the write.
    if (m_host.SkipSame()) {
        auto image = std::make_unique<ExImageBlock>();
        SetLine(title + "reading", false);
        SetPhase(DevicePhase::Verifying, "reading");
        const DeviceRead read = ReadDeviceImage(worker, id, *image);
        if (read.ok && std::memcmp(image->bytes, block->bytes, EXIMAGE_SIZE) == 0) {
            m_host.Record(*this, row, "same", "", -1, seconds(), text);
            SetLine(title + "holds this ExImage already; left alone", true);
            SetPhase(DevicePhase::Done, "holds this ExImage already", 100);
            return true;
        }
    }
    m_session->ResetJob();
    if (!worker.RequestWrite(*block)) {
        m_host.Record(*this, row, "failed", "no memory for the job buffer", -1, 0, text);
        SetLine(title + "failed: no memory for the job buffer", true);
        SetPhase(DevicePhase::Failed, "no memory for the job buffer");
        return false;
    }
    SetLine(title + "writing", true);
    // Waiting while m_writing is set keeps the row on screen until the worker begins.
    SetPhase(DevicePhase::Waiting, "waiting for the write to begin");
    bool success = false;
    bool stopping = false;
    bool withdrawn = false;
    Clock::time_point stopAt;
    int lastTenth = 0;
    for (;;) {
        if (m_session->JobEnded(success)) {
            break;
        }
        const auto now = Clock::now();
        const bool started = m_session->JobStarted();
        // A write that has not begun when the place ends, or within the limit, is taken back:
        // it never runs, here or on the next device. One the worker took just now runs on.
        if (!started && (Ending() || now - begin > JOB_START_LIMIT) && worker.WithdrawRequest()) {
            // withdrawn means no job ran, so neither a failure address nor the worker's failure is
            // read for it; stopping notes whether the host was stopping at that moment.
            withdrawn = true;
            stopping = m_host.Stopping();
            break;
        }
        // StopJob is asked for once; stopAt starts the STOP_LIMIT grace period for the finish
        // command.
        if (m_host.Stopping() && !stopping) {
            stopping = true;
            stopAt = now;
            worker.StopJob();  // at the next packet; the finish command still goes out
        }
        // Past the grace period the loop stops waiting; success stays false, and the write is
        // recorded as interrupted.
        if (stopping && now - stopAt > STOP_LIMIT) {
            break;
        }
        const int percent = m_session->JobPercent();
        // Only a new tenth below 100 raises an event (9 to 10 %, 19 to 20 %), so the host sees
        // about ten lines per write; other ticks only update m_line.
        SetLine(title + std::to_string(percent) + "% " + (percent < 50 ? "written" : "verified"),
                percent / 10 > lastTenth && percent < 100);
        // lastTenth only grows, so a percent that falls back does not repeat an event.
        lastTenth = std::max(lastTenth, percent / 10);
        // Until the worker starts, the phase stays Waiting; after that, 0 % is Erasing, below 50
        // is Writing, and 50 and up is Verifying.
        if (started) {
            SetPhase(percent <= 0   ? DevicePhase::Erasing
                     : percent < 50 ? DevicePhase::Writing
                                    : DevicePhase::Verifying,
                     "", percent);
        }
        std::this_thread::sleep_for(SLOT_STEP);
    }
    if (success) {
        m_host.Record(*this, row, "done", "", -1, seconds(), text);
        SetLine(title + "done, written and verified", true);
        SetPhase(DevicePhase::Done, "", 100);
        return true;
    }
    // A withdrawn job never started, whatever JobStarted reports now.
    const bool started = !withdrawn && m_session->JobStarted();
    // Only a write that began has a failure of its own; an address left from the read before
    // it is not this write's.
    const std::int64_t address = started ? worker.FailureAddress() : -1;
    std::string reason;
    // Stopping takes precedence over a withdrawal and over the worker's failure.
    if (stopping) {
        reason = started ? "stopped" : "stopped before the write began";
    } else if (withdrawn) {
        reason = "the write did not begin: the device went away";
    } else {
        reason = WhyFailed(worker.LastFailure(), started);
    }
    // ReadDone counts only done and same results when the report is read back, so interrupted and
    // failed rows are written again after --resume.
    m_host.Record(*this, row, stopping ? "interrupted" : "failed", reason, address, seconds(),
                  text);
    const int percent = m_session->JobPercent();
    if (stopping) {
        // A stopped device's note says what it holds now, worked out from started and the last
        // percent.
        SetPhase(DevicePhase::Stopped, HeldAfterStop(started, percent), percent);
    } else {
        SetPhase(
            DevicePhase::Failed,
            reason + (address >= 0 ? " at " + Hex(static_cast<std::uint64_t>(address), 6) : ""),
            percent);
    }
    // The text line gives the address after the words "at address", while the screen's note gives
    // only "at" and the hex.
    SetLine(title + (stopping ? "interrupted" : "failed: " + reason) +
                (address >= 0 ? " at address " + Hex(static_cast<std::uint64_t>(address), 6) : ""),
            true);
    return false;
}

}  // namespace kestro::cli
