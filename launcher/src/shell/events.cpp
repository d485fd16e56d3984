/*
 * Keeps each event's listener ids and a per-event queue of emissions that could not be heard yet,
 * delivering through the one Deliver callback. emit delivers at once only when not held and a
 * listener exists; otherwise it queues, and listen or release later flush the queue in emission
 * order.
 */
#include "shell/events.hpp"

#include <algorithm>

namespace vh::shell {

bool valid_event_name(std::string_view name) {
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '/' || c == ':' || c == '_';
    });
}

void EventBus::listen(const std::string& event, std::uint64_t id) {
    listeners_[event].insert(id);
    // While held, a new listener gets nothing kept; the queue waits for reset and the next
    // listener.
    if (!held_) flush(event);
}

void EventBus::flush(const std::string& event) {
    const auto queued = queued_.find(event);
    if (queued == queued_.end()) return;
    // Moved out and erased before delivering, so a nested emit or flush during deliver_ cannot see
    // or repeat these payloads.
    std::vector<std::string> payloads = std::move(queued->second);
    queued_.erase(queued);
    for (const std::string& payload : payloads) deliver_(event, payload);
}

void EventBus::unlisten(const std::string& event, std::uint64_t id) {
    const auto it = listeners_.find(event);
    if (it == listeners_.end()) return;
    it->second.erase(id);
    if (it->second.empty()) listeners_.erase(it);
}

void EventBus::emit(const std::string& event, std::string payload_json) {
    if (!held_ && has_listener(event)) {
        deliver_(event, payload_json);
    } else {
        queued_[event].push_back(std::move(payload_json));
    }
}

void EventBus::reset() {
    listeners_.clear();
    held_ = false;
}

void EventBus::hold() { held_ = true; }

void EventBus::release() {
    held_ = false;
    // Names are gathered first, so the walk over listeners_ ends before any delivery runs.
    std::vector<std::string> heard;
    for (const auto& [event, ids] : listeners_) {
        if (queued_.contains(event)) heard.push_back(event);
    }
    for (const std::string& event : heard) flush(event);
}

bool EventBus::has_listener(std::string_view event) const { return listeners_.contains(event); }

}  // namespace vh::shell
