// The main of every test binary.
//
// googletest reports the tests of a suite whose SetUpTestSuite failed as
// "[  SKIPPED ]", and ctest (gtest_discover_tests) takes that text for a
// skipped test, which does not fail the run: a reference server that cannot
// start would leave a green run with nothing tested. This main prints such
// tests as failed instead, with a summary that says which set-up failed;
// googletest's exit status (1) is kept. Tests skipped on purpose (GTEST_SKIP)
// are printed by googletest as before.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using ::testing::TestEventListener;
using ::testing::TestInfo;
using ::testing::TestPartResult;
using ::testing::TestSuite;
using ::testing::UnitTest;

bool SetUpFailed(const TestSuite* suite) {
    return suite && suite->ad_hoc_test_result().Failed();
}

// Forwards every event to googletest's printer except the "skipped" lines of
// tests whose suite set-up failed.
class SetUpFailurePrinter : public TestEventListener {
public:
    explicit SetUpFailurePrinter(TestEventListener* inner) : inner_(inner) {}

    void OnTestProgramStart(const UnitTest& u) override { inner_->OnTestProgramStart(u); }
    void OnTestIterationStart(const UnitTest& u, int i) override {
        inner_->OnTestIterationStart(u, i);
    }
    void OnEnvironmentsSetUpStart(const UnitTest& u) override {
        inner_->OnEnvironmentsSetUpStart(u);
    }
    void OnEnvironmentsSetUpEnd(const UnitTest& u) override { inner_->OnEnvironmentsSetUpEnd(u); }
    void OnTestSuiteStart(const TestSuite& s) override {
        suite_ = &s;
        inner_->OnTestSuiteStart(s);
    }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
    // googletest's printer still prints the suite lines from these.
    void OnTestCaseStart(const ::testing::TestCase& s) override { inner_->OnTestCaseStart(s); }
    void OnTestCaseEnd(const ::testing::TestCase& s) override { inner_->OnTestCaseEnd(s); }
#endif
    void OnTestStart(const TestInfo& t) override { inner_->OnTestStart(t); }
    void OnTestPartResult(const TestPartResult& r) override {
        // The skip that googletest reports for a test of a failed set-up has no
        // message of its own; the set-up's failure was printed already.
        if (r.skipped() && SetUpFailed(suite_)) return;
        inner_->OnTestPartResult(r);
    }
    void OnTestEnd(const TestInfo& t) override {
        if (t.result()->Skipped() && SetUpFailed(suite_)) {
            notRun_.push_back(std::string(t.test_suite_name()) + "." + t.name());
            failedSetUps_.insert(t.test_suite_name());
            std::printf("[  FAILED  ] %s.%s (not run: the suite's set-up failed)\n",
                        t.test_suite_name(), t.name());
            std::fflush(stdout);
            return;
        }
        inner_->OnTestEnd(t);
    }
    void OnTestSuiteEnd(const TestSuite& s) override {
        inner_->OnTestSuiteEnd(s);
        suite_ = nullptr;
    }
    void OnEnvironmentsTearDownStart(const UnitTest& u) override {
        inner_->OnEnvironmentsTearDownStart(u);
    }
    void OnEnvironmentsTearDownEnd(const UnitTest& u) override {
        inner_->OnEnvironmentsTearDownEnd(u);
    }
    void OnTestIterationEnd(const UnitTest& u, int i) override {
        if (notRun_.empty()) return inner_->OnTestIterationEnd(u, i);
        // googletest's own summary would list the tests that did not run as skipped.
        std::printf("[==========] %d tests from %d test suites ran.\n", u.test_to_run_count(),
                    u.test_suite_to_run_count());
        std::printf("[  PASSED  ] %d tests.\n", u.successful_test_count());
        for (int s = 0; s < u.total_test_suite_count(); ++s) {
            const TestSuite& suite = *u.GetTestSuite(s);
            for (int t = 0; t < suite.total_test_count(); ++t) {
                const TestInfo& info = *suite.GetTestInfo(t);
                if (info.result()->Failed())
                    std::printf("[  FAILED  ] %s.%s\n", suite.name(), info.name());
            }
        }
        for (const auto& suite : failedSetUps_)
            std::printf("[  FAILED  ] %s: its set-up failed\n", suite.c_str());
        std::printf("\n %zu tests did not run because a suite's set-up failed\n", notRun_.size());
        std::fflush(stdout);
    }
    void OnTestProgramEnd(const UnitTest& u) override { inner_->OnTestProgramEnd(u); }

private:
    std::unique_ptr<TestEventListener> inner_;
    // The suite being run (UnitTest::current_test_suite() takes a lock that
    // googletest holds while it reports a result).
    const TestSuite* suite_ = nullptr;
    std::vector<std::string> notRun_;
    std::set<std::string> failedSetUps_;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto& listeners = UnitTest::GetInstance()->listeners();
    if (TestEventListener* printer = listeners.default_result_printer()) {
        listeners.Release(printer);
        listeners.Append(new SetUpFailurePrinter(printer));
    }
    return RUN_ALL_TESTS();
}
