/*
 * Tests the label, button, toggle and slider components without any rendering, by setting their
 * state and calling their methods directly. Listeners append to local vectors, which shows both
 * whether they ran and in what order. The last test goes through the registry and a template,
 * where field values have to reach the matching control.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/engine/ComponentRegistry.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Log.h"
#include "platform/engine/Ui.h"

using namespace plat::engine;
using ::testing::ElementsAre;

namespace {

TEST(Ui, PlainTextDropsOnlyRichTextTags) {
    Engine engine;
    auto* label = engine.CreateObject("lbl_Loading")->AddComponent<TextLabel>();
    struct Row {
        const char* text;
        const char* plain;
    };
    // A tag is dropped only if its name is known, so "<unknown>" and a plain "a < b > c" survive.
    // A known tag is dropped even when it is never closed.
    for (const Row& row : {
             Row{"Game is loading, please wait...(<color=#FFFD36>60%</color>)",
                 "Game is loading, please wait...(60%)"},
             Row{"<b>bold</b> <i>it</i> <size=20>big</size>", "bold it big"},
             Row{"a < b > c", "a < b > c"},
             Row{"<unknown>x</unknown>", "<unknown>x</unknown>"},
             Row{"<color=red>open", "open"},
             Row{"no tags", "no tags"},
         }) {
        label->SetText(row.text);
        EXPECT_EQ(label->PlainText(), row.plain) << row.text;
    }
    // With rich text off, the same markup counts as ordinary characters.
    label->richText = false;
    label->SetText("<b>x</b>");
    EXPECT_EQ(label->PlainText(), "<b>x</b>");
}

TEST(Ui, ButtonRunsListenersInOrderOnlyWhenClickable) {
    ScopedLogCapture log;
    Engine engine;
    GameObject* panel = engine.CreateObject("Panel");
    auto* button = engine.CreateObject("btn_Retry", panel)->AddComponent<Button>();
    std::vector<int> calls;
    button->AddListener([&] { calls.push_back(1); });
    button->AddListener([] { throw std::runtime_error("listener broke"); });
    button->AddListener([&] { calls.push_back(3); });
    button->Click();
    // The throwing listener does not stop the third one: Click catches the exception, logs its
    // message and goes on.
    EXPECT_THAT(calls, ElementsAre(1, 3));
    EXPECT_TRUE(log->ContainsSubstring("listener broke"));
    // An inactive parent is enough to block the click, and so is interactable being false on an
    // active button. Neither attempt may add to calls.
    panel->SetActive(false);
    button->Click();
    panel->SetActive(true);
    button->interactable = false;
    button->Click();
    EXPECT_THAT(calls, ElementsAre(1, 3));
    button->interactable = true;
    button->RemoveAllListeners();
    button->Click();
    EXPECT_THAT(calls, ElementsAre(1, 3));
}

TEST(Ui, ToggleListenersRunOnChangeOnly) {
    Engine engine;
    auto* toggle = engine.CreateObject("togAgree")->AddComponent<Toggle>();
    std::vector<bool> seen;
    toggle->AddListener([&](bool on) { seen.push_back(on); });
    // The toggle starts off, so this is no change and stays silent. Click then reports true,
    // SetIsOn(true) is again no change, and the last Click reports false.
    toggle->SetIsOn(false);
    toggle->Click();
    toggle->SetIsOn(true);
    toggle->Click();
    EXPECT_THAT(seen, ElementsAre(true, false));
}

TEST(Ui, RegisteredControlsTakeTheirFields) {
    // Must come before Instantiate, which would otherwise log these types as unknown and leave
    // them out.
    RegisterUiComponents();
    for (const char* name : {"TextLabel", "Slider", "Button", "Toggle"})
        EXPECT_TRUE(ComponentRegistry::Has(name)) << name;
    Engine engine;
    ObjectTemplate tmpl{"Loading",
                        true,
                        {{"TextLabel", {{"text", std::string("0%")}}},
                         {"Slider", {{"value", 0.25}}},
                         {"Toggle", {{"isOn", true}}},
                         {"Button", {{"interactable", false}}}},
                        {}};
    GameObject* o = engine.Instantiate(tmpl);
    EXPECT_EQ(o->GetComponent<TextLabel>()->text(), "0%");
    EXPECT_FLOAT_EQ(o->GetComponent<Slider>()->value(), 0.25f);
    EXPECT_TRUE(o->GetComponent<Toggle>()->isOn());
    EXPECT_FALSE(o->GetComponent<Button>()->interactable);
    Slider* slider = o->GetComponent<Slider>();
    // A whole number arrives as int64_t and not as double, and the slider has to accept both.
    slider->ApplyFields({{"value", int64_t{1}}}, o);
    EXPECT_FLOAT_EQ(slider->value(), 1.0f);
}

}  // namespace
