// A scripted Java side for unit tests: records every call (method, arguments,
// result type), answers from a table, and sends messages on demand.
//
// Unscripted calls: a void call succeeds; a call with a result throws JavaError
// ("no answer scripted"), as a missing Java method would, so a test notices.
// A scripted answer of the wrong type is a test mistake: std::logic_error.
// Messages go to Engine::Current().PostMessage, so they are delivered at the
// next Tick, as from the real Java side.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/java/JavaBridge.h"

namespace plat::java {

class FakeJavaSide : public JavaBridge, public std::enable_shared_from_this<FakeJavaSide> {
public:
    struct Call {
        std::string method;
        JavaArgs args;
        JavaType result = JavaType::Void;
    };
    using Handler = std::function<JavaValue(const JavaArgs&)>;
    static constexpr std::string_view kReceiver = "QelUnityManager";

    // ---- scripting ----
    // Every call of `method` answers `value` (replaces an earlier script).
    void Answer(const std::string& method, JavaValue value);
    // Every call of `method` runs `handler` (it may SendMessage).
    void AnswerWith(const std::string& method, Handler handler);
    // Every call of `method` throws JavaError with this Java message.
    void Fail(const std::string& method, std::string javaMessage);
    // NewObject throws JavaError with this Java message.
    void FailCreate(std::string javaMessage);
    // The object's toString().
    void SetObjectText(std::string text) { objectText_ = std::move(text); }

    // ---- messages to the game ----
    void SendMessage(const std::string& method, const std::string& payload = {},
                     const std::string& object = std::string(kReceiver));

    // ---- inspection ----
    const std::vector<Call>& calls() const { return calls_; }
    std::vector<Call> CallsOf(std::string_view method) const;
    size_t CountOf(std::string_view method) const;
    // Method names in call order.
    std::vector<std::string> Methods() const;
    const std::vector<std::string>& createdClasses() const { return created_; }
    void ClearCalls() { calls_.clear(); }

    std::shared_ptr<JavaObject> NewObject(const std::string& className) override;

    // Used by the fake's objects.
    JavaValue Dispatch(const std::string& className, const std::string& method,
                       const JavaArgs& args, JavaType result);
    const std::string& objectText() const { return objectText_; }

private:
    std::map<std::string, Handler, std::less<>> script_;
    std::vector<Call> calls_;
    std::vector<std::string> created_;
    std::optional<std::string> createFailure_;
    std::string objectText_ = "FakeJavaSide object";
};

}  // namespace plat::java
