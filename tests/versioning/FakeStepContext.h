// A step unit's context for its own tests: a plain host component, failures and bar
// values kept in order, and a check that a test can supersede (NewCheck) to see that
// the unit's callbacks of the older one do nothing.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/Component.h"
#include "platform/engine/Engine.h"
#include "platform/engine/GameObject.h"
#include "versioning/StepContext.h"
#include "versioning/VersioningContext.h"

namespace versiontest {

struct StepHost : plat::engine::Component {};

class FakeStepContext final : public Game::StepContext {
public:
    explicit FakeStepContext(plat::engine::Engine& engine)
        : host_(engine.CreateObject("Steps")->AddComponent<StepHost>()) {}

    plat::engine::Component& Host() override { return *host_; }
    std::unique_ptr<Game::StepWatch> Watch(Game::Step, std::string what, bool tracked) override {
        if (tracked) watched.push_back(std::move(what));
        return std::make_unique<Game::StepWatch>();
    }
    void Fail(Game::StepFailure failure) override { failures.push_back(std::move(failure)); }
    void SetBar(float value) override { bars.push_back(value); }
    std::function<bool()> Live() override {
        return [check = check_, at = *check_] { return *check == at; };
    }
    bool HostLive() const override { return true; }
    double FrameWaitBudget() const override { return 30; }
    Game::VersioningContext& Versioning() override { return Game::VersioningContext::Process(); }
    void NewCheck() { ++*check_; }

    std::vector<Game::StepFailure> failures;
    std::vector<float> bars;
    std::vector<std::string> watched;  // the tracked tasks, in the order they began

private:
    StepHost* host_;
    std::shared_ptr<int> check_ = std::make_shared<int>(0);
};

}  // namespace versiontest
