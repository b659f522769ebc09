// main() of the test programs run inside the kernel test's virtual machine: GoogleTest with a
// listener that prints the PASS/FAIL lines tests/kernel/run.sh reads. A skipped test is
// reported as failed: inside the machine nothing may be silently left out.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "KernelTest.h"

namespace kestro::ktest {

void Info(const std::string& text) {
    std::printf("KTEST INFO %s\n", text.c_str());
    std::fflush(stdout);
}

namespace {

class LinePrinter : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override { m_firstFailure.clear(); }

    void OnTestPartResult(const testing::TestPartResult& result) override {
        if (result.failed() && m_firstFailure.empty()) {
            std::string text = result.summary();
            for (char& c : text) {
                if (c == '\n' || c == '\r') {
                    c = ' ';
                }
            }
            m_firstFailure = std::string(result.file_name() ? result.file_name() : "?") + ":" +
                             std::to_string(result.line_number()) + ": " + text;
        }
    }

    void OnTestEnd(const testing::TestInfo& info) override {
        const std::string name = std::string(info.test_suite_name()) + "." + info.name();
        const testing::TestResult* result = info.result();
        if (result->Skipped()) {
            std::printf("KTEST FAIL %s: skipped\n", name.c_str());
        } else if (result->Passed()) {
            std::printf("KTEST PASS %s\n", name.c_str());
        } else {
            std::printf("KTEST FAIL %s: %s\n", name.c_str(), m_firstFailure.c_str());
        }
        std::fflush(stdout);
    }

private:
    std::string m_firstFailure;
};

}  // namespace
}  // namespace kestro::ktest

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new kestro::ktest::LinePrinter);
    return RUN_ALL_TESTS();
}
