#include "platform/engine/Component.h"

#include <stdexcept>

#include "platform/engine/Engine.h"
#include "platform/engine/GameObject.h"

namespace plat::engine {

Component::Component() = default;

Component::~Component() {
    // The engine keeps plain pointers for the frame loop; drop them. After the
    // engine is gone (engine_ cleared) there is nothing left to tell.
    if (owner_ && owner_->engine_) owner_->engine_->ForgetComponent(this);
}

Engine& Component::engine() const {
    return owner_ ? owner_->engine() : Engine::Current();
}

void Component::StartCoroutine(FrameTask task) {
    if (task.Done()) return;  // finished before its first wait: nothing to host
    if (!owner_) throw std::logic_error("StartCoroutine on a component that is not on an object");
    engine().AddTask(this, std::move(task));
}

void Component::StopAllCoroutines() {
    if (owner_ && owner_->engine_) owner_->engine_->StopTasks(this);
}

void Component::Invoke(std::string method, float seconds) {
    if (!owner_) throw std::logic_error("Invoke on a component that is not on an object");
    engine().ScheduleInvoke(this, std::move(method), seconds);
}

void Component::CancelInvoke() {
    if (owner_ && owner_->engine_) owner_->engine_->CancelInvokes(this);
}

bool Component::CallMethod(std::string_view method, const std::optional<std::string>& arg) {
    auto it = methods_.find(method);
    if (it == methods_.end()) return false;
    // A copy: the method may replace its own table entry while it runs.
    auto fn = it->second;
    fn(arg);
    return true;
}

bool Component::HasMethod(std::string_view method) const {
    return methods_.find(method) != methods_.end() || HasScriptMethod(method);
}

void Component::ExposeMethod(std::string name, std::function<void()> fn) {
    if (!fn) return;
    methods_[std::move(name)] = [fn = std::move(fn)](const std::optional<std::string>&) { fn(); };
}

void Component::ExposeMessage(std::string name, std::function<void(const std::string&)> fn) {
    if (!fn) return;
    methods_[std::move(name)] = [fn = std::move(fn)](const std::optional<std::string>& arg) {
        fn(arg ? *arg : std::string());
    };
}

}  // namespace plat::engine
