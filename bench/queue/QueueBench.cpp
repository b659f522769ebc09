// The shared queue under load: N simulated desks (threads, each with a connection of its own,
// as a desk has) claim a row, renew its lease once and store its result, until the queue is
// empty, against a PostgreSQL 15 server started here on a scratch folder. Printed: rows per
// second, the claim's latency (median, 99th percentile, longest), the database's time per row,
// and its share of one device write.
//
//   bench_queue [--desks 50] [--rows 5000] [--write-seconds 6.8] [--devices-per-desk 8]
//               [--paced-rows 2000]
//
// Two runs: flat out (each desk claims its next row at once: the server's capacity, and its
// latency when saturated), and paced as real desks are (each desk takes a row every
// write-seconds / devices-per-desk: 50 desks of 8 devices are about 59 rows per second).
//
// --write-seconds is the time of one device write to compare with: 6.8 s is kestro-cli write
// into kestro-devsim with the device's own pauses (erase time and chunk pause at their
// defaults), three runs of 6.7 to 7.0 s on a 2-core machine.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/queue/PgConnection.h"
#include "cli/queue/QueueStore.h"
#include "support/PgServer.h"

using namespace kestro::cli::queue;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()));
    return v[at];
}

struct Phase {
    std::vector<double> claims;  // ms
    std::vector<double> perRow;  // ms: claim + renew + store
    int failures = 0;
    double wall = 0;  // s
};

// `desks` threads, each with its own connection, claim, renew and store until the queue is
// empty; with `every` above zero each desk takes a row only that often.
Phase RunPhase(const std::string& url, int desks, Clock::duration every) {
    std::mutex lock;
    Phase phase;
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int d = 0; d < desks; ++d) {
        threads.emplace_back([&, d] {
            PgConnection c;
            QueueError e;
            if (!OpenQueue(c, url, false, e)) {
                std::lock_guard l(lock);
                ++phase.failures;
                return;
            }
            const std::string desk = "desk-" + std::to_string(d);
            std::vector<double> myClaims;
            std::vector<double> myRows;
            int failures = 0;
            // The desks start spread over one interval, as desks that began at different times.
            auto next = Clock::now() + every * d / desks;
            for (;;) {
                std::this_thread::sleep_until(next);
                next += every;
                ClaimedRow row;
                std::string why;
                const auto t0 = Clock::now();
                const ClaimResult r = ClaimRow(c, desk, "1-1", "/dev/hidraw0", 60, row, why);
                const auto t1 = Clock::now();
                if (r != ClaimResult::Claimed) {
                    failures += r == ClaimResult::Failed;
                    break;
                }
                const bool ok =
                    RenewLeases(c, {row.attemptId}, 60, why) &&
                    StoreResult(c, AttemptResult{row.attemptId, "done", "", -1, 1}, why);
                const auto t2 = Clock::now();
                if (!ok) {
                    ++failures;
                    break;
                }
                myClaims.push_back(Ms(t1 - t0));
                myRows.push_back(Ms(t2 - t0));
            }
            std::lock_guard l(lock);
            phase.claims.insert(phase.claims.end(), myClaims.begin(), myClaims.end());
            phase.perRow.insert(phase.perRow.end(), myRows.begin(), myRows.end());
            phase.failures += failures;
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    phase.wall = std::chrono::duration<double>(Clock::now() - start).count();
    return phase;
}

void Print(const char* title, const Phase& p, double writeSeconds) {
    double mean = 0;
    for (const double v : p.perRow) {
        mean += v;
    }
    mean = p.perRow.empty() ? 0 : mean / static_cast<double>(p.perRow.size());
    const double p99Row = Percentile(p.perRow, 0.99);
    std::printf("%s:\n", title);
    std::printf("  %zu rows in %.2f s: %.0f rows per second\n", p.perRow.size(), p.wall,
                static_cast<double>(p.perRow.size()) / p.wall);
    std::printf("  claim: median %.1f ms, 99th percentile %.1f ms, longest %.1f ms\n",
                Percentile(p.claims, 0.5), Percentile(p.claims, 0.99), Percentile(p.claims, 1.0));
    std::printf(
        "  database per row (claim + renew + store): mean %.1f ms, 99th percentile "
        "%.1f ms\n",
        mean, p99Row);
    std::printf("  share of one device write (%.1f s): mean %.3f %%, 99th percentile %.3f %%\n",
                writeSeconds, 100.0 * mean / (writeSeconds * 1000.0),
                100.0 * p99Row / (writeSeconds * 1000.0));
}

std::vector<LoadRow> Rows(int rows) {
    std::vector<LoadRow> load;
    const std::vector<std::uint8_t> big(28872, 0x5A);
    const std::vector<std::uint8_t> small(12872, 0xA5);
    for (int i = 0; i < rows; ++i) {
        LoadRow r;
        r.line = i + 2;
        r.text = "owner" + std::to_string(i) + "@example.org";
        r.hasText = true;
        r.font = "20";
        r.bigLogo = big;
        r.smallLogo = small;
        r.fields = "{\"text\":\"" + r.text + "\"}";
        load.push_back(std::move(r));
    }
    return load;
}

}  // namespace

int main(int argc, char** argv) {
    int desks = 50;
    int rows = 5000;
    double writeSeconds = 6.8;
    int devicesPerDesk = 8;
    int pacedRows = 2000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--desks") == 0) {
            desks = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--rows") == 0) {
            rows = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--devices-per-desk") == 0) {
            devicesPerDesk = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--paced-rows") == 0) {
            pacedRows = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--write-seconds") == 0) {
            writeSeconds = std::atof(argv[i + 1]);
        }
    }
    kestro::test::PgServer pg;
    if (!pg.Ok()) {
        std::fprintf(stderr, "bench_queue: %s\n", pg.Failure().c_str());
        return 1;
    }
    PgConnection db;
    QueueError error;
    int from = 0;
    if (!OpenQueue(db, pg.Url(), true, error) || !InitSchema(db, from, error)) {
        std::fprintf(stderr, "bench_queue: %s\n", error.message.c_str());
        return 1;
    }
    const std::vector<LoadRow> load = Rows(rows);
    int logos = 0;
    const auto loadStart = Clock::now();
    if (!LoadBatch(db, "flat", "flat.csv", 3, load, error, logos)) {
        std::fprintf(stderr, "bench_queue: %s\n", error.message.c_str());
        return 1;
    }
    const double loadS = std::chrono::duration<double>(Clock::now() - loadStart).count();
    std::printf("queue bench: %d desks; %d rows loaded in %.2f s (%d logos stored)\n", desks, rows,
                loadS, logos);

    const Phase flat = RunPhase(pg.Url(), desks, Clock::duration::zero());
    Print("flat out (each desk claims again at once)", flat, writeSeconds);
    // The same desks at the pace of real ones: each of its devices takes a row per write.
    if (!LoadBatch(db, "paced", "paced.csv", 3, Rows(pacedRows), error, logos)) {
        std::fprintf(stderr, "bench_queue: %s\n", error.message.c_str());
        return 1;
    }
    const auto every = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(writeSeconds / devicesPerDesk));
    const Phase paced = RunPhase(pg.Url(), desks, every);
    char title[128];
    std::snprintf(title, sizeof title, "paced (%d devices per desk, a row per device every %.1f s)",
                  devicesPerDesk, writeSeconds);
    Print(title, paced, writeSeconds);
    PgResult done = db.Exec("SELECT count(*) FROM kestro_row WHERE state = 'done'");
    PgResult twice = db.Exec(
        "SELECT count(*) FROM (SELECT row_id FROM kestro_attempt WHERE result = 'done' "
        "GROUP BY row_id HAVING count(*) > 1) t");
    std::printf("rows done: %lld of %d, done twice: %lld, failures: %d\n",
                static_cast<long long>(done.Int(0, 0)), rows + pacedRows,
                static_cast<long long>(twice.Int(0, 0)), flat.failures + paced.failures);
    return flat.failures + paced.failures == 0 ? 0 : 1;
}
