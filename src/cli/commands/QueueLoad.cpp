// queue load: a list's rows checked as the station checks them, then stored in one transaction.

#include <filesystem>
#include <memory>

#include "cli/CommandSupport.h"
#include "cli/ExitCodes.h"
#include "cli/StationList.h"
#include "cli/StationReport.h"
#include "cli/commands/Commands.h"
#include "cli/queue/QueueStore.h"
#include "common/ProgramArguments.h"

namespace kestro::cli {

namespace {

// An empty span counts as all zero.
bool AllZero(std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes) {
        if (b != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The list is read and every row is converted before OpenQueue is called, so a bad list stops the
// command without touching the server.
int CmdQueueLoad(const Globals& g, const QueueArgs& a) {
    // Every row is checked before the server is asked for anything.
    std::vector<StationRow> rows;
    CliError error;
    if (!ReadStationList(a.list, rows, error)) {
        return Report(error);
    }
    std::vector<queue::LoadRow> load;
    // One config is reused for every row. Each row's ConfigFromSettings fills it before that row's
    // logos are taken from it.
    auto config = std::make_unique<ExImageConfig>();
    for (const StationRow& row : rows) {
        if (!ConfigFromSettings(row.settings, *config, error)) {
            return Report(error);
        }
        queue::LoadRow l;
        l.line = row.line;
        // hasText keeps a row with no text apart from a row whose text is empty, since text itself
        // is "" in both cases.
        l.hasText = row.settings.text.has_value();
        l.text = row.settings.text.value_or("");
        l.font = row.settings.font.value_or("");
        // The logos as the device takes them (a picture converted once, here).
        if (!row.settings.bigLogo.empty() && !AllZero(config->BigLogo())) {
            l.bigLogo.assign(config->BigLogo().begin(), config->BigLogo().end());
        }
        if (!row.settings.smallLogo.empty() && !AllZero(config->SmallLogo())) {
            l.smallLogo.assign(config->SmallLogo().begin(), config->SmallLogo().end());
        }
        l.fields = StationReport::FieldsOf(row).dump();
        load.push_back(std::move(l));
    }
    // Without --batch, the batch is named after the list's file name, so "lists/desk1.csv" becomes
    // "desk1.csv".
    const std::string batch =
        a.batch.empty() ? PathToUtf8(PathFromUtf8(a.list).filename()) : a.batch;
    queue::PgConnection db;
    queue::QueueError qe;
    if (!queue::OpenQueue(db, a.db, false, qe)) {
        PrintError("queue load", qe.message);
        return qe.code;
    }
    int logos = 0;
    // The logo count is set by LoadBatch, not counted here from load.
    if (!queue::LoadBatch(db, batch, a.list, a.attempts, load, qe, logos)) {
        PrintError("queue load", qe.message);
        return qe.code;
    }
    if (g.json) {
        PrintJson(Json{{"batch", batch}, {"rows", load.size()}, {"logos", logos}});
    } else if (!g.quiet) {
        std::printf("queue load: batch \"%s\": %zu rows stored, %d logo%s\n", batch.c_str(),
                    load.size(), logos, logos == 1 ? "" : "s");
    }
    return EXIT_OK;
}

}  // namespace kestro::cli
