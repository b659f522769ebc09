#include "cli/Station.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "cli/CliText.h"
#include "cli/CommandSupport.h"
#include "cli/ExitCodes.h"
#include "cli/Interrupt.h"
#include "cli/StationList.h"
#include "common/FileAccess.h"
#include "common/ProgramArguments.h"
#include "link/DeviceHID.h"

namespace kestro::cli {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto STEP = 20ms;
constexpr auto SURVEY_EVERY = 500ms;
constexpr auto REDRAW_EVERY = 200ms;
constexpr auto ONCE_LOOK = 2s;  // --once: how long the bridges get to answer
// --once: how long a HID interface found at the start gets to be opened and identified.
constexpr auto ONCE_HID_LIMIT = 30s;
constexpr auto JOB_START_LIMIT = 15s;
constexpr auto STOP_LIMIT = 5s;

// The USB port path of a hidraw node ("1-2.3"): the name of the USB device above it in sysfs.
// A node with no USB device above it (uhid) is named by itself.
std::string PortPathOf(const std::string& node) {
#ifndef _WIN32
    std::error_code ec;
    const std::filesystem::path name = std::filesystem::path(node).filename();
    std::filesystem::path dir = std::filesystem::canonical(
        std::filesystem::path("/sys/class/hidraw") / name / "device", ec);
    for (int up = 0; !ec && up < 6 && dir.has_parent_path() && dir != dir.root_path(); ++up) {
        if (std::filesystem::exists(dir / "devpath", ec) &&
            std::filesystem::exists(dir / "busnum", ec)) {
            return dir.filename().string();
        }
        dir = dir.parent_path();
    }
#endif
    return node;
}

std::string UtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &now);
#else
    gmtime_r(&now, &tm);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The list rows a report shows as done (or as holding their row already).
std::vector<int> DoneRows(const std::string& report) {
    std::vector<int> done;
    ReadOnlyFile file;
    if (!file.Open(PathFromUtf8(report)) || file.Size() > 64 * 1024 * 1024) {
        return done;
    }
    std::string text(static_cast<std::size_t>(file.Size()), '\0');
    text.resize(file.Read(text.data(), text.size()));
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        // A line cut short by a crash is no record of a device.
        const Json line = Json::parse(text.substr(at, end - at), nullptr, false);
        at = end + 1;
        if (line.is_object() && line.contains("row") && line["row"].is_number_integer() &&
            line.contains("result") && (line["result"] == "done" || line["result"] == "same")) {
            done.push_back(line["row"].get<int>());
        }
    }
    return done;
}

}  // namespace

// The report: one JSON object per line, appended, flushed and synced per device.
class ReportFile {
public:
    bool Open(const std::string& name) {
        m_name = name;
#ifdef _WIN32
        m_file = ::_wfopen(PathFromUtf8(name).c_str(), L"ab");
#else
        m_file = std::fopen(name.c_str(), "ab");
#endif
        return m_file != nullptr;
    }
    ~ReportFile() {
        if (m_file != nullptr) {
            std::fclose(m_file);
        }
    }
    bool IsOpen() const {
        return m_file != nullptr;
    }
    void Append(const Json& line) {
        std::lock_guard lock(m_lock);
        if (m_file == nullptr) {
            return;
        }
        const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
        std::fwrite(text.data(), 1, text.size(), m_file);
        std::fflush(m_file);
#ifndef _WIN32
        ::fsync(::fileno(m_file));
#endif
    }

private:
    std::string m_name;
    std::FILE* m_file = nullptr;
    std::mutex m_lock;
};

Station::Station(const Globals& g, const StationArgs& a, IHidPlatform& platform)
    : m_g(g), m_a(a), m_platform(platform) {}

Station::~Station() = default;

int Station::Prepare() {
    CliError error;
    if (!m_a.list.empty()) {
        if (!ReadStationList(m_a.list, m_rows, error)) {
            return Report(error);
        }
        m_rowUsed.assign(m_rows.size(), false);
        if (m_a.resume) {
            for (const int line : DoneRows(m_a.report)) {
                for (std::size_t i = 0; i < m_rows.size(); ++i) {
                    if (m_rows[i].line == line) {
                        m_rowUsed[i] = true;
                    }
                }
            }
        }
    } else {
        int failed = EXIT_OK;
        m_single = BlockOfSettings(m_g, m_a.config, m_a.settings, failed);
        if (!m_single) {
            return failed;
        }
        auto config = std::make_unique<ExImageConfig>();
        ConfigFromExImageBlock(*m_single, *config);
        m_singleText = Latin1ToUtf8(DecodeOwnerText(*config));
    }
    if (!m_a.report.empty() && !(m_report = std::make_unique<ReportFile>())->Open(m_a.report)) {
        PrintError(m_a.report, "cannot be opened for appending");
        return EXIT_BAD_FILE;
    }
    return EXIT_OK;
}

bool Station::TakeRow(int& index) {
    std::lock_guard lock(m_lock);
    if (m_single) {
        index = -1;
        return true;
    }
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        if (!m_rowUsed[i]) {
            m_rowUsed[i] = true;
            index = static_cast<int>(i);
            return true;
        }
    }
    m_noRowsLeft = true;
    return false;
}

bool Station::AcquireWriter() {
    std::unique_lock lock(m_lock);
    while (m_a.parallel > 0 && m_writers >= m_a.parallel) {
        if (m_stop.load()) {
            return false;
        }
        m_changed.wait_for(lock, STEP);
    }
    ++m_writers;
    return true;
}

void Station::ReleaseWriter() {
    {
        std::lock_guard lock(m_lock);
        --m_writers;
    }
    m_changed.notify_all();
}

void Station::SetLine(Slot& s, const std::string& text, bool event) {
    {
        std::lock_guard lock(s.lineLock);
        s.line = text;
    }
    if (event && !m_terminal && !m_g.quiet) {
        std::lock_guard lock(m_printLock);
        std::fprintf(stdout, "%s (%s): %s\n", s.port.c_str(), s.node.c_str(), text.c_str());
        std::fflush(stdout);
    }
}

void Station::Record(Slot& s, int rowIndex, const std::string& result, const std::string& reason,
                     std::int64_t address, double seconds, const std::string& text) {
    const int line = rowIndex >= 0 ? m_rows[static_cast<std::size_t>(rowIndex)].line : 0;
    Json j;
    j["time"] = UtcNow();
    j["port"] = s.port;
    j["node"] = s.node;
    j["row"] = rowIndex >= 0 ? Json(line) : Json(nullptr);
    j["text"] = text;
    j["link"] = s.hid ? "hid" : "socket";
    j["result"] = result;
    j["seconds"] = static_cast<double>(static_cast<long>(seconds * 10)) / 10.0;
    j["reason"] = reason.empty() ? Json(nullptr) : Json(reason);
    j["address"] = address >= 0 ? Json(address) : Json(nullptr);
    if (m_report) {
        m_report->Append(j);
    }
    {
        std::lock_guard lock(m_lock);
        m_outcomes.push_back(Outcome{s.port, result, reason, line});
    }
    m_changed.notify_all();
}

bool Station::WriteDevice(Slot& s, const Identity& id, int rowIndex) {
    auto block = m_single ? std::make_unique<ExImageBlock>(*m_single) : nullptr;
    std::string text = m_singleText;
    const std::string rowName =
        rowIndex >= 0 ? "row " + std::to_string(m_rows[static_cast<std::size_t>(rowIndex)].line)
                      : "settings";
    if (!block) {
        auto config = std::make_unique<ExImageConfig>();
        CliError error;
        const SettingsOptions& settings = m_rows[static_cast<std::size_t>(rowIndex)].settings;
        if (!ConfigFromSettings(settings, *config, error) ||
            !(block = BuildExImageBlock(*config))) {
            Record(s, rowIndex, "failed", error.reason, -1, 0, text);
            SetLine(s, rowName + ": failed: " + error.reason, true);
            return false;
        }
        text = Latin1ToUtf8(DecodeOwnerText(*config));
    }
    const auto begin = Clock::now();
    const auto seconds = [&begin] {
        return std::chrono::duration<double>(Clock::now() - begin).count();
    };
    TransferWorker& worker = s.session->Worker();
    if (m_a.skipSame) {
        auto image = std::make_unique<ExImageBlock>();
        SetLine(s, rowName + " \"" + text + "\": reading", false);
        const DeviceRead read = ReadDeviceImage(worker, id, *image);
        if (read.ok && std::memcmp(image->bytes, block->bytes, EXIMAGE_SIZE) == 0) {
            Record(s, rowIndex, "same", "", -1, seconds(), text);
            SetLine(s, rowName + " \"" + text + "\": holds this ExImage already; left alone", true);
            return true;
        }
    }
    s.session->ResetJob();
    if (!worker.RequestWrite(*block)) {
        Record(s, rowIndex, "failed", "no memory for the job buffer", -1, 0, text);
        return false;
    }
    SetLine(s, rowName + " \"" + text + "\": writing", true);
    bool success = false;
    bool stopping = false;
    Clock::time_point stopAt;
    int lastTenth = 0;
    for (;;) {
        if (s.session->JobEnded(success)) {
            break;
        }
        const auto now = Clock::now();
        if (m_stop.load() && !stopping) {
            stopping = true;
            stopAt = now;
            worker.StopJob();  // at the next packet; the finish command still goes out
        }
        if (stopping && now - stopAt > STOP_LIMIT) {
            break;
        }
        if (!stopping && !s.session->JobStarted() && now - begin > JOB_START_LIMIT) {
            break;
        }
        const int percent = s.session->JobPercent();
        SetLine(s,
                rowName + " \"" + text + "\": " + std::to_string(percent) + "% " +
                    (percent < 50 ? "written" : "verified"),
                percent / 10 > lastTenth && percent < 100);
        lastTenth = std::max(lastTenth, percent / 10);
        std::this_thread::sleep_for(STEP);
    }
    if (success) {
        Record(s, rowIndex, "done", "", -1, seconds(), text);
        SetLine(s, rowName + " \"" + text + "\": done, written and verified", true);
        return true;
    }
    const std::int64_t address = worker.FailureAddress();
    std::string why;
    switch (worker.LastFailure()) {
        case JobFailure::Mismatch:
            why = "read-back mismatch";
            break;
        case JobFailure::Packet:
            why = "a packet was refused or not answered (link lost?)";
            break;
        case JobFailure::Busy:
            why = "the device's storage stayed busy";
            break;
        case JobFailure::NotReady:
            why = "the device's storage is not ready";
            break;
        case JobFailure::BootLoader:
            why = "the device did not leave its boot loader";
            break;
        case JobFailure::Stopped:
            why = "stopped";
            break;
        default:
            why = s.session->JobStarted() ? "the device refused the write"
                                          : "the write did not begin: the device went away";
            break;
    }
    const bool interrupted = stopping;
    Record(s, rowIndex, interrupted ? "interrupted" : "failed", interrupted ? "stopped" : why,
           address, seconds(), text);
    SetLine(s,
            rowName + " \"" + text + "\": " + (interrupted ? "interrupted" : "failed: " + why) +
                (address >= 0 ? " at address " + Hex(static_cast<std::uint64_t>(address), 6) : ""),
            true);
    return false;
}

void Station::SlotMain(Slot& s) {
    s.session->StartLinks();
    bool handled = false;  // the device present now was written (or refused)
    while (!m_stop.load()) {
        const bool present = s.session->DevicePresent();
        s.present.store(present);
        if (!present) {
            if (handled) {
                handled = false;
                s.handled.store(false);
                SetLine(s, "gone; the next device here gets the next row", true);
            }
            if (s.gone.load()) {
                return;
            }
            std::this_thread::sleep_for(STEP);
            continue;
        }
        if (handled) {
            std::this_thread::sleep_for(STEP);
            continue;
        }
        const Identity id = IdentityOf(s.session->Device());
        handled = true;
        if (id.type != TransferWorker::SERVED_DEVICE_TYPE) {
            SetLine(s, "not the hand-held that takes an ExImage; left alone", true);
            s.handled.store(true);
            continue;
        }
        int row = -1;
        if (!TakeRow(row)) {
            SetLine(s, "no list rows left; left alone", true);
            s.handled.store(true);
            m_changed.notify_all();
            continue;
        }
        if (!AcquireWriter()) {
            std::lock_guard lock(m_lock);
            if (row >= 0) {
                m_rowUsed[static_cast<std::size_t>(row)] = false;
            }
            break;
        }
        WriteDevice(s, id, row);
        ReleaseWriter();
        s.handled.store(true);
    }
}

void Station::AddSlot(const std::string& port, const std::string& node, bool hid,
                      std::uint16_t tcp) {
    auto slot = std::make_unique<Slot>();
    slot->port = port;
    slot->node = node;
    slot->hid = hid;
    LinkOptions o;
    o.hid = hid;
    o.socket = !hid;
    o.device = hid ? node : std::string();
    o.port = tcp;
    o.verbose = m_g.verbose;
    slot->session = std::make_unique<DeviceSession>(o, true, m_platform);
    slot->line = "waiting for the device";
    Slot& s = *slot;
    m_slots[node] = std::move(slot);
    s.thread = std::thread([this, &s] { SlotMain(s); });
}

void Station::Survey() {
    CDeviceHID probe(m_platform);
    const std::vector<HidInterfaceState> found = probe.Survey();
    for (const HidInterfaceState& i : found) {
        if (m_slots.count(i.path) == 0 && i.openable) {
            AddSlot(PortPathOf(i.path), i.path, true, 0);
        }
    }
    // A node that is gone ends its slot; a device plugged in there again later is new.
    for (auto it = m_slots.begin(); it != m_slots.end();) {
        Slot& s = *it->second;
        bool listed = !s.hid;
        for (const HidInterfaceState& i : found) {
            listed = listed || i.path == s.node;
        }
        if (!listed) {
            s.gone.store(true);
            s.thread.join();
            it = m_slots.erase(it);
        } else {
            ++it;
        }
    }
}

bool Station::Finished(Clock::duration elapsed) {
    std::lock_guard lock(m_lock);
    if (m_a.count > 0 && static_cast<int>(m_outcomes.size()) >= m_a.count) {
        return true;
    }
    if (m_a.once) {
        for (const auto& [node, slot] : m_slots) {
            if (slot->handled.load()) {
                continue;
            }
            // Being written, or a HID interface of the start still on its way to identify its
            // device; a bridge that did not answer within the first look is not waited for.
            if (slot->present.load() || (slot->hid && elapsed < ONCE_HID_LIMIT)) {
                return false;
            }
        }
        return true;
    }
    return false;
}

void Station::Redraw(bool final) {
    if (!m_terminal || m_g.quiet) {
        return;
    }
    std::lock_guard lock(m_printLock);
    std::string out;
    if (m_drawnLines > 0) {
        out += "\033[" + std::to_string(m_drawnLines) + "A";
    }
    std::size_t lines = 0;
    for (const auto& [node, slot] : m_slots) {
        std::lock_guard slotLock(slot->lineLock);
        out += "\r\033[K" + slot->port + " (" + slot->node + "): " + slot->line + "\n";
        ++lines;
    }
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    m_drawnLines = final ? 0 : lines;
}

int Station::Summary() {
    std::lock_guard lock(m_lock);
    int done = 0;
    int failed = 0;
    int interrupted = 0;
    for (const Outcome& o : m_outcomes) {
        done += o.result == "done" || o.result == "same";
        failed += o.result == "failed";
        interrupted += o.result == "interrupted";
    }
    std::size_t left = 0;
    for (const bool used : m_rowUsed) {
        left += used ? 0 : 1;
    }
    if (!m_g.quiet) {
        std::printf("station: %d done, %d failed, %d interrupted", done, failed, interrupted);
        if (!m_rows.empty()) {
            std::printf(", %zu of %zu list rows left", left, m_rows.size());
        }
        std::printf("\n");
        for (const Outcome& o : m_outcomes) {
            if (o.result == "failed" || o.result == "interrupted") {
                std::printf("  %s%s: %s: %s\n", o.port.c_str(),
                            o.row > 0 ? (" row " + std::to_string(o.row)).c_str() : "",
                            o.result.c_str(), o.reason.c_str());
            }
        }
    }
    if (Interrupted()) {
        return EXIT_INTERRUPTED;
    }
    return failed > 0 || interrupted > 0 ? EXIT_JOB_FAILED : EXIT_OK;
}

int Station::Run() {
    if (const int failed = Prepare(); failed != EXIT_OK) {
        return failed;
    }
#ifdef _WIN32
    m_terminal = false;
#else
    m_terminal = ::isatty(STDOUT_FILENO) != 0;
#endif
    const bool withHid = m_g.link != "socket";
    std::vector<int> ports = m_a.ports;
    if (ports.empty() && m_g.link == "socket") {
        ports.push_back(m_g.port);
    }
    for (const int p : ports) {
        const std::string name = "127.0.0.1:" + std::to_string(p);
        AddSlot("tcp:" + std::to_string(p), name, false, static_cast<std::uint16_t>(p));
    }
    if (withHid) {
        Survey();
    }
    const auto start = Clock::now();
    auto lastSurvey = start;
    auto lastDraw = start;
    while (!Interrupted()) {
        std::this_thread::sleep_for(STEP);
        const auto now = Clock::now();
        if (withHid && now - lastSurvey >= SURVEY_EVERY && !m_a.once) {
            Survey();
            lastSurvey = now;
        }
        if (now - lastDraw >= REDRAW_EVERY) {
            Redraw(false);
            lastDraw = now;
        }
        // --once looks at the devices present once they had time to answer.
        if ((!m_a.once || now - start >= ONCE_LOOK) && Finished(now - start)) {
            break;
        }
    }
    m_stop.store(true);
    m_changed.notify_all();
    for (auto& [node, slot] : m_slots) {
        slot->thread.join();
    }
    Redraw(true);
    const int code = Summary();
    m_slots.clear();
    return code;
}

}  // namespace kestro::cli
