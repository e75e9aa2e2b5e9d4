// Building signed query strings (NetUrl::GetUrl with the signature) against
// the scripted Java side, which answers the client record and "ngister".
#include <stdexcept>

#include "Harness.h"
#include "Net.h"
#include "base/GameDefine.h"
#include "net/NetUrl.h"
#include "platform/testing/FakeJavaSide.h"
#include "sdk/SdkContext.h"
#include "sdk/SdkMgr.h"
#include "sdk/SdkMono.h"

namespace bench {

// Times whole batches of GetUrl calls and divides by the number of calls, since one call is too
// short to time by itself. A failure in the set-up or the runs becomes a failed row, so the rest
// of the bench goes on.
void RunSigningRows(Harness& h) {
    if (!h.Wants("signing")) return;
    const int calls = h.options.quick ? 10000 : 100000;
    Row row;
    row.id = "signing";
    row.name = "signing";
    row.figure = "time per signed query";
    row.unit = "us";
    row.decimals = 2;
    row.target = Target::Report("report");
    row.shell = "NetUrl::GetUrl(\"/u3dupdate\", true) " + std::to_string(calls) +
                " times (query, nonce, MD5 signature, device id, Java ngister call)";
    row.reference = "";
    try {
        TempDir dir(h, "signing");
        // Both contexts belong to the process, so they are cleared first to keep state from
        // earlier rows out of this one.
        Game::BaseContext::Process().Reset();
        SDK::SdkContext::Process().Reset();
        auto engine = RealClockEngine(dir / "data");
        auto java = std::make_shared<plat::java::FakeJavaSide>();
        java->Answer("getClientInfo",
                     std::optional<std::string>(
                         R"({"version_name":"1.0.2","channel_name":"bench","platform":"android",)"
                         R"("os_version":"14","phone_model":"Pixel 8","phone_brand":"Google"})"));
        java->Answer("getNgister",
                     std::optional<std::string>(
                         "5d41402abc4b2a76b9719d911017c592aa2f3b4c5d6e7f8091a2b3c4d5e6f708"));
        SDK::SdkMgr::SetBackend(java);
        engine->CreateObject("QelUnityManager")->AddComponent<SDK::SdkMono>();
        SDK::SdkMgr::Instance().Init();
        Kavri::Url::NetUrl url;
        url.Init();
        url.SetPlayerInfo("10086", "y-20240101");
        // The fake keeps every call; drop them between batches so its log does not grow.
        const int batch = 1000;
        // The summed lengths give the built strings a use, and a total of 0 after the runs fails
        // the row.
        size_t length = 0;
        auto run = [&] {
            // Goes in steps of a whole batch, so the number of calls must be a multiple of 1000:
            // 10000 gives 10 batches, 100000 gives 100.
            for (int done = 0; done < calls; done += batch) {
                for (int i = 0; i < batch; ++i) length += url.GetUrl("/u3dupdate", true).size();
                java->ClearCalls();
            }
        };
        run();  // warm-up
        // Counts the Java calls of one query by itself: the log is emptied before it, read after
        // it, and emptied again before the timed runs.
        const size_t javaCalls = [&] {
            java->ClearCalls();
            (void)url.GetUrl("/u3dupdate", true);
            size_t n = java->calls().size();
            java->ClearCalls();
            return n;
        }();
        // Seconds for the whole run become microseconds per query: 0.5 s over 100000 calls is 5
        // us. Clearing the fake's log is inside the timed span, once per 1000 calls.
        for (int i = 0; i < h.Repeats(); ++i) row.samples.push_back(Seconds(run) / calls * 1e6);
        if (length == 0) throw std::runtime_error("no URL was built");
        row.Context("Java calls per query", std::to_string(javaCalls));
        row.Context("URL length", std::to_string(url.GetUrl("/u3dupdate", true).size()) + " chars");
        row.Note("no reference tool: the figure is reported, not judged");
        SDK::SdkContext::Process().Reset();
        h.report.Add(std::move(row));
    } catch (const std::exception& e) {
        // The failure path must reset the context too, or the backend set up here would still be
        // in place for later rows.
        SDK::SdkContext::Process().Reset();
        h.report.Fail(std::move(row), e.what());
    }
}

}  // namespace bench
