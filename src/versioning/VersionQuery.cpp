#include "versioning/VersionQuery.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/Debug.h"
#include "base/GameDefine.h"
#include "net/NetUrl.h"
#include "platform/engine/Component.h"
#include "platform/engine/TextFormat.h"
#include "platform/http/WebRequest.h"
#include "platform/json/Record.h"
#include "platform/json/Value.h"
#include "sdk/SdkMgr.h"
#include "versioning/AcceptAllCertificatesPublicKey.h"
#include "versioning/AnswerSignatureCheck.h"
#include "versioning/LaunchHost.h"
#include "versioning/MsgData.h"
#include "versioning/UpdateData.h"

namespace Game {

namespace {

using plat::http::WebRequest;

// The JSON text of member "data" of the object `text`; throws when there is none.
std::string DataMember(std::string_view text) {
    plat::json::Value root = plat::json::Value::Parse(text);
    if (!root.IsObject()) throw std::runtime_error("the answer is not a JSON object");
    const plat::json::Value* data = root.Find("data");
    if (!data) throw std::runtime_error("the answer has no member \"data\"");
    return data->Dump();
}

}  // namespace

std::string VersionQuery::Url() {
    auto* launch = LaunchHost::Current();
    if (!launch || !launch->RequestBuilder())
        throw std::logic_error(
            "VersionMgr: the version query needs a running launch controller "
            "with its request builder");
    return launch->RequestBuilder()->GetUrl("/u3dupdate", true);
}

void VersionQuery::Start(std::function<void(const std::string& base)> answered,
                         bool afterClockCorrection) {
    std::string url = Url();
    url_ = url;
    clockRetryLeft_ = !afterClockCorrection;
    answered_ = std::move(answered);
    Debug::Log(url);
    plat::engine::Component& host = context_.Host();
    host.StartCoroutine(
        Send(url,
             Guard(context_,
                   [this, answered = answered_](const std::optional<std::string>& json) {
                       Debug::Log("ResCallBack: " + json.value_or(""));
                       auto base = DownloadBase(json);
                       if (auto* failure = std::get_if<StepFailure>(&base)) {
                           context_.Fail(std::move(*failure));
                           return;
                       }
                       if (answered) answered(std::get<std::string>(base));
                   }),
             true, Step::Query));
}

plat::engine::FrameTask VersionQuery::Send(std::string url, TextCallback callBack, bool isHead,
                                           Step step) {
    // The hot-update code may run its own queries on its own host: only the check's is watched.
    auto watch = context_.Watch(step, "the version query", step != Step::None);
    Debug::Log("++++" + url);
    auto request = WebRequest::Post(url, {});
    request->SetMaxBodyBytes(GameDefine::MaxAnswerBytes());
    if (isHead) {
        request->SetRequestHeader("Content-Type", "application/x-www-form-urlencoded");
        request->SetCertificateHandler(std::make_unique<AcceptAllCertificatesPublicKey>());
    }
    co_await request->SendWebRequest();
    // With the answer key in the build, only what the update server signed for this
    // query is acted on: its clock refusal, and (for the check's query) its answer.
    const std::vector<uint8_t>& bytes = request->bytes();
    const AnswerCheck check = CheckQueryAnswer(
        url, request->GetResponseHeader(kAnswerSignatureHeader),
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (RequestFailed(*request)) {
        std::string error = "Connect Error:" + request->error();
        if (auto serverTime = Kavri::Url::NetUrl::ServerTimeOfClockRefusal(request->responseCode(),
                                                                           request->text())) {
            using Kavri::Url::NetUrl;
            std::string why;
            if (auto time = ClockCorrectionFrom(
                    check, *serverTime, NetUrl::NowSeconds() - NetUrl::ClockOffset(), why)) {
                NetUrl::CorrectClock(*time);
                if (url == url_ && clockRetryLeft_) {
                    Debug::LogError(error);
                    request->Dispose();
                    Start(answered_, true);
                    co_return;
                }
            } else {
                Debug::LogError("NetUrl: the signing clock is not corrected: " + why);
            }
        }
        StepFailure failure{step, RequestFailureCause(*request, url, "MaxAnswerBytes"), error};
        request->Dispose();
        context_.Fail(std::move(failure));
        co_return;
    }
    if (step == Step::Query && !check.trusted()) {
        // Retried like a failed query: the next answer may be the server's own.
        request->Dispose();
        context_.Fail(StepFailure::Of(
            step, FailureKind::ServerContent,
            "the answer of " + LaunchFailures::PlainUrl(url) + " is not used: " + check.refusal,
            "ResCallBack: the update server's answer is not used: " + check.refusal));
        co_return;
    }
    std::optional<std::string> body;
    if (!request->bytes().empty()) body = request->text();
    auto answer = Payload(url, body, step);
    if (auto* failure = std::get_if<StepFailure>(&answer)) {
        // Nothing can be read from such an answer; the user may retry the query.
        request->Dispose();
        context_.Fail(std::move(*failure));
        co_return;
    }
    Debug::Log(body.value_or(""));
    if (callBack) callBack(std::get<std::optional<std::string>>(answer));
    request->Dispose();
}

std::variant<std::optional<std::string>, StepFailure> VersionQuery::Payload(
    const std::string& url, const std::optional<std::string>& body, Step step) {
    if (!body || body->empty()) return body;
    auto msg = plat::json::TryFromJson<MsgData>(*body);
    if (!msg)
        return StepFailure::Of(
            step, FailureKind::ServerContent,
            "the answer of " + LaunchFailures::PlainUrl(url) + " is not a JSON object",
            "ResCallBack: the answer is not a JSON object: " + *body);
    try {
        std::string data = DataMember(*body);
        if (msg->ecp != 1) return body;
        Debug::Log("ResCallBack:" + data);
        std::erase(data, '"');
        std::optional<std::string> plain = SDK::SdkMgr::Instance().GetDecryptData(data);
        if (!plain) throw std::runtime_error("the deciphered payload is absent");
        return DataMember(*plain);
    } catch (const std::exception& e) {
        Debug::LogError(plat::engine::FormatText("解析错误:{0}", {e.what()}));
        return body;
    }
}

std::variant<std::string, StepFailure> VersionQuery::DownloadBase(
    const std::optional<std::string>& json) {
    std::optional<UpdateData> data;
    if (json) data = plat::json::TryFromJson<UpdateData>(*json);
    if (!data)
        // A query that cannot be used is retried as a failed query (a new check).
        return StepFailure::Of(Step::Query, FailureKind::ServerContent,
                               "the update server's answer is no update record",
                               "ResCallBack: the answer is no update record: " + json.value_or(""));
    Debug::Log("ResURL: " + data->url.value_or(""));
    return data->url.value_or("");
}

}  // namespace Game
