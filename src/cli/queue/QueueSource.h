#pragma once
// The rows of station --queue: each device that arrives claims the next pending row of the
// shared queue, with a lease that a thread of this desk renews while the write runs. Every
// outcome goes first into the desk's journal (a file, synced) and then to the server; while the
// server cannot be reached the journal keeps it, no new row is claimed, and the journal is
// stored as soon as the server answers again (also by the next run of the desk, at its start).

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/StationSource.h"
#include "cli/queue/PgConnection.h"
#include "cli/queue/QueueStore.h"

namespace kestro::cli::queue {

class QueueSource : public StationSource {
public:
    QueueSource(std::string address, std::string desk, double leaseS, std::string journal,
                bool quiet);
    ~QueueSource() override;

    // Connects, checks the schema, reads the journal back and stores what it holds. False with
    // the error.
    bool Open(QueueError& error);

    Take Next(const std::string& port, const std::string& node, int& row,
              std::string& why) override;
    bool ConfigOf(int row, ExImageConfig& config, std::string& why) override;
    std::string RowName(int row) const override;
    int Line(int row) const override;
    Json Fields(int row) const override;
    void Finish(int row, const StationOutcome& outcome) override;
    std::string Left() override;
    std::string Name() const override { return "queue " + m_where; }
    long RowsLeft(int writingHere) override;
    bool Drained() override;
    void Close() override;

private:
    struct Held {
        ClaimedRow row;
        std::unique_ptr<ExImageConfig> config;
    };

    bool Reachable(std::string& why);  // with m_dbLock held
    // With m_dbLock held: m_openRows at most OPEN_ROWS_AGE old; false when it cannot be asked.
    bool RefreshOpenRows();
    bool FlushJournal(std::string& why);  // with m_dbLock held; true when it is empty
    bool AppendJournal(const AttemptResult& r, std::string& why);
    bool ReadJournal(std::string& why);
    bool LogoOf(std::int64_t id, std::vector<std::uint8_t>& bytes, std::string& why);
    void RenewMain();

    const std::string m_address;
    const std::string m_where;  // the address without its password, for messages
    const std::string m_desk;
    const double m_leaseS;
    const std::string m_journalPath;
    const bool m_quiet;

    std::mutex m_dbLock;  // the connection, the journal and the logos
    PgConnection m_db;
    std::vector<AttemptResult> m_journal;  // outcomes not stored yet
    std::map<std::int64_t, std::vector<std::uint8_t>> m_logos;
    std::string m_lastFailure;
    std::int64_t m_openRows = -1;          // pending and claimed rows, as last asked
    std::atomic<long> m_openRowsSeen{-1};  // the same, for the view, which never waits
    std::chrono::steady_clock::time_point m_openAsked;

    mutable std::mutex m_lock;        // the rows below
    std::deque<Held> m_rows;          // by the index the station knows them by
    std::set<std::int64_t> m_leased;  // attempts whose write runs

    std::mutex m_stopLock;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_renew;
};

// The journal's default place: $XDG_STATE_HOME/kestro (or ~/.local/state/kestro), one file
// per desk.
std::string DefaultJournal(const std::string& desk);
std::string HostName();

}  // namespace kestro::cli::queue
