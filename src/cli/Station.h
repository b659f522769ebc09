#pragma once
// A station: many devices at one desk. Every device of this kind that can be opened (and every
// bridge named with --port) gets a place of its own (StationSlot); a device that arrives takes
// the next row of the list (or the one set of settings), is written and verified, and is then
// left alone until it goes away. A report line per finished device is appended and flushed at
// once (StationReport), so a crash loses nothing already done, and --resume skips what it
// shows done. The station's own loop sleeps on the system's HID arrival events, looks for
// arriving and vanished hidraw nodes when they come, and redraws the view (StationView); it
// never waits for a place.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cli/CliCommandLine.h"
#include "cli/CommandSupport.h"
#include "cli/StationList.h"
#include "cli/StationScreen.h"
#include "cli/StationSlot.h"
#include "cli/StationSource.h"
#include "link/HidArrivals.h"
#include "link/HidPlatform.h"

namespace kestro::cli {

class StationReport;
class StationView;

class Station : private StationSlot::Host {
public:
    // Devices are searched on `platform` (the system's HID interfaces, or a simulated set).
    // The rows come from `source` (the queue); without one, from the list --list names.
    Station(const Globals& g, const StationArgs& a, IHidPlatform& platform = SystemHidPlatform(),
            std::unique_ptr<StationSource> source = nullptr);
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Runs the station to its end and returns the exit code (as for write).
    int Run();
    // Ends the run as Ctrl+C does, from any thread (for a program that runs a station itself).
    void RequestStop() { m_stopAsked.store(true); }

private:
    struct Outcome {
        std::string port;
        std::string result;  // done, failed, interrupted, same
        std::string reason;
        int row = 0;  // the list line, 0 for the one set of settings
    };

    int Prepare();  // EXIT_OK, or the exit code of the error it printed
    void AddSlot(const std::string& port, const std::string& node, bool hid, std::uint16_t tcp);
    void Survey();
    bool SurveyDue(const IHidArrivals& arrivals, bool changed,
                   std::chrono::steady_clock::duration sinceLast) const;
    void JoinEndedSlots();
    void Redraw(bool final);
    // The head line's name of the rows' source.
    std::string SourceName() const;
    bool Finished(std::chrono::steady_clock::duration elapsed);
    int Summary();

    // StationSlot::Host
    Turn TakeTurn(StationSlot& slot, int& row) override;
    void EndTurn() override;
    bool BlockOf(int row, ExImageBlock& block, std::string& text, std::string& why) override;
    std::string RowName(int row) const override;
    void Record(StationSlot& slot, int row, const std::string& result, const std::string& reason,
                std::int64_t address, double seconds, const std::string& text) override;
    void Event(StationSlot& slot, const std::string& text) override;
    bool Stopping() const override { return m_stop.load(); }
    bool SkipSame() const override { return m_a.skipSame; }

    const Globals& m_g;
    const StationArgs& m_a;
    IHidPlatform& m_platform;
    std::unique_ptr<StationSource> m_source;  // null for the one set of settings
    std::unique_ptr<ExImageBlock> m_single;
    std::string m_singleText;
    std::unique_ptr<StationReport> m_report;
    std::unique_ptr<StationView> m_view;

    std::mutex m_lock;  // the fields below up to m_reportFailure
    std::condition_variable m_changed;
    std::string m_waitWhy;  // why no row can be had now, as last shown
    int m_writers = 0;      // writes running (a place among --parallel)
    int m_turns = 0;        // writes begun (a place within --count)
    std::vector<Outcome> m_outcomes;
    std::string m_reportFailure;  // why the report cannot be written, once it failed
    StationRate m_rate;           // of the ends, in seconds since the start
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_stopAsked{false};
    std::map<std::string, std::unique_ptr<StationSlot>> m_slots;  // by node
    std::vector<std::unique_ptr<StationSlot>> m_leaving;          // vanished, not ended yet
    std::set<std::string> m_blocked;  // nodes of others, their holder looked for once
};

}  // namespace kestro::cli
