#include "cli/Station.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/CliText.h"
#include "cli/ExitCodes.h"
#include "cli/Interrupt.h"
#include "cli/StationListSource.h"
#include "cli/StationReport.h"
#include "cli/StationTerminal.h"
#include "cli/StationView.h"
#include "link/DeviceHID.h"
#include "link/HidArrivals.h"

namespace kestro::cli {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto SURVEY_STEP = 20ms;
// The survey's pace where no event says what changed: the timed search, and nodes held elsewhere.
constexpr auto SURVEY_EVERY = 500ms;
constexpr auto VIEW_REDRAW_EVERY = 200ms;
// How soon a place that could get no row for now asks its source again.
constexpr auto WAIT_AGAIN = 1s;
constexpr auto ONCE_LOOK = 2s;  // --once: how long the bridges get to answer
// --once: how long a HID interface found at the start gets to be opened and identified.
constexpr auto ONCE_HID_LIMIT = 30s;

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

}  // namespace

Station::Station(const Globals& g, const StationArgs& a, IHidPlatform& platform,
                 std::unique_ptr<StationSource> source)
    : m_g(g), m_a(a), m_platform(platform), m_source(std::move(source)) {}

Station::~Station() {
    m_stop.store(true);
    m_changed.notify_all();
    m_slots.clear();
    m_leaving.clear();
}

int Station::Prepare() {
    CliError error;
    if (!m_source && !m_a.list.empty()) {
        auto list = std::make_unique<StationListSource>();
        if (!list->Open(m_a.list, m_a.resume ? m_a.report : std::string(), error)) {
            return Report(error);
        }
        m_source = std::move(list);
    } else if (!m_source) {
        int failed = EXIT_OK;
        m_single = BlockOfSettings(m_g, m_a.config, m_a.settings, failed);
        if (!m_single) {
            return failed;
        }
        auto config = std::make_unique<ExImageConfig>();
        ConfigFromExImageBlock(*m_single, *config);
        m_singleText = Latin1ToUtf8(DecodeOwnerText(*config));
    }
    if (!m_a.report.empty()) {
        m_report = std::make_unique<StationReport>();
        std::string why;
        if (!m_report->Open(m_a.report, why)) {
            PrintError(m_a.report, why);
            return EXIT_BAD_FILE;
        }
    }
    return EXIT_OK;
}

StationSlot::Host::Turn Station::TakeTurn(StationSlot& slot, int& row) {
    std::unique_lock lock(m_lock);
    for (;;) {
        if (m_stop.load() || slot.Gone()) {
            return Turn::Stop;
        }
        if (!m_reportFailure.empty()) {
            return Turn::ReportFailed;
        }
        // A write the count does not allow is never begun.
        if (m_a.count > 0 && m_turns >= m_a.count) {
            return Turn::CountReached;
        }
        if (m_source && m_source->NoneLeft()) {
            return Turn::NoRows;
        }
        if (m_a.parallel <= 0 || m_writers < m_a.parallel) {
            row = -1;
            ++m_writers;
            ++m_turns;
            if (!m_single) {
                // The source is asked without the lock: the queue asks its server.
                std::string why;
                lock.unlock();
                const StationSource::Take take = m_source->Next(slot.Port(), slot.Node(), row, why);
                lock.lock();
                if (take == StationSource::Take::Row) {
                    m_waitWhy.clear();
                    return Turn::Write;
                }
                --m_writers;
                --m_turns;
                m_changed.notify_all();
                if (take == StationSource::Take::NoRows) {
                    return Turn::NoRows;
                }
                if (why != m_waitWhy) {
                    m_waitWhy = why;
                    lock.unlock();
                    m_view->Event(slot.Label(), "waiting: " + why);
                    lock.lock();
                }
                m_changed.wait_for(lock, WAIT_AGAIN);
                continue;
            }
            return Turn::Write;
        }
        // Woken by the end of a write and by a stop; a vanished node is seen at the next step.
        m_changed.wait_for(lock, SURVEY_STEP);
    }
}

void Station::EndTurn() {
    {
        std::lock_guard lock(m_lock);
        --m_writers;
    }
    m_changed.notify_all();
}

bool Station::BlockOf(int row, ExImageBlock& block, std::string& text, std::string& why) {
    if (m_single) {
        block = *m_single;
        text = m_singleText;
        return true;
    }
    auto config = std::make_unique<ExImageConfig>();
    if (!m_source->ConfigOf(row, *config, why)) {
        return false;
    }
    text = Latin1ToUtf8(DecodeOwnerText(*config));
    const std::unique_ptr<ExImageBlock> built = BuildExImageBlock(*config);
    if (!built) {
        why = "the settings make no ExImage";
        return false;
    }
    block = *built;
    return true;
}

std::string Station::RowName(int row) const {
    return row >= 0 ? m_source->RowName(row) : "settings";
}

void Station::Event(StationSlot& slot, const std::string& text) {
    m_view->Event(slot.Label(), text);
}

void Station::Record(StationSlot& slot, int row, const std::string& result,
                     const std::string& reason, std::int64_t address, double seconds,
                     const std::string& text) {
    const bool listRow = row >= 0;
    const int line = listRow ? m_source->Line(row) : 0;
    Json j;
    j["time"] = UtcNow();
    j["port"] = slot.Port();
    j["node"] = slot.Node();
    j["row"] = listRow ? Json(line) : Json(nullptr);
    j["text"] = text;
    j["link"] = slot.Hid() ? "hid" : "socket";
    j["result"] = result;
    j["seconds"] = static_cast<double>(static_cast<long>(seconds * 10)) / 10.0;
    j["reason"] = reason.empty() ? Json(nullptr) : Json(reason);
    j["address"] = address >= 0 ? Json(address) : Json(nullptr);
    if (listRow) {
        j["fields"] = m_source->Fields(row);
        m_source->Finish(
            row, StationOutcome{slot.Port(), slot.Node(), result, reason, address, seconds});
    }
    std::string why;
    const bool written = !m_report || m_report->Append(j, why);
    bool firstFailure = false;
    {
        std::lock_guard lock(m_lock);
        m_outcomes.push_back(Outcome{slot.Port(), result, reason, line});
        m_rate.Finished(std::chrono::duration<double>(Clock::now() - m_start).count());
        if (!written && m_reportFailure.empty()) {
            m_reportFailure = why;
            firstFailure = true;
        }
    }
    if (result == "failed") {
        m_view->Failure();
    }
    if (firstFailure) {
        PrintError(m_report->Name(),
                   why + "; no more devices are taken, the writes under way end first");
    }
    m_changed.notify_all();
}

void Station::AddSlot(const std::string& port, const std::string& node, bool hid,
                      std::uint16_t tcp) {
    LinkOptions o;
    o.hid = hid;
    o.socket = !hid;
    o.device = hid ? node : std::string();
    o.port = tcp;
    o.verbose = m_g.verbose;
    StationSlot::Host& host = *this;
    auto slot = std::make_unique<StationSlot>(host, port, node, hid, o, m_platform);
    StationSlot& s = *slot;
    m_slots[node] = std::move(slot);
    s.Start();
}

void Station::Survey() {
    // The nodes this station holds are not opened again (the open would fail on the station's
    // own lock and look through every process for the holder); the holder of a node that
    // another program holds is looked for once while it stays.
    std::set<std::string> held;
    for (const auto& [node, slot] : m_slots) {
        if (slot->Hid()) {
            held.insert(node);
        }
    }
    CDeviceHID probe(m_platform);
    const std::vector<HidInterfaceState> found = probe.Survey(held, m_blocked);
    std::set<std::string> listed;
    for (const HidInterfaceState& i : found) {
        listed.insert(i.path);
        if (m_slots.count(i.path) != 0) {
            continue;
        }
        if (i.openable) {
            m_blocked.erase(i.path);
            AddSlot(PortPathOf(i.path), i.path, true, 0);
        } else {
            m_blocked.insert(i.path);
        }
    }
    for (auto it = m_blocked.begin(); it != m_blocked.end();) {
        it = listed.count(*it) == 0 ? m_blocked.erase(it) : std::next(it);
    }
    // A node that is gone ends its place, off this loop; a device plugged in there again
    // later is new.
    for (auto it = m_slots.begin(); it != m_slots.end();) {
        StationSlot& s = *it->second;
        if (s.Hid() && listed.count(s.Node()) == 0) {
            s.Leave();
            m_leaving.push_back(std::move(it->second));
            it = m_slots.erase(it);
        } else {
            ++it;
        }
    }
    m_changed.notify_all();
}

bool Station::SurveyDue(const IHidArrivals& arrivals, bool changed,
                        Clock::duration sinceLast) const {
    if (!arrivals.IsMonitor()) {
        // The timed search says "changed" after every pause: the survey keeps its own pace.
        return sinceLast >= SURVEY_EVERY;
    }
    // A node another program holds gives no event when it is let go: it is looked at again
    // at the survey's pace while it stays held.
    return changed || (!m_blocked.empty() && sinceLast >= SURVEY_EVERY);
}

void Station::JoinEndedSlots() {
    for (auto it = m_leaving.begin(); it != m_leaving.end();) {
        if ((*it)->Ended()) {
            (*it)->Join();
            it = m_leaving.erase(it);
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
    // A report that cannot be written: the writes under way end, and then the station.
    if (!m_reportFailure.empty()) {
        return m_writers == 0;
    }
    // --until-done: the queue has no row left to do, here or at another desk.
    if (m_a.untilDone && m_writers == 0 && m_source && m_source->Drained()) {
        return true;
    }
    if (m_a.once) {
        for (const auto& [node, slot] : m_slots) {
            if (slot->Handled()) {
                continue;
            }
            // Being written, or a HID interface of the start still on its way to identify its
            // device; a bridge that did not answer within the first look is not waited for.
            if (slot->Present() || (slot->Hid() && elapsed < ONCE_HID_LIMIT)) {
                return false;
            }
        }
        return true;
    }
    return false;
}

std::string Station::SourceName() const {
    if (m_source) {
        return m_source->Name();
    }
    if (!m_a.config.empty()) {
        return std::filesystem::path(m_a.config).filename().string();
    }
    return "settings";
}

void Station::Redraw(bool final) {
    if (!m_view->Terminal()) {
        return;
    }
    StationHead head;
    head.source = SourceName();
    {
        std::lock_guard lock(m_lock);
        for (const Outcome& o : m_outcomes) {
            head.done += o.result == "done" || o.result == "same";
            head.failed += o.result == "failed";
        }
        if (m_source) {
            head.left = m_source->RowsLeft(m_writers);
        }
        head.waiting = m_waitWhy;
        if (m_a.count > 0) {
            // --count ends the run sooner than the rows would.
            const long counted =
                std::max(0L, static_cast<long>(m_a.count) - static_cast<long>(m_outcomes.size()));
            head.left = head.left < 0 ? counted : std::min(head.left, counted);
        }
        head.perMinute =
            m_rate.PerMinute(std::chrono::duration<double>(Clock::now() - m_start).count());
    }
    std::vector<DeviceView> devices;
    for (const auto& [node, slot] : m_slots) {
        devices.push_back(slot->View());
    }
    m_view->Redraw(head, devices, final);
}

int Station::Summary() {
    // What each device stopped by Ctrl+C holds now, by its port.
    std::map<std::string, std::string> held;
    for (const auto& [node, slot] : m_slots) {
        const DeviceView view = slot->View();
        if (view.phase == DevicePhase::Stopped) {
            held[view.port] = view.note;
        }
    }
    std::lock_guard lock(m_lock);
    int done = 0;
    int failed = 0;
    int interrupted = 0;
    for (const Outcome& o : m_outcomes) {
        done += o.result == "done" || o.result == "same";
        failed += o.result == "failed";
        interrupted += o.result == "interrupted";
    }
    if (!m_g.quiet) {
        std::printf("station: %d done, %d failed, %d interrupted", done, failed, interrupted);
        if (m_source) {
            std::printf("%s", m_source->Left().c_str());
        }
        std::printf("\n");
        for (const Outcome& o : m_outcomes) {
            if (o.result == "failed" || o.result == "interrupted") {
                const auto holds = held.find(o.port);
                std::printf("  %s%s: %s: %s%s\n", o.port.c_str(),
                            o.row > 0 ? (" row " + std::to_string(o.row)).c_str() : "",
                            o.result.c_str(), o.reason.c_str(),
                            o.result == "interrupted" && holds != held.end()
                                ? ("; it holds " + holds->second).c_str()
                                : "");
            }
        }
        std::fflush(stdout);
    }
    if (Interrupted()) {
        return EXIT_INTERRUPTED;
    }
    if (!m_reportFailure.empty()) {
        return EXIT_BAD_FILE;  // said when it failed
    }
    return failed > 0 || interrupted > 0 ? EXIT_JOB_FAILED : EXIT_OK;
}

int Station::Run() {
    if (const int failed = Prepare(); failed != EXIT_OK) {
        return failed;
    }
    m_start = Clock::now();
    m_view = std::make_unique<StationView>(m_g.quiet ? nullptr : OpenTerminal(stdout), m_g.quiet,
                                           m_a.bell);
    const bool withHid = m_g.link != "socket";
    std::vector<int> ports = m_a.ports;
    if (ports.empty() && m_g.link == "socket") {
        ports.push_back(m_g.port);
    }
    for (const int p : ports) {
        const std::string name = "127.0.0.1:" + std::to_string(p);
        if (m_slots.count(name) == 0) {
            AddSlot("tcp:" + std::to_string(p), name, false, static_cast<std::uint16_t>(p));
        }
    }
    // The system's arrival events, opened before the first survey so that nothing arriving
    // between the two is missed; --once looks only at what is there at the start.
    std::unique_ptr<IHidArrivals> arrivals;
    if (withHid && !m_a.once) {
        arrivals = m_platform.OpenArrivals();
    }
    if (withHid) {
        Survey();
    }
    const auto start = Clock::now();
    auto lastSurvey = start;
    auto lastDraw = start;
    while (!Interrupted() && !m_stopAsked.load()) {
        bool changed = false;
        if (arrivals) {
            changed = arrivals->WaitForChange(static_cast<int>(SURVEY_STEP.count())) ==
                      IHidArrivals::Wait::Changed;
        } else {
            std::this_thread::sleep_for(SURVEY_STEP);
        }
        const auto now = Clock::now();
        if (arrivals && SurveyDue(*arrivals, changed, now - lastSurvey)) {
            Survey();
            lastSurvey = now;
        }
        JoinEndedSlots();
        if (now - lastDraw >= VIEW_REDRAW_EVERY) {
            Redraw(false);
            lastDraw = now;
        }
        // --once looks at the devices present once they had time to answer.
        if ((!m_a.once || now - start >= ONCE_LOOK) && Finished(now - start)) {
            break;
        }
    }
    // The stop reaches every place at once: each ends its wait or stops its write.
    m_stop.store(true);
    m_changed.notify_all();
    for (auto& [node, slot] : m_slots) {
        slot->Join();
    }
    for (auto& slot : m_leaving) {
        slot->Join();
    }
    if (m_source) {
        m_source->Close();
    }
    Redraw(true);
    const int code = Summary();
    m_slots.clear();
    m_leaving.clear();
    return code;
}

}  // namespace kestro::cli
