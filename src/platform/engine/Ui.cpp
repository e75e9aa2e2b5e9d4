/*
 * Text cleanup, field loading and listener dispatch for the four controls. ApplyFields copies a
 * field only when it is present with the expected variant type, so an absent or mistyped field
 * leaves the current value, and it runs no listeners. Button::Click and Toggle::SetIsOn go through
 * a copy of their listener list and log whatever a listener throws.
 */
#include "platform/engine/Ui.h"

#include <array>
#include <variant>

#include "platform/engine/ComponentRegistry.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/Log.h"

namespace plat::engine {

namespace {

// Tags the label understands; anything else in angle brackets is shown as typed.
bool IsRichTextTag(std::string_view tag) {
    // A closing tag matches under the same names, "/color" as "color"; the empty tag of "<>"
    // matches none.
    if (!tag.empty() && tag.front() == '/') tag.remove_prefix(1);
    // "color=#FFFD36" gives "color"; without '=' find returns npos and the whole tag is the name.
    std::string_view name = tag.substr(0, tag.find('='));
    static constexpr std::array<std::string_view, 8> kNames = {"b",    "i",     "u",    "s",
                                                               "size", "color", "quad", "material"};
    for (auto n : kNames)
        if (name == n) return name.size() == tag.size() || tag[name.size()] == '=';
    return false;
}

// Null stands for a missing field as well as one of another type, so callers need a single test.
const bool* BoolField(const FieldMap& fields, std::string_view name) {
    const FieldValue* v = FindField(fields, name);
    return v ? std::get_if<bool>(v) : nullptr;
}

}  // namespace

std::string TextLabel::PlainText() const {
    if (!richText) return text_;
    std::string out;
    out.reserve(text_.size());
    size_t i = 0;
    while (i < text_.size()) {
        if (text_[i] == '<') {
            // An unclosed '<' or an unknown tag falls through to the copy below, one character at
            // a time, so "<<b>x" gives "<x".
            size_t close = text_.find('>', i + 1);
            if (close != std::string::npos &&
                IsRichTextTag(std::string_view(text_).substr(i + 1, close - i - 1))) {
                i = close + 1;
                continue;
            }
        }
        out += text_[i++];
    }
    return out;
}

void TextLabel::ApplyFields(const FieldMap& fields, GameObject*) {
    if (const FieldValue* v = FindField(fields, "text"))
        if (auto* s = std::get_if<std::string>(v)) text_ = *s;
    if (const bool* b = BoolField(fields, "richText")) richText = *b;
}

void Slider::ApplyFields(const FieldMap& fields, GameObject*) {
    if (const FieldValue* v = FindField(fields, "value")) {
        // A number may arrive as either variant type; at most one of these two tests matches.
        if (auto* d = std::get_if<double>(v)) value_ = static_cast<float>(*d);
        if (auto* n = std::get_if<int64_t>(v)) value_ = static_cast<float>(*n);
    }
}

void Button::Click() {
    // gameObject() is tested for null before activeInHierarchy() is called on it.
    if (!interactable || destroyed() || !gameObject() || !gameObject()->activeInHierarchy()) return;
    auto listeners = listeners_;  // a listener may add or remove listeners
    for (auto& l : listeners) {
        if (!l) continue;
        try {
            l();
        } catch (...) {
            Log::Error("Exception in click listener of '" + gameObject()->Path() +
                           "': " + DescribeCurrentException(),
                       gameObject());
        }
    }
}

void Button::ApplyFields(const FieldMap& fields, GameObject*) {
    if (const bool* b = BoolField(fields, "interactable")) interactable = *b;
}

void Toggle::SetIsOn(bool on) {
    if (isOn_ == on) return;
    // Stored before the listeners run, so one that reads isOn() sees the new state and one that
    // sets the same state again returns at once instead of recursing.
    isOn_ = on;
    auto listeners = listeners_;
    for (auto& l : listeners) {
        if (!l) continue;
        try {
            l(on);
        } catch (...) {
            Log::Error("Exception in toggle listener: " + DescribeCurrentException(), gameObject());
        }
    }
}

void Toggle::ApplyFields(const FieldMap& fields, GameObject*) {
    if (const bool* b = BoolField(fields, "isOn")) isOn_ = *b;
}

void RegisterUiComponents() {
    ComponentRegistry::Register<TextLabel>("TextLabel");
    ComponentRegistry::Register<Slider>("Slider");
    ComponentRegistry::Register<Button>("Button");
    ComponentRegistry::Register<Toggle>("Toggle");
}

}  // namespace plat::engine
