/*
 * Scripts, records and answers Java calls in memory. Objects made by NewObject forward each
 * CallStatic to the fake that made them, so they share one script table and one call log. The
 * scripting methods store a handler per method name, and Dispatch logs the call, finds the
 * handler, runs it and checks the type of its answer. Scripts are keyed by method name alone, so
 * two classes with a method of the same name get the same answer.
 */
#include "platform/testing/FakeJavaSide.h"

#include <stdexcept>

#include "platform/engine/Engine.h"

namespace plat::java {

namespace {

// Shares ownership of the fake, so an object that outlives the test's own pointer can still
// dispatch. The fake keeps just class names in return, which avoids an ownership cycle.
class FakeJavaObject : public JavaObject {
public:
    FakeJavaObject(std::shared_ptr<FakeJavaSide> side, std::string className)
        : side_(std::move(side)), className_(std::move(className)) {}
    const std::string& ClassName() const override { return className_; }
    std::string ToString() override { return side_->objectText(); }
    JavaValue CallStatic(const std::string& method, const JavaArgs& args,
                         JavaType result) override {
        return side_->Dispatch(className_, method, args, result);
    }

private:
    std::shared_ptr<FakeJavaSide> side_;
    std::string className_;
};

}  // namespace

void FakeJavaSide::Answer(const std::string& method, JavaValue value) {
    script_[method] = [value](const JavaArgs&) { return value; };
}

void FakeJavaSide::AnswerWith(const std::string& method, Handler handler) {
    script_[method] = std::move(handler);
}

void FakeJavaSide::Fail(const std::string& method, std::string javaMessage) {
    script_[method] = [method, javaMessage](const JavaArgs&) -> JavaValue {
        throw JavaError("FakeJavaSide", method, javaMessage);
    };
}

// Stays in force for later NewObject calls, even with an empty message, since the optional is then
// set. Objects created earlier keep answering.
void FakeJavaSide::FailCreate(std::string javaMessage) {
    createFailure_ = std::move(javaMessage);
}

void FakeJavaSide::SendMessage(const std::string& method, const std::string& payload,
                               const std::string& object) {
    plat::engine::Engine::Current().PostMessage(object, method, payload);
}

std::vector<FakeJavaSide::Call> FakeJavaSide::CallsOf(std::string_view method) const {
    std::vector<Call> out;
    for (const auto& c : calls_)
        if (c.method == method) out.push_back(c);
    return out;
}

size_t FakeJavaSide::CountOf(std::string_view method) const {
    size_t n = 0;
    for (const auto& c : calls_)
        if (c.method == method) ++n;
    return n;
}

std::vector<std::string> FakeJavaSide::Methods() const {
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.method);
    return out;
}

std::shared_ptr<JavaObject> FakeJavaSide::NewObject(const std::string& className) {
    if (createFailure_) throw JavaError(className, "<init>", *createFailure_, "()V");
    created_.push_back(className);
    // shared_from_this needs the fake itself to be owned by a shared_ptr.
    return std::make_shared<FakeJavaObject>(shared_from_this(), className);
}

JavaValue FakeJavaSide::Dispatch(const std::string& className, const std::string& method,
                                 const JavaArgs& args, JavaType result) {
    // Logged before the lookup, so calls that go on to throw are counted too.
    calls_.push_back(Call{method, args, result});
    auto it = script_.find(method);
    if (it == script_.end()) {
        if (result == JavaType::Void) return std::monostate{};
        throw JavaError(className, method, "FakeJavaSide: no answer scripted",
                        MethodSignature(args, result));
    }
    // Copy: the handler may re-script the fake while it runs.
    Handler handler = it->second;
    JavaValue value = handler(args);
    // The handler has already run for its side effects; a void call drops its value, whatever the
    // type.
    if (result == JavaType::Void) return std::monostate{};
    if (TypeOf(value) != result) {
        throw std::logic_error("FakeJavaSide: answer for " + method + " is a " +
                               std::string(ToString(TypeOf(value))) + ", the call wants a " +
                               std::string(ToString(result)));
    }
    return value;
}

}  // namespace plat::java
