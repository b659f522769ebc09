// queue export: one line per row with its result and every attempt (JSON lines with --json,
// as the station's report has them; tab-separated text otherwise).

#include "cli/CommandSupport.h"
#include "cli/ExitCodes.h"
#include "cli/commands/Commands.h"
#include "cli/queue/QueueStore.h"

namespace kestro::cli {

int CmdQueueExport(const Globals& g, const QueueArgs& a) {
    queue::PgConnection db;
    queue::QueueError error;
    if (!queue::OpenQueue(db, a.db, false, error)) {
        PrintError("queue export", error.message);
        return error.code;
    }
    // An attempt without a result is in progress while it holds its row's lease, and was
    // abandoned (its desk died, or lost the server and never came back) once it does not.
    queue::PgResult r = db.Exec(
        "SELECT b.name, r.line, r.text, r.fields::text, "
        "  CASE WHEN r.state = 'claimed' AND r.lease_until < now() THEN 'pending' "
        "       WHEN r.state = 'claimed' THEN 'in progress' ELSE r.state END, "
        "  COALESCE((SELECT json_agg(json_build_object("
        "    'attempt', a.number, 'desk', a.desk, 'port', a.port, 'node', a.node, "
        "    'started', to_char(a.started AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), "
        "    'ended', to_char(a.ended AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), "
        "    'result', COALESCE(a.result, CASE WHEN r.attempt = a.id AND r.state = 'claimed' "
        "      AND r.lease_until >= now() THEN 'in progress' ELSE 'abandoned' END), "
        "    'reason', a.reason, 'address', a.address, 'seconds', round(a.seconds::numeric, 1)"
        "    ) ORDER BY a.id) FROM kestro_attempt a WHERE a.row_id = r.id)::text, '[]') "
        "FROM kestro_row r JOIN kestro_batch b ON b.id = r.batch ORDER BY b.id, r.line, r.id");
    if (!r.Ok()) {
        PrintError("queue export", queue::DescribeAddress(a.db) + ": " +
                                       (r.Error().empty() ? db.Error() : r.Error()));
        return EXIT_DB_UNREACHABLE;
    }
    for (int i = 0; i < r.Rows(); ++i) {
        const Json attempts = Json::parse(r.Text(i, 5), nullptr, false);
        Json line;
        line["batch"] = r.Text(i, 0);
        line["row"] = r.Int(i, 1);
        line["text"] = r.IsNull(i, 2) ? Json("") : Json(r.Text(i, 2));
        line["result"] = r.Text(i, 4);
        // The attempt that decided the row (the first done one, or the last), as a report line
        // gives it.
        Json decided = nullptr;
        int written = 0;
        for (const Json& at : attempts) {
            if (at["result"] == "done") {
                ++written;
                if (decided.is_null()) {
                    decided = at;
                }
            }
        }
        if (decided.is_null() && !attempts.empty()) {
            decided = attempts.back();
        }
        for (const char* key : {"desk", "port", "node", "time", "seconds", "reason", "address"}) {
            const char* from = std::string(key) == "time" ? "ended" : key;
            line[key] =
                decided.is_object() && decided.contains(from) ? decided[from] : Json(nullptr);
        }
        // More than one done attempt: the row was written on more than one device.
        line["written"] = written;
        line["attempts"] = attempts;
        line["fields"] = Json::parse(r.Text(i, 3), nullptr, false);
        if (g.json) {
            std::printf("%s\n", line.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
        } else {
            const auto text = [](const Json& v) {
                return v.is_null()     ? std::string("-")
                       : v.is_string() ? v.get<std::string>()
                                       : v.dump();
            };
            std::printf(
                "%s\t%lld\t%s\t%s\twritten %d\t%s\t%s\t%s\t%zu attempt(s)\t%s\n",
                line["batch"].get<std::string>().c_str(), r.Int(i, 1) + 0LL,
                line["text"].get<std::string>().c_str(), line["result"].get<std::string>().c_str(),
                written, text(line["desk"]).c_str(), text(line["port"]).c_str(),
                text(line["seconds"]).c_str(), attempts.size(), text(line["reason"]).c_str());
        }
    }
    std::fflush(stdout);
    return EXIT_OK;
}

}  // namespace kestro::cli
