// The world of a step unit's own tests: the version world with the scripted transport, the
// manager's two tables, a fake step context and the lists unit over them.
#pragma once
#include <optional>

#include "FakeStepContext.h"
#include "platform/testing/FakeTransport.h"
#include "versioning/ListFetch.h"
#include "versioning/VersionWorld.h"

namespace versiontest {

inline constexpr const char* kStepBase = "http://cdn.test/res/";

class StepWorld : public VersionWorld {
protected:
    void SetUp() override {
        VersionWorld::SetUp();
        Game::GameDefine::ResURL = kStepBase;
        context.emplace(*engine);
        lists.emplace(*context, package, downloaded);
    }
    void TearDown() override {
        lists.reset();
        context.reset();
        VersionWorld::TearDown();
    }
    // Reads the lists and runs frames until they are read or a failure came (at most 10).
    void ReadLists() {
        reads = 0;
        lists->Start([this] { ++reads; });
        for (int i = 0; i < 10 && reads == 0 && context->failures.empty(); ++i) Tick();
    }

    plat::http::FakeTransport::Installed fake = plat::http::FakeTransport::Install();
    Game::ListFetch::Table package, downloaded;
    std::optional<FakeStepContext> context;
    std::optional<Game::ListFetch> lists;
    int reads = 0;
};

}  // namespace versiontest
