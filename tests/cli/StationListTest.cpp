// The CSV lines of a station list, split as spreadsheet programs write them, and the list's
// header: names in any case, each known and once.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "../support/TempDir.h"
#include "cli/ExitCodes.h"
#include "cli/StationList.h"

namespace kestro::cli {
namespace {

// Each case gives SplitCsvLine a line, whether it must accept it, and the fields it must then
// yield. Quoted fields keep their commas and spaces, a doubled quote inside quotes becomes one,
// and unquoted fields are trimmed. A trailing comma adds an empty field, and an empty line still
// yields one empty field.
TEST(StationList, CsvLinesSplitAsSpreadsheetsWriteThem) {
    struct Case {
        std::string line;
        bool ok;
        std::vector<std::string> fields;
    };
    const std::vector<Case> cases = {
        {"a,b,c", true, {"a", "b", "c"}},
        {" a , b ,c ", true, {"a", "b", "c"}},
        {"\"a, with comma\",20", true, {"a, with comma", "20"}},
        {"\"say \"\"hi\"\"\",13", true, {"say \"hi\"", "13"}},
        {"\" kept spaces \",x", true, {" kept spaces ", "x"}},
        {"a,,c,", true, {"a", "", "c", ""}},
        {"", true, {""}},
        {"\"open,13", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> fields;
        // The input line is streamed into the failure message, so a failing case names itself.
        EXPECT_EQ(SplitCsvLine(c.line, fields), c.ok) << c.line;
        // A rejected line's fields are not compared; the test expects nothing of what is left in
        // them.
        if (c.ok) {
            EXPECT_EQ(fields, c.fields) << c.line;
        }
    }
}

TEST(StationList, HeaderNamesAreCheckedAndEmptyRowsSkipped) {
    struct Case {
        std::string text;
        std::string error;               // empty: read
        std::vector<std::string> texts;  // the rows' texts
        // One-based file line numbers of the kept rows, counting the header and skipped lines.
        std::vector<int> lines;
    };
    const std::vector<Case> cases = {
        {"text\nann\n", "", {"ann"}, {2}},
        {"\xEF\xBB\xBF Text , FONT\r\nann,13\r\n", "", {"ann"}, {2}},
        {"Text,font,big_logo\n,,\nann,13,\n , ,\n\n", "", {"ann"}, {3}},
        {"font,text\n13,ann\n20,bob\n", "", {"ann", "bob"}, {2, 3}},
        {"text,colour\nann,red\n", ":1: unknown column \"colour\"", {}, {}},
        {"\n,,\ntext,,font\n", ":3: column 2 has no name", {}, {}},
        {"text,font,Text\n", ":1: column \"Text\" is named twice", {}, {}},
        {"owner\nann\n", ":1: unknown column \"owner\"", {}, {}},
        {",,\n\n", ": is empty", {}, {}},
    };
    // One file is rewritten for each case, so every case reads only its own text.
    test::TempDir dir;
    const std::string name = (dir / "list.csv").string();
    for (const Case& c : cases) {
        {
            // Binary mode writes the CRLF and mark bytes unchanged, and trunc drops the previous
            // case's text. Closing at the block's end flushes before the read opens the file.
            std::ofstream out(name, std::ios::binary | std::ios::trunc);
            out << c.text;
        }
        std::vector<StationRow> rows;
        CliError error;
        const bool ok = ReadStationList(name, rows, error);
        EXPECT_EQ(ok, c.error.empty()) << c.text << "\n" << error.subject << ": " << error.reason;
        if (!c.error.empty()) {
            EXPECT_EQ(error.code, EXIT_BAD_FILE);
            // The expected text must follow the file name directly in "subject: reason", for
            // example the name then ":1: unknown column".
            EXPECT_NE((error.subject + ": " + error.reason).find(name + c.error), std::string::npos)
                << c.text << "\n"
                << error.subject << ": " << error.reason;
            continue;
        }
        std::vector<std::string> texts;
        std::vector<int> lines;
        for (const StationRow& r : rows) {
            // A row with no text counts as "", so it stays in the list instead of dropping out.
            texts.push_back(r.settings.text.value_or(""));
            lines.push_back(r.line);
        }
        EXPECT_EQ(texts, c.texts) << c.text;
        EXPECT_EQ(lines, c.lines) << c.text;
    }
}

}  // namespace
}  // namespace kestro::cli
