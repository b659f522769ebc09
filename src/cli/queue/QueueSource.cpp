/*
 * Feeds a station with rows claimed from a PostgreSQL queue and stores each row's result, keeping
 * a local append-only journal so results survive a lost server or a crash. Open connects, stores
 * whatever an earlier run left in the journal, then starts a thread that renews leases. Next
 * stores pending journal entries before claiming a row, builds the row's ExImageConfig from its
 * text, font and stored logos, and marks the attempt as leased. Finish appends the result to the
 * journal on disk before trying the server. m_dbLock serialises the connection, the journal vector
 * and the row counts; m_lock guards m_rows and m_leased; m_stopLock with m_wake carries the stop
 * flag to the thread.
 */
#include "cli/queue/QueueSource.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "cli/ExitCodes.h"
#include "cli/queue/QueueOpen.h"

namespace kestro::cli::queue {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// While results wait in the journal, the server is tried this often.
constexpr auto JOURNAL_RETRY = 1s;
// How old the count of rows left may be when a run that ends with the queue asks for it.
constexpr auto OPEN_ROWS_AGE = 1s;

std::string SystemText(int error) {
    return std::system_category().message(error);
}

// Writes `text` to the end of `path` and syncs it to the disk.
bool AppendSynced(const std::string& path, const std::string& text, std::string& why) {
    // O_APPEND puts every record at the end. A journal created here is readable and writable by
    // its owner only.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = path + ": cannot be opened: " + SystemText(errno);
        return false;
    }
    std::size_t done = 0;
    // Short writes continue from where they stopped and EINTR is retried; a zero-byte write counts
    // as a failure, so the loop cannot spin.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            why = path + ": cannot be written: " + SystemText(errno);
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // errno is saved before close, which may change it.
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!synced) {
        why = path + ": cannot be synced: " + SystemText(error);
    }
    return synced;
}

}  // namespace

std::string HostName() {
    char name[256] = {};
    // The last byte is left zero so a truncated name is still terminated; a failure or empty name
    // gives "desk".
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "desk";
    }
    return name;
}

// XDG_STATE_HOME is used only when absolute, then HOME, then the current folder. Desk characters
// other than letters, digits, '-' and '.' become '_': "bay 3/a" gives queue-journal-bay_3_a.jsonl.
std::string DefaultJournal(const std::string& desk) {
    std::filesystem::path folder;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') {
        folder = std::filesystem::path(state) / "kestro";
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        folder = std::filesystem::path(home) / ".local" / "state" / "kestro";
    } else {
        folder = ".";
    }
    std::string name;
    for (const char c : desk) {
        name += std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' ? c : '_';
    }
    return (folder / ("queue-journal-" + name + ".jsonl")).string();
}

QueueSource::QueueSource(std::string address, std::string desk, double leaseS, std::string journal,
                         bool quiet)
    : m_address(std::move(address)),
      m_where(DescribeAddress(m_address)),
      m_desk(std::move(desk)),
      m_leaseS(leaseS),
      m_journalPath(std::move(journal)),
      m_quiet(quiet) {}

QueueSource::~QueueSource() {
    Close();
}

bool QueueSource::Open(QueueError& error) {
    if (!OpenQueue(m_db, m_address, false, error)) {
        return false;
    }
    std::error_code ec;
    // An error making the folder is ignored here; an unusable folder shows up when the journal is
    // first appended to.
    std::filesystem::create_directories(std::filesystem::path(m_journalPath).parent_path(), ec);
    std::string why;
    if (!ReadJournal(why)) {
        error = QueueError{EXIT_BAD_FILE, why};
        return false;
    }
    {
        std::lock_guard lock(m_dbLock);
        // Counted before the flush, which empties m_journal on success, so the message reports how
        // many old results were stored.
        const std::size_t kept = m_journal.size();
        if (!FlushJournal(why)) {
            error = QueueError{EXIT_DB_UNREACHABLE, m_where + ": " + why};
            return false;
        }
        if (kept > 0 && !m_quiet) {
            std::printf("queue: %zu result%s of an earlier run stored from the journal %s\n", kept,
                        kept == 1 ? "" : "s", m_journalPath.c_str());
            std::fflush(stdout);
        }
    }
    // The renewal thread starts only once the journal is empty, so it never competes with this
    // first flush.
    m_renew = std::thread([this] { RenewMain(); });
    return true;
}

bool QueueSource::ReadJournal(std::string& why) {
    std::ifstream in(m_journalPath);
    // A missing journal is the normal first run; one that exists but cannot be opened stops the
    // station with EXIT_BAD_FILE.
    if (!in) {
        std::error_code ec;
        if (std::filesystem::exists(m_journalPath, ec)) {
            why = m_journalPath + ": the journal cannot be read";
            return false;
        }
        return true;  // none yet
    }
    for (std::string line; std::getline(in, line);) {
        // A line torn by a crash was never stored as a whole; the write it tells of is
        // abandoned and its lease runs out as a dead desk's does.
        const Json j = Json::parse(line, nullptr, false);
        // A line is kept only with an integer attempt and a string result; missing reason, address
        // and seconds default to "", -1 and 0.
        if (j.is_discarded() || !j.is_object() || !j.contains("attempt") ||
            !j["attempt"].is_number_integer() || !j.contains("result") ||
            !j["result"].is_string()) {
            continue;
        }
        AttemptResult r;
        r.attemptId = j["attempt"].get<std::int64_t>();
        r.result = j["result"].get<std::string>();
        r.reason = j.value("reason", "");
        r.address = j.value("address", static_cast<std::int64_t>(-1));
        r.seconds = j.value("seconds", 0.0);
        m_journal.push_back(r);
    }
    return true;
}

bool QueueSource::AppendJournal(const AttemptResult& r, std::string& why) {
    Json j;
    j["attempt"] = r.attemptId;
    j["result"] = r.result;
    j["reason"] = r.reason;
    j["address"] = r.address;
    j["seconds"] = r.seconds;
    return AppendSynced(m_journalPath, j.dump() + "\n", why);
}

// Connects again only when no live connection exists; the kind of failure is dropped and only the
// reason text is passed on.
bool QueueSource::Reachable(std::string& why) {
    if (m_db.Connected()) {
        return true;
    }
    ConnectFailure failure = ConnectFailure::None;
    if (!m_db.Connect(m_address, failure, why)) {
        why = "the queue's server cannot be reached (" + m_where + "): " + why;
        return false;
    }
    return true;
}

bool QueueSource::FlushJournal(std::string& why) {
    if (m_journal.empty()) {
        return true;
    }
    if (!Reachable(why)) {
        return false;
    }
    // Each entry is erased only after it is stored, so a failure part-way keeps just the unstored
    // ones, in their order.
    while (!m_journal.empty()) {
        if (!StoreResult(m_db, m_journal.front(), why)) {
            why = "the queue's server cannot store results (" + m_where + "): " + why;
            return false;
        }
        m_journal.erase(m_journal.begin());
    }
    // Everything in it is stored: the journal starts again empty.
    const int fd = ::open(m_journalPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return true;
}

// Logos are cached by id for the source's lifetime, so rows sharing a logo read it from the server
// once.
bool QueueSource::LogoOf(std::int64_t id, std::vector<std::uint8_t>& bytes, std::string& why) {
    const auto known = m_logos.find(id);
    if (known != m_logos.end()) {
        bytes = known->second;
        return true;
    }
    if (!LogoBytes(m_db, id, bytes, why)) {
        return false;
    }
    m_logos[id] = bytes;
    return true;
}

StationSource::Take QueueSource::Next(const std::string& port, const std::string& node, int& row,
                                      std::string& why) {
    std::lock_guard lock(m_dbLock);
    // Results not stored yet come first: no new row is claimed before they are.
    if (!FlushJournal(why)) {
        why += "; " + std::to_string(m_journal.size()) +
               " result(s) kept in the journal, no new row is claimed until it is stored";
        return Take::Wait;
    }
    if (!Reachable(why)) {
        why += "; no new row is claimed meanwhile";
        return Take::Wait;
    }
    Held held;
    switch (ClaimRow(m_db, m_desk, port, node, m_leaseS, held.row, why)) {
        case ClaimResult::Failed:
            why = "the queue's server cannot be asked for a row (" + m_where + "): " + why;
            return Take::Wait;
        case ClaimResult::Empty: {
            // No pending row: with no claimed rows either the queue is finished. Otherwise the
            // station waits, since a claimed row whose lease runs out becomes claimable again.
            PgResult r = m_db.Exec("SELECT count(*) FROM kestro_row WHERE state = 'claimed'");
            if (!r.Ok()) {
                why = "the queue's server cannot be asked for a row (" + m_where + ")";
                return Take::Wait;
            }
            if (r.Int(0, 0) == 0) {
                return Take::NoRows;
            }
            why = "no row pending; " + std::to_string(r.Int(0, 0)) +
                  " being written at desks (a row whose desk stops renewing it comes back)";
            return Take::Wait;
        }
        case ClaimResult::Claimed:
            break;
    }
    RefreshOpenRows();  // for the view's count of the rows left
    // The row's settings, checked as a list row is: the text and font, then the logos as stored.
    SettingsOptions settings;
    if (held.row.hasText) {
        settings.text = held.row.text;
    }
    if (!held.row.font.empty()) {
        settings.font = held.row.font;
    }
    held.config = std::make_unique<ExImageConfig>();
    CliError error;
    std::string failure;
    if (!ConfigFromSettings(settings, *held.config, error)) {
        failure = error.reason;
    }
    // Both logos are handled alike; id 0 means none. Once a failure is set, the later logo is not
    // read.
    const struct {
        std::int64_t id;
        std::uint8_t* area;
        std::size_t size;
    } logos[] = {{held.row.bigLogo, held.config->BigLogo().data(), BIG_LOGO_SIZE},
                 {held.row.smallLogo, held.config->SmallLogo().data(), SMALL_LOGO_SIZE}};
    for (const auto& logo : logos) {
        std::vector<std::uint8_t> bytes;
        if (failure.empty() && logo.id != 0) {
            if (!LogoOf(logo.id, bytes, failure)) {
                failure = "its logo cannot be read from the queue: " + failure;
            } else if (bytes.size() != logo.size) {
                // The size must equal the logo area exactly, BIG_LOGO_SIZE or SMALL_LOGO_SIZE,
                // before it is copied in.
                failure = "its logo in the queue has " + std::to_string(bytes.size()) + " bytes";
            } else {
                std::memcpy(logo.area, bytes.data(), bytes.size());
            }
        }
    }
    if (!failure.empty()) {
        // Nothing was written: the attempt ends as failed at once, and the row counts it.
        StoreResult(m_db, AttemptResult{held.row.attemptId, "failed", failure, -1, 0}, why);
        why = "row " + std::to_string(held.row.line) + " of " + held.row.batch + ": " + failure;
        return Take::Wait;
    }
    // m_lock is taken while m_dbLock is held, the same order Finish uses, and RenewMain never
    // holds m_lock while waiting for m_dbLock.
    std::lock_guard rows(m_lock);
    m_leased.insert(held.row.attemptId);
    m_rows.push_back(std::move(held));
    // Rows are only appended, never removed, so the index handed out stays valid for ConfigOf,
    // RowName, Line, Fields and Finish.
    row = static_cast<int>(m_rows.size() - 1);
    return Take::Row;
}

bool QueueSource::ConfigOf(int row, ExImageConfig& config, std::string&) {
    std::lock_guard lock(m_lock);
    config = *m_rows[static_cast<std::size_t>(row)].config;
    return true;
}

std::string QueueSource::RowName(int row) const {
    std::lock_guard lock(m_lock);
    const ClaimedRow& r = m_rows[static_cast<std::size_t>(row)].row;
    // The attempt number is shown only from the second attempt on: "row 4 of B (attempt 2)".
    return "row " + std::to_string(r.line) + " of " + r.batch +
           (r.attempt > 1 ? " (attempt " + std::to_string(r.attempt) + ")" : "");
}

int QueueSource::Line(int row) const {
    std::lock_guard lock(m_lock);
    return m_rows[static_cast<std::size_t>(row)].row.line;
}

Json QueueSource::Fields(int row) const {
    std::lock_guard lock(m_lock);
    // An unparseable fields text reads as an empty object rather than an error.
    const Json j = Json::parse(m_rows[static_cast<std::size_t>(row)].row.fields, nullptr, false);
    return j.is_discarded() ? Json::object() : j;
}

void QueueSource::Finish(int row, const StationOutcome& outcome) {
    AttemptResult r;
    {
        // The attempt id is read under m_lock, which is released before m_dbLock is taken, keeping
        // the lock order.
        std::lock_guard lock(m_lock);
        r.attemptId = m_rows[static_cast<std::size_t>(row)].row.attemptId;
    }
    // A device that held its row already counts as done.
    r.result = outcome.result == "same" ? "done" : outcome.result;
    r.reason = outcome.result == "same" ? "held this row's ExImage already" : outcome.reason;
    r.address = outcome.address;
    r.seconds = outcome.seconds;
    std::lock_guard lock(m_dbLock);
    std::string why;
    // On the disk first: a desk that dies now loses nothing that its next start cannot store.
    if (!AppendJournal(r, why)) {
        std::fprintf(stderr, "kestro-cli: %s\n", why.c_str());
    }
    m_journal.push_back(r);
    {
        std::lock_guard rows(m_lock);
        // Removed from the leased set so the renewal thread stops extending this attempt's lease.
        m_leased.erase(r.attemptId);
    }
    if (!FlushJournal(why)) {
        m_lastFailure = why;
    } else {
        RefreshOpenRows();
    }
    m_wake.notify_all();
}

void QueueSource::RenewMain() {
    // The lease is renewed every third of its length, at least every 0.3 s: a 30 s lease is
    // renewed every 10 s.
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::max(0.3, m_leaseS / 3)));
    for (;;) {
        bool waiting = false;
        {
            std::lock_guard lock(m_dbLock);
            waiting = !m_journal.empty();
        }
        {
            std::unique_lock lock(m_stopLock);
            // While results wait in the journal the wait is capped at JOURNAL_RETRY; the predicate
            // returns early only on stop.
            m_wake.wait_for(lock,
                            waiting ? std::min<Clock::duration>(period, JOURNAL_RETRY) : period,
                            [this] { return m_stop; });
            if (m_stop) {
                return;
            }
        }
        std::vector<std::int64_t> leased;
        {
            std::lock_guard rows(m_lock);
            // The ids are copied and m_lock released before m_dbLock is taken below.
            leased.assign(m_leased.begin(), m_leased.end());
        }
        std::lock_guard lock(m_dbLock);
        std::string why;
        // Leases are not renewed while the journal cannot be stored.
        if (!FlushJournal(why)) {
            continue;
        }
        if (!leased.empty() && Reachable(why)) {
            RenewLeases(m_db, leased, m_leaseS, why);
            RefreshOpenRows();
        }
    }
}

// Reads the atomic count that RefreshOpenRows last stored, so it takes no lock.
long QueueSource::RowsLeft(int /*writingHere*/) {
    // The rows this desk writes are claimed ones, counted already.
    return m_openRowsSeen.load();
}

bool QueueSource::Drained() {
    std::lock_guard lock(m_dbLock);
    // True only when a fresh or recent count shows no pending or claimed rows; a failed count
    // means not drained.
    return RefreshOpenRows() && m_openRows == 0;
}

// Callers hold m_dbLock. The server is asked at most once per OPEN_ROWS_AGE, and a negative
// m_openRows forces the first ask. While the journal holds results it returns false without
// asking.
bool QueueSource::RefreshOpenRows() {
    const auto now = Clock::now();
    if (m_openRows < 0 || now - m_openAsked >= OPEN_ROWS_AGE) {
        std::string why;
        if (!m_journal.empty() || !Reachable(why)) {
            return false;
        }
        PgResult r =
            m_db.Exec("SELECT count(*) FROM kestro_row WHERE state IN ('pending', 'claimed')");
        if (!r.Ok()) {
            return false;
        }
        m_openRows = r.Int(0, 0);
        m_openAsked = now;
        m_openRowsSeen.store(static_cast<long>(m_openRows));
    }
    return true;
}

std::string QueueSource::Left() {
    std::lock_guard lock(m_dbLock);
    std::string why;
    std::string text;
    if (Reachable(why)) {
        // Pending counts claimed rows whose lease has run out, since another desk may claim them;
        // in progress counts only live leases.
        PgResult r = m_db.Exec(
            "SELECT count(*) FILTER (WHERE state = 'pending' OR (state = 'claimed' AND "
            "lease_until < now())), count(*) FILTER (WHERE state = 'claimed' AND lease_until >= "
            "now()) FROM kestro_row");
        if (r.Ok()) {
            text = ", queue: " + std::to_string(r.Int(0, 0)) + " pending, " +
                   std::to_string(r.Int(0, 1)) + " in progress";
        }
    }
    if (!m_journal.empty()) {
        text += ", " + std::to_string(m_journal.size()) +
                " result(s) not stored yet, kept in the journal " + m_journalPath +
                " (stored when this desk starts again)";
    }
    return text;
}

// The thread is stopped and joined before the last flush, so the flush runs alone; its result is
// not checked.
void QueueSource::Close() {
    {
        std::lock_guard lock(m_stopLock);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_renew.joinable()) {
        m_renew.join();
    }
    std::lock_guard lock(m_dbLock);
    std::string why;
    FlushJournal(why);
}

}  // namespace kestro::cli::queue

namespace kestro::cli {

bool HaveQueue() {
    return true;
}

std::unique_ptr<StationSource> OpenQueueSource(const Globals& g, const StationArgs& a,
                                               int& exitCode) {
    // The desk defaults to the host name, and the journal defaults to that desk's file under
    // DefaultJournal.
    const std::string desk = a.desk.empty() ? queue::HostName() : a.desk;
    auto source = std::make_unique<queue::QueueSource>(
        a.queue, desk, a.leaseS, a.journal.empty() ? queue::DefaultJournal(desk) : a.journal,
        g.quiet);
    queue::QueueError error;
    // On failure the message is printed here and the source's exit code is passed to the caller
    // with a null source.
    if (!source->Open(error)) {
        PrintError("station --queue", error.message);
        exitCode = error.code;
        return nullptr;
    }
    return source;
}

}  // namespace kestro::cli
