// Frame tasks that await inner tasks whose bodies await web requests over libcurl against
// the reference server on 127.0.0.1: the outer task resumes in the frame its inner one
// ended, with every request of the inner one done, never earlier.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/Engine.h"
#include "platform/http/WebRequest.h"
#include "platform/testing/ServerProcess.h"

using namespace plat::http;
using namespace plat::engine;
namespace fs = std::filesystem;

namespace {

// Runs scripted chains of coroutines on an engine and compares the frame in which an awaited task
// ended with the frame in which its awaiter went on. One server process, shared by the suite,
// serves three files from a temporary directory. For each case the test starts several Outer
// tasks; each awaits Inner, which walks a list of steps and awaits a Fetch, a frame or a delay for
// each. All levels of one chain write into the same Run, and the test reads it after ticking the
// engine until the outer tasks have noted their frame.
class Host : public Component {};

// One instruction for Inner. Kinds that do not request anything leave path empty, and seconds is
// read by the Seconds kind alone.
struct Step {
    enum Kind { Get, NestedGet, Next, Seconds } kind;
    std::string path;  // Get, NestedGet: below /res/
    float seconds = 0;
};

class NestedTaskRequestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps two test processes running at once out of each other's directory.
        root_ = fs::temp_directory_path() / ("nested-task-" + std::to_string(::getpid()));
        fs::create_directories(root_);
        std::ofstream(root_ / "a.txt") << "alpha";
        std::ofstream(root_ / "b.txt") << "beta";
        std::ofstream(root_ / "slow.bin", std::ios::binary) << std::string(300000, 's');
        server_ = std::make_unique<ServerProcess>(
            std::vector<std::string>{"--release", root_.string(), "--quiet"});
    }
    static void TearDownTestSuite() {
        // The server object goes before the directory it serves from.
        server_.reset();
        fs::remove_all(root_);
    }
    // An ASSERT that fails leaves the test body before its own ClearFaults, and the server
    // outlives the test, so faults are cleared here as well.
    void TearDown() override { server_->ClearFaults(); }

    // What one outer task saw: the journal of its inner task and itself.
    struct Run {
        std::vector<std::string> journal;
        bool innerEnded = false;
        bool outerResumed = false;
        // -1 means the point was not reached; the test's tick loop waits for outerFrame to leave
        // it.
        int64_t innerEndFrame = -1, outerFrame = -1;
        // Shared ownership keeps the requests alive after Fetch has ended, so that Outer can still
        // ask each one whether it is done.
        std::vector<std::shared_ptr<WebRequest>> requests;
    };

    // The path is taken by value because it is read again after the suspension, when the caller's
    // string may be gone. The Run is only referenced and has to outlive the task.
    FrameTask Fetch(Run& run, std::string path) {
        auto r = WebRequest::Get(server_->contentBase() + path);
        run.requests.push_back(r);
        co_await r->SendWebRequest();
        // An await that returned too early would write "not done" into the journal and so fail the
        // journal comparison, too.
        std::string what = !r->isDone()                      ? "not done"
                           : r->result() == Result::Success ? r->text()
                                                            : r->error();
        run.journal.push_back(path + " " + what);
    }
    // The steps are a by-value parameter, so they live in the coroutine's frame and the loop's
    // reference stays valid across each co_await.
    FrameTask Inner(Run& run, std::vector<Step> steps) {
        for (const Step& s : steps) {
            switch (s.kind) {
                case Step::Get:
                    co_await Fetch(run, s.path);
                    break;
                // Everything reaches this lambda as a parameter. Captures would live in the
                // closure object and not in the coroutine's frame.
                case Step::NestedGet: {
                    // A request awaited two levels down, then a wait of its own.
                    auto inner = [](NestedTaskRequestTest* t, Run& r, std::string p) -> FrameTask {
                        co_await t->Fetch(r, p);
                        co_await NextFrame{};
                    };
                    co_await inner(this, run, s.path);
                    break;
                }
                case Step::Next:
                    co_await NextFrame{};
                    break;
                case Step::Seconds:
                    co_await WaitForSeconds{s.seconds};
                    break;
            }
        }
        run.innerEnded = true;
        // Nothing is awaited after this, so the number is that of the frame in which the task
        // ends.
        run.innerEndFrame = engine_.FrameCount();
    }
    FrameTask Outer(Run& run, std::vector<Step> steps) {
        co_await Inner(run, std::move(steps));
        // Every request of the inner task has completed by now.
        run.outerResumed = run.innerEnded;
        // Starts from innerEnded, and a single unfinished request turns the result false for good.
        for (const auto& r : run.requests) run.outerResumed = run.outerResumed && r->isDone();
        // Written last: once the test sees this number, outerResumed is final.
        run.outerFrame = engine_.FrameCount();
    }

    Engine engine_;
    static inline fs::path root_;
    static inline std::unique_ptr<ServerProcess> server_;
};

TEST_F(NestedTaskRequestTest, TheOuterTaskResumesInTheFrameItsInnerTaskEndedWithItsRequestsDone) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> journal;  // of the requests, in order
        const char* fault = nullptr;
    };
    const std::string slow(300000, 's');
    const Case cases[] = {
        {"one request", {{Step::Get, "a.txt"}}, {"a.txt alpha"}},
        {"two in a row, then a frame",
         {{Step::Get, "a.txt"}, {Step::Get, "b.txt"}, {Step::Next, ""}},
         {"a.txt alpha", "b.txt beta"}},
        {"a wait, then a request two levels down",
         {{Step::Seconds, "", 0.05f}, {Step::NestedGet, "b.txt"}},
         {"b.txt beta"}},
        {"a slow answer two levels down, then a request",
         {{Step::NestedGet, "slow.bin"}, {Step::Get, "a.txt"}},
         {"slow.bin " + slow, "a.txt alpha"},
         R"({"path":"/res/slow.bin","kind":"throttle","count":6,"rate":1000000})"},
        {"an error answer",
         {{Step::Get, "missing.txt"}, {Step::Next, ""}},
         {"missing.txt HTTP/1.1 404 Not Found"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The slow case's throttle has a count of 6, one for each of the six runs, which ask for
        // slow.bin once each.
        if (c.fault) server_->AddFault(c.fault);
        Host* host = engine_.CreateObject("H")->AddComponent<Host>();
        // Several at once, so their answers arrive in one frame or in different ones.
        std::vector<Run> runs(6);
        // The vector has its full size before the first task starts and is not resized, because
        // each task keeps a reference to its element.
        for (auto& run : runs) host->StartCoroutine(Outer(run, c.steps));
        ASSERT_TRUE(ServerProcess::TickUntil(engine_, [&] {
            return std::all_of(runs.begin(), runs.end(),
                               [](const Run& r) { return r.outerFrame >= 0; });
        }));
        for (const auto& run : runs) {
            EXPECT_TRUE(run.outerResumed);
            // Equality, not "at least": resuming a single frame late already fails.
            EXPECT_EQ(run.outerFrame, run.innerEndFrame);
            EXPECT_THAT(run.journal, ::testing::ElementsAreArray(c.journal));
        }
        engine_.Destroy(host->gameObject());
        // This tick follows Destroy while the runs that the tasks refer to still exist.
        engine_.Tick(0.01);
        server_->ClearFaults();
    }
}

}  // namespace
