// The CSV lines of a station list, split as spreadsheet programs write them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/StationList.h"

namespace kestro::cli {
namespace {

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
        EXPECT_EQ(SplitCsvLine(c.line, fields), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(fields, c.fields) << c.line;
        }
    }
}

}  // namespace
}  // namespace kestro::cli
