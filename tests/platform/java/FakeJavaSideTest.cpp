#include "platform/testing/FakeJavaSide.h"

#include <gtest/gtest.h>

#include "platform/engine/Component.h"
#include "platform/engine/Engine.h"
#include "platform/engine/GameObject.h"

namespace plat::java {
namespace {

// Collects the messages sent to "onPing" in their order of arrival.
class Inbox : public plat::engine::Component {
public:
    Inbox() {
        ExposeMessage("onPing", [this](const std::string& p) { received.push_back(p); });
    }
    std::vector<std::string> received;
};

TEST(FakeJavaSideTest, RecordsEveryCallWithArgumentsAndResultType) {
    auto fake = std::make_shared<FakeJavaSide>();
    auto obj = fake->NewObject("com.example.Helper");
    fake->Answer("count", int32_t{4});
    obj->Call<void>("first", {"a", int32_t{1}, true});
    EXPECT_EQ(obj->Call<int32_t>("count"), 4);

    ASSERT_EQ(fake->calls().size(), 2u);
    EXPECT_EQ(fake->calls()[0].method, "first");
    EXPECT_EQ(fake->calls()[0].args, (JavaArgs{"a", int32_t{1}, true}));
    EXPECT_EQ(fake->calls()[0].result, JavaType::Void);
    EXPECT_EQ(fake->calls()[1].result, JavaType::Int);
    EXPECT_EQ(fake->Methods(), (std::vector<std::string>{"first", "count"}));
    EXPECT_EQ(fake->createdClasses(), std::vector<std::string>{"com.example.Helper"});
}

TEST(FakeJavaSideTest, UnscriptedResultFailsLikeAMissingMethod) {
    auto fake = std::make_shared<FakeJavaSide>();
    auto obj = fake->NewObject("C");
    EXPECT_NO_THROW(obj->Call<void>("anything"));
    EXPECT_THROW(obj->Call<bool>("flag"), JavaError);
    EXPECT_EQ(fake->CountOf("flag"), 1u);  // still recorded
}

TEST(FakeJavaSideTest, WrongAnswerTypeIsATestMistake) {
    auto fake = std::make_shared<FakeJavaSide>();
    auto obj = fake->NewObject("C");
    // A bool is scripted where the call asks for an int: the answer is not converted, the call
    // throws.
    fake->Answer("width", true);
    EXPECT_THROW(obj->Call<int32_t>("width"), std::logic_error);
}

TEST(FakeJavaSideTest, ScriptedFailureAndHandlerSeeArguments) {
    auto fake = std::make_shared<FakeJavaSide>();
    auto obj = fake->NewObject("C");
    fake->Fail("explode", "java.lang.RuntimeException: boom");
    // The handler builds its answer from the arguments of the call, so "x" and "y" give "x+y".
    fake->AnswerWith("join", [](const JavaArgs& a) -> JavaValue {
        return std::optional<std::string>(a.at(0).text() + "+" + a.at(1).text());
    });
    try {
        obj->Call<void>("explode");
        FAIL() << "no throw";
    } catch (const JavaError& e) {
        EXPECT_EQ(e.method(), "explode");
        EXPECT_EQ(e.javaMessage(), "java.lang.RuntimeException: boom");
    }
    EXPECT_EQ(obj->Call<std::optional<std::string>>("join", {"x", "y"}), "x+y");
}

TEST(FakeJavaSideTest, FailCreateMakesNewObjectThrow) {
    auto fake = std::make_shared<FakeJavaSide>();
    fake->FailCreate("java.lang.NoClassDefFoundError: C");
    EXPECT_THROW(fake->NewObject("C"), JavaError);
    // A creation that fails is not listed among the created classes.
    EXPECT_TRUE(fake->createdClasses().empty());
}

TEST(FakeJavaSideTest, SentMessageArrivesAtTheNextFrame) {
    plat::engine::Engine engine;
    // SendMessage is given only a method and a text, no receiver, so the object's name matters
    // here.
    auto* inbox = engine.CreateObject("QelUnityManager")->AddComponent<Inbox>();
    auto fake = std::make_shared<FakeJavaSide>();
    fake->SendMessage("onPing", "one");
    // Sending only queues the message; the component runs in the tick, not inside the call.
    EXPECT_TRUE(inbox->received.empty());
    engine.Tick(0.02);
    EXPECT_EQ(inbox->received, std::vector<std::string>{"one"});
}

}  // namespace
}  // namespace plat::java
