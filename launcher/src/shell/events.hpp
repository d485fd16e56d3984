#pragma once
// Event delivery to the page. Lives on the main thread; the shell marshals emissions onto it.
// A page only hears events while a listener for them exists, so emissions for an event nobody
// listens to yet are kept and handed over, in order, once the first listener for it appears. While
// a new page is on its way, emissions are kept for it the same way.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vh::shell {

// Letters, digits, "-", "/", ":" and "_", at least one.
bool valid_event_name(std::string_view name);

class EventBus {
public:
    // Hands one emission to the page, which fans it out to each of its listeners for the event.
    using Deliver = std::function<void(std::string_view event, std::string_view payload_json)>;

    explicit EventBus(Deliver deliver) : deliver_(std::move(deliver)) {}

    void listen(const std::string& event, std::uint64_t id);
    void unlisten(const std::string& event, std::uint64_t id);
    void emit(const std::string& event, std::string payload_json);
    // The page was replaced: its listeners went with it, and what was held waits for the new page's.
    void reset();
    // A new page is on its way: until reset or release, every emission is kept for the new page's
    // listeners, and the old page's new listeners get nothing kept.
    void hold();
    // The old page stays after all: what was kept goes to its listeners.
    void release();

    bool has_listener(std::string_view event) const;

private:
    // Hands what was kept for the event to the page, in order.
    void flush(const std::string& event);

    Deliver deliver_;
    std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
    std::map<std::string, std::vector<std::string>, std::less<>> queued_;
    bool held_ = false;
};

}  // namespace vh::shell
