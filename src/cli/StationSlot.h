#pragma once
// One place of a station: a hidraw node or a bridge, with a controller, a transfer worker and
// a thread of its own. A device that arrives there is identified and, when its turn comes
// (a place among the --parallel writes, a row of the list, room in --count), written and
// verified, then left alone until it goes away. A write that did not begin is withdrawn before
// the place gives its row up, so that it never runs on whatever device comes next.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cli/CommandSupport.h"
#include "cli/DeviceSession.h"
#include "cli/StationScreen.h"
#include "link/HidPlatform.h"

namespace kestro::cli {

class StationSlot {
public:
    // What the places share: the rows, the writes at once, the report and the view.
    class Host {
    public:
        enum class Turn { Write, NoRows, CountReached, ReportFailed, Stop };
        // Waits until `slot` may write; `row` is then the list row's index (-1 for the one
        // set of settings). Returns at once (Stop) at a stop or when the slot's node is gone.
        virtual Turn TakeTurn(StationSlot& slot, int& row) = 0;
        // The write of the turn has ended, its outcome recorded.
        virtual void EndTurn() = 0;
        // The ExImage of `row` and its owner text. False with the reason.
        virtual bool BlockOf(int row, ExImageBlock& block, std::string& text, std::string& why) = 0;
        virtual std::string RowName(int row) const = 0;
        virtual void Record(StationSlot& slot, int row, const std::string& result,
                            const std::string& reason, std::int64_t address, double seconds,
                            const std::string& text) = 0;
        // An event worth a line of its own when the output is no terminal.
        virtual void Event(StationSlot& slot, const std::string& text) = 0;
        virtual bool Stopping() const = 0;
        virtual bool SkipSame() const = 0;

    protected:
        ~Host() = default;
    };

    StationSlot(Host& host, std::string port, std::string node, bool hid,
                const LinkOptions& options, IHidPlatform& platform);
    ~StationSlot();  // ends the thread (the host stops first, or Leave was called)
    StationSlot(const StationSlot&) = delete;
    StationSlot& operator=(const StationSlot&) = delete;

    void Start();
    // The node vanished: the place ends as soon as it can (a write that has not begun is
    // withdrawn; one that runs fails with its link). Returns at once.
    void Leave();
    bool Gone() const { return m_gone.load(); }
    // The thread has returned: Join() will not wait.
    bool Ended() const { return m_ended.load(); }
    void Join();

    const std::string& Port() const { return m_port; }
    const std::string& Node() const { return m_node; }
    std::string Label() const { return m_port + " (" + m_node + ")"; }
    bool Hid() const { return m_hid; }
    // A device is there (as last seen by the thread), and it was dealt with.
    bool Present() const { return m_present.load(); }
    bool Handled() const { return m_handled.load(); }
    std::string Line();
    // What the terminal view shows of this place now.
    DeviceView View();

private:
    void Main();
    bool Write(const Identity& id, int row);
    void SetLine(const std::string& text, bool event);
    // The view's state: `phase` with `note`; a write's row and text stay until the next.
    void SetPhase(DevicePhase phase, const std::string& note = "", int percent = 0);
    bool Ending() const { return m_gone.load() || m_host.Stopping(); }

    Host& m_host;
    const std::string m_port;  // what an operator can point at
    const std::string m_node;
    const bool m_hid;
    std::unique_ptr<DeviceSession> m_session;
    std::thread m_thread;
    std::atomic<bool> m_gone{false};
    std::atomic<bool> m_ended{false};
    std::atomic<bool> m_present{false};
    std::atomic<bool> m_handled{false};
    std::mutex m_lineLock;  // the line and the view
    std::string m_line = "waiting for the device";
    DeviceView m_view;
    std::chrono::steady_clock::time_point m_writeBegin;
    bool m_writing = false;  // the seconds run
};

}  // namespace kestro::cli
