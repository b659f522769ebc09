#pragma once
// A station: many devices at one desk. Every device of this kind that can be opened (and every
// bridge named with --port) gets a controller and a worker of its own; a device that arrives
// takes the next row of the list (or the one set of settings), is written and verified, and is
// then left alone until it goes away. A report line per finished device is appended and
// flushed at once, so a crash loses nothing already done, and --resume skips what it shows
// done.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/CliCommandLine.h"
#include "cli/CommandSupport.h"
#include "cli/StationList.h"
#include "link/HidPlatform.h"

namespace kestro::cli {

class ReportFile;

struct Outcome {
    std::string port;
    std::string result;  // done, failed, interrupted, same
    std::string reason;
    int row = 0;  // the list line, 0 for the one set of settings
};

class Station {
public:
    // Devices are searched on `platform` (the system's HID interfaces, or a simulated set).
    Station(const Globals& g, const StationArgs& a, IHidPlatform& platform = SystemHidPlatform());
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Runs the station to its end and returns the exit code (as for write).
    int Run();

private:
    struct Slot {
        std::string port;  // what an operator can point at
        std::string node;
        bool hid = false;
        std::unique_ptr<DeviceSession> session;
        std::thread thread;
        std::atomic<bool> gone{false};     // the HID node vanished: the slot ends
        std::atomic<bool> present{false};  // as last seen by its thread
        std::atomic<bool> handled{false};  // the device now present was dealt with
        std::mutex lineLock;
        std::string line;
    };

    int Prepare();  // EXIT_OK, or the exit code of the error it printed
    void AddSlot(const std::string& port, const std::string& node, bool hid, std::uint16_t tcp);
    void Survey();
    void SlotMain(Slot& s);
    bool WriteDevice(Slot& s, const Identity& id, int rowIndex);
    bool TakeRow(int& index);
    bool AcquireWriter();
    void ReleaseWriter();
    void SetLine(Slot& s, const std::string& text, bool event);
    void Record(Slot& s, int rowIndex, const std::string& result, const std::string& reason,
                std::int64_t address, double seconds, const std::string& text);
    void Redraw(bool final);
    bool Finished(std::chrono::steady_clock::duration elapsed);
    int Summary();

    const Globals& m_g;
    const StationArgs& m_a;
    IHidPlatform& m_platform;
    bool m_terminal = false;
    std::vector<StationRow> m_rows;
    std::vector<bool> m_rowUsed;
    std::unique_ptr<ExImageBlock> m_single;
    std::string m_singleText;
    std::unique_ptr<ReportFile> m_report;

    std::mutex m_lock;  // rows, outcomes, writers
    std::condition_variable m_changed;
    std::atomic<bool> m_stop{false};
    int m_writers = 0;
    std::vector<Outcome> m_outcomes;
    bool m_noRowsLeft = false;

    std::map<std::string, std::unique_ptr<Slot>> m_slots;  // by node
    std::mutex m_printLock;
    std::size_t m_drawnLines = 0;
};

}  // namespace kestro::cli
