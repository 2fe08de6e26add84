#pragma once
// Events for the front end leave the back end through one interface: the shell
// implements it for the web view, tests record what was emitted.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mavo::core {

class EventSink {
public:
    virtual ~EventSink() = default;
    // window: the label of the one window to receive it; none means every window.
    virtual void emit(std::string_view name, nlohmann::json payload,
                      std::optional<std::string> window = std::nullopt) = 0;
};

// Drops everything; for code paths that run without a front end.
class NullEventSink final : public EventSink {
public:
    void emit(std::string_view, nlohmann::json, std::optional<std::string>) override {}
};

// Keeps every event in order; safe to call from several threads.
class RecordingEventSink final : public EventSink {
public:
    struct Event {
        std::string name;
        nlohmann::json payload;
        std::optional<std::string> window;
    };

    void emit(std::string_view name, nlohmann::json payload,
              std::optional<std::string> window = std::nullopt) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(name), std::move(payload), std::move(window)});
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::vector<Event> named(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<Event> out;
        for (const auto& e : events_)
            if (e.name == name) out.push_back(e);
        return out;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace mavo::core
