// One app start for the bridge suites: an engine with a temporary persistent
// directory, the receiver object, and the bridge over a scripted Java side.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>

#include "ShellTest.h"
#include "platform/engine/Engine.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/Log.h"
#include "platform/testing/FakeJavaSide.h"
#include "sdk/SdkContext.h"
#include "sdk/SdkMgr.h"
#include "sdk/SdkMono.h"

namespace sdktest {

inline std::filesystem::path NewTempDir() {
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() /
               ("shell-sdk-tests-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    return dir;
}

class SdkFixture : public ShellTest {
protected:
    SdkFixture() : dir_(NewTempDir()) { StartEngine(); }
    ~SdkFixture() override {
        engine.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // A new process over the same persistent directory: new engine, new
    // bridge state, new scripted Java side.
    void StartEngine() {
        SDK::SdkContext::Process().Reset();
        engine.reset();
        plat::engine::EngineConfig cfg;
        cfg.persistentDataPath = (dir_ / "persistent").string();
        engine = std::make_unique<plat::engine::Engine>(std::move(cfg));
        receiverObject = engine->CreateObject("Receiver");
        mono = receiverObject->AddComponent<SDK::SdkMono>();
        fake = std::make_shared<plat::java::FakeJavaSide>();
        SDK::SdkMgr::SetBackend(fake);
    }

    SDK::SdkMgr& sdk() { return SDK::SdkMgr::Instance(); }

    // Init, then forget the calls it made.
    void InitSdk() {
        sdk().Init();
        fake->ClearCalls();
    }

    // The Java side sends a message; the engine delivers it at the next frame.
    void Deliver(const std::string& method, const std::string& payload = "") {
        fake->SendMessage(method, payload);
        engine->Tick(0.02);
    }

    std::filesystem::path dir_;
    std::unique_ptr<plat::engine::Engine> engine;
    plat::engine::GameObject* receiverObject = nullptr;
    SDK::SdkMono* mono = nullptr;
    std::shared_ptr<plat::java::FakeJavaSide> fake;
    plat::engine::ScopedLogCapture log;
};

}  // namespace sdktest
