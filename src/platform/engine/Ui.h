// Headless UI controls. Panels are plain objects shown and hidden with
// GameObject::SetActive. The player presents these in the terminal; tests click them.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/engine/Component.h"

namespace plat::engine {

class TextLabel : public Component {
  public:
    const std::string& text() const { return text_; }
    void SetText(std::string text) { text_ = std::move(text); }
    bool richText = true;
    // The text without rich-text tags ("<color=#FFFD36>60%</color>" -> "60%").
    std::string PlainText() const;
    // "text" and "richText".
    void ApplyFields(const FieldMap& fields, GameObject* root) override;

  private:
    std::string text_;
};

class Slider : public Component {
  public:
    float value() const { return value_; }
    void SetValue(float v) { value_ = v; }
    // "value".
    void ApplyFields(const FieldMap& fields, GameObject* root) override;

  private:
    float value_ = 0;
};

class Button : public Component {
  public:
    using Listener = std::function<void()>;
    void AddListener(Listener l) { listeners_.push_back(std::move(l)); }
    void RemoveAllListeners() { listeners_.clear(); }
    // A click: runs the listeners in the order they were added (only while the
    // button is interactable and its object is active in the hierarchy, as a user
    // could not click it otherwise). A listener that throws is logged; the others still run.
    void Click();
    bool interactable = true;
    void ApplyFields(const FieldMap& fields, GameObject* root) override;  // "interactable"

  private:
    std::vector<Listener> listeners_;
};

class Toggle : public Component {
  public:
    using Listener = std::function<void(bool)>;
    bool isOn() const { return isOn_; }
    // Sets the state; listeners run when it changes (as for a user click).
    void SetIsOn(bool on);
    // A user click: flips the state.
    void Click() { SetIsOn(!isOn_); }
    void AddListener(Listener l) { listeners_.push_back(std::move(l)); }
    // "isOn" (sets the state without running listeners).
    void ApplyFields(const FieldMap& fields, GameObject* root) override;

  private:
    bool isOn_ = false;
    std::vector<Listener> listeners_;
};

// Registers TextLabel, Slider, Button and Toggle under those names.
void RegisterUiComponents();

}  // namespace plat::engine
