// queue status: the rows pending, in progress, done and failed, per desk, the rate and the time
// left; --watch shows it again every 2 s until Ctrl+C.

#include <chrono>
#include <cmath>
#include <thread>

#include "cli/CommandSupport.h"
#include "cli/ExitCodes.h"
#include "cli/Interrupt.h"
#include "cli/commands/Commands.h"
#include "cli/queue/QueueStore.h"

namespace kestro::cli {

namespace {

using namespace std::chrono_literals;

// Done writes counted for the rate: those of the last five minutes.
constexpr int RATE_WINDOW_S = 300;

// Three queries fill j, and the first one that fails returns false with why set. j may then be
// partly filled and must not be used.
bool Status(queue::PgConnection& db, Json& j, std::string& why) {
    // A claimed row whose lease has passed counts as pending. It is in progress only while its
    // lease still holds, so every row falls in exactly one of the first four counts, whatever its
    // state.
    queue::PgResult r = db.Exec(
        "SELECT count(*) FILTER (WHERE state = 'pending' OR (state = 'claimed' AND lease_until < "
        "now())), count(*) FILTER (WHERE state = 'claimed' AND lease_until >= now()), "
        "count(*) FILTER (WHERE state = 'done'), count(*) FILTER (WHERE state = 'failed'), "
        "count(*) FROM kestro_row");
    if (!r.Ok()) {
        why = r.Error().empty() ? db.Error() : r.Error();
        return false;
    }
    j = Json::object();
    j["pending"] = r.Int(0, 0);
    j["in_progress"] = r.Int(0, 1);
    j["done"] = r.Int(0, 2);
    j["failed"] = r.Int(0, 3);
    j["rows"] = r.Int(0, 4);
    // Each desk's attempts: an attempt without a result is being written while its row's lease
    // holds, and was abandoned once it is gone.
    r = db.Exec(
        "SELECT a.desk, count(*) FILTER (WHERE a.result = 'done'), "
        "count(*) FILTER (WHERE a.result = 'failed'), "
        "count(*) FILTER (WHERE a.result IS NULL AND r.attempt = a.id AND r.state = 'claimed' "
        "  AND r.lease_until >= now()), "
        "count(*) FILTER (WHERE a.result IS NULL AND NOT (r.attempt IS NOT DISTINCT FROM a.id "
        "  AND r.state = 'claimed' AND r.lease_until >= now())), "
        "count(*) FILTER (WHERE a.result = 'interrupted') "
        "FROM kestro_attempt a JOIN kestro_row r ON r.id = a.row_id GROUP BY a.desk "
        "ORDER BY a.desk");
    if (!r.Ok()) {
        why = r.Error().empty() ? db.Error() : r.Error();
        return false;
    }
    // There is one entry per desk that has at least one attempt, ordered by desk name.
    Json desks = Json::array();
    for (int i = 0; i < r.Rows(); ++i) {
        desks.push_back(Json{{"desk", r.Text(i, 0)},
                             {"done", r.Int(i, 1)},
                             {"failed", r.Int(i, 2)},
                             {"in_progress", r.Int(i, 3)},
                             {"abandoned", r.Int(i, 4)},
                             {"interrupted", r.Int(i, 5)}});
    }
    j["desks"] = desks;
    // span is now minus the later of the earliest start among done attempts that ended in the
    // window and the window's start. For example, 30 done with the earliest started 120 s ago
    // gives span 120 and 60×30/120 = 15 rows per minute.
    r = db.Exec(
        "SELECT count(*), EXTRACT(EPOCH FROM now() - GREATEST(min(started), "
        "now() - make_interval(secs => $1))) FROM kestro_attempt "
        "WHERE result = 'done' AND ended >= now() - make_interval(secs => $1)",
        {RATE_WINDOW_S});
    if (!r.Ok()) {
        why = r.Error().empty() ? db.Error() : r.Error();
        return false;
    }
    // The span is kept at least 1 s, so a span near zero cannot blow up the rate.
    const double span = std::max(1.0, r.Real(0, 1));
    // With no done attempts in the window the rate is 0, whatever span says.
    const double perMinute = r.Int(0, 0) > 0 ? 60.0 * static_cast<double>(r.Int(0, 0)) / span : 0;
    // The rate is rounded to one decimal, so 14.96 becomes 15.0.
    j["rows_per_minute"] = std::round(perMinute * 10) / 10;
    const std::int64_t left =
        j["pending"].get<std::int64_t>() + j["in_progress"].get<std::int64_t>();
    // The time left covers pending and in-progress rows. For example, 45 rows at 15 per minute
    // gives 180 s. It is null when the rate is 0.
    j["seconds_left"] = perMinute > 0
                            ? Json(std::llround(60.0 * static_cast<double>(left) / perMinute))
                            : Json(nullptr);
    return true;
}

void PrintStatus(const Json& j) {
    std::printf("rows: %lld pending, %lld in progress, %lld done, %lld failed (of %lld)\n",
                j["pending"].get<long long>(), j["in_progress"].get<long long>(),
                j["done"].get<long long>(), j["failed"].get<long long>(),
                j["rows"].get<long long>());
    for (const Json& d : j["desks"]) {
        std::printf(
            "  %s: %lld done, %lld failed, %lld in progress, %lld abandoned, %lld "
            "interrupted\n",
            d["desk"].get<std::string>().c_str(), d["done"].get<long long>(),
            d["failed"].get<long long>(), d["in_progress"].get<long long>(),
            d["abandoned"].get<long long>(), d["interrupted"].get<long long>());
    }
    if (j["seconds_left"].is_null()) {
        std::printf("rate: %.1f rows per minute\n", j["rows_per_minute"].get<double>());
    } else {
        const long long s = j["seconds_left"].get<long long>();
        // For example, s = 3725 prints 1:02:05.
        std::printf("rate: %.1f rows per minute, about %lld:%02lld:%02lld left\n",
                    j["rows_per_minute"].get<double>(), s / 3600, s / 60 % 60, s % 60);
    }
    std::fflush(stdout);
}

}  // namespace

int CmdQueueStatus(const Globals& g, const QueueArgs& a) {
    queue::PgConnection db;
    queue::QueueError error;
    if (!queue::OpenQueue(db, a.db, false, error)) {
        PrintError("queue status", error.message);
        return error.code;
    }
    // Without --watch the loop body runs once.
    for (;;) {
        Json j;
        std::string why;
        if (!Status(db, j, why)) {
            PrintError("queue status", queue::DescribeAddress(a.db) + ": " + why);
            return EXIT_DB_UNREACHABLE;
        }
        if (g.json) {
            // One document per look; with --watch one per line.
            std::printf("%s\n", j.dump(a.watch ? -1 : 2).c_str());
            std::fflush(stdout);
        } else {
            PrintStatus(j);
        }
        if (!a.watch) {
            return EXIT_OK;
        }
        // The pause is 20 steps of 100 ms, about 2 s. Ctrl+C is checked at every step, so it stops
        // the wait within about 100 ms.
        for (int step = 0; step < 20 && !Interrupted(); ++step) {
            std::this_thread::sleep_for(100ms);
        }
        if (Interrupted()) {
            return EXIT_OK;
        }
        // In text form a blank line separates one look from the next.
        if (!g.json) {
            std::printf("\n");
        }
        // The connection is reopened only when it has dropped. A query error on a live connection
        // still ends the command with EXIT_DB_UNREACHABLE.
        if (!db.Connected() && !queue::OpenQueue(db, a.db, false, error)) {
            PrintError("queue status", error.message);
            return error.code;
        }
    }
}

}  // namespace kestro::cli
