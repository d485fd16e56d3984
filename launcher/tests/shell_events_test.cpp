/*
 * Checks EventBus, which hands each emitted event and payload to a delivery callback, plus the
 * rules for valid event names. The tests show that an emission is delivered once while its event
 * has a listener. Otherwise it is queued and replayed in order when that event gets its first
 * listener. unlisten of the last listener and reset both make emissions queue again. hold keeps
 * every emission until reset or release, and release delivers the held ones to events that still
 * have listeners.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "shell/events.hpp"

namespace vh::shell {
namespace {

struct Recorder {
    std::vector<std::pair<std::string, std::string>> delivered;
    // The callback captures this, so each test builds one Recorder in place and reads what its own
    // bus delivered.
    EventBus bus{[this](std::string_view e, std::string_view p) { delivered.emplace_back(e, p); }};
};

using Deliveries = std::vector<std::pair<std::string, std::string>>;

TEST(EventBus, DeliversOncePerEmissionWhileAListenerExists) {
    Recorder r;
    r.bus.listen("download-progress", 1);
    r.bus.listen("download-progress", 2);  // the page fans one delivery out to both
    // The payload goes to the callback as given, unparsed.
    r.bus.emit("download-progress", "{\"pct\":1.0}");
    EXPECT_EQ(r.delivered, (Deliveries{{"download-progress", "{\"pct\":1.0}"}}));
}

TEST(EventBus, KeepsEarlyEmissionsInOrderUntilTheFirstListenerOfThatEvent) {
    Recorder r;
    r.bus.emit("download-progress", "1");
    r.bus.emit("other", "x");
    r.bus.emit("download-progress", "2");
    EXPECT_TRUE(r.delivered.empty());

    r.bus.listen("download-progress", 7);
    // Listening replays only that event's queue, synchronously; "other" stays queued.
    EXPECT_EQ(r.delivered, (Deliveries{{"download-progress", "1"}, {"download-progress", "2"}}));

    r.bus.listen("download-progress", 8);  // nothing left to replay
    r.bus.emit("download-progress", "3");
    // Three deliveries: the two replayed plus one live emission.
    EXPECT_EQ(r.delivered.size(), 3u);

    r.bus.listen("other", 9);
    EXPECT_EQ(r.delivered.back(), (std::pair<std::string, std::string>{"other", "x"}));
}

TEST(EventBus, QueuesAgainOnceTheLastListenerLeavesOrThePageIsReplaced) {
    Recorder r;
    r.bus.listen("e", 1);
    r.bus.listen("e", 2);
    r.bus.unlisten("e", 1);
    r.bus.emit("e", "still heard");
    r.bus.unlisten("e", 2);
    r.bus.unlisten("e", 2);  // twice is harmless
    // With no listener left this emission is queued, not dropped.
    r.bus.emit("e", "kept");
    EXPECT_EQ(r.delivered, (Deliveries{{"e", "still heard"}}));

    r.bus.listen("e", 3);
    // reset drops listeners but keeps the queue, so "kept" survives into the next page.
    r.bus.reset();
    EXPECT_FALSE(r.bus.has_listener("e"));
    r.bus.emit("e", "after reload");
    r.bus.listen("e", 1);
    EXPECT_EQ(r.delivered, (Deliveries{{"e", "still heard"}, {"e", "kept"}, {"e", "after reload"}}));
}

TEST(EventBus, HoldsEverythingForANewPageOnItsWay) {
    Recorder r;
    r.bus.listen("e", 1);
    r.bus.emit("e", "before");
    // From here on even an event with a listener is kept instead of delivered.
    r.bus.hold();
    r.bus.emit("e", "for the new page");
    r.bus.emit("other", "also");
    r.bus.listen("other", 2);  // the old page, still running, gets nothing kept for the new one
    EXPECT_EQ(r.delivered, (Deliveries{{"e", "before"}}));

    r.bus.reset();  // the new page is in
    r.bus.emit("e", "after");
    r.bus.listen("e", 3);
    r.bus.listen("other", 4);
    // Held and queued emissions are replayed per event as each event gets its listener, so "other"
    // comes last.
    EXPECT_EQ(r.delivered, (Deliveries{{"e", "before"}, {"e", "for the new page"}, {"e", "after"}, {"other", "also"}}));
    r.bus.emit("e", "live");
    EXPECT_EQ(r.delivered.back(), (std::pair<std::string, std::string>{"e", "live"}));
}

TEST(EventBus, AReleasedHoldGoesToTheListenersThatStayed) {
    Recorder r;
    r.bus.listen("e", 1);
    r.bus.hold();
    r.bus.emit("e", "1");
    r.bus.emit("nobody", "x");
    r.bus.emit("e", "2");
    EXPECT_TRUE(r.delivered.empty());
    // Releasing delivers held emissions only for events with listeners; "nobody" stays queued.
    r.bus.release();
    EXPECT_EQ(r.delivered, (Deliveries{{"e", "1"}, {"e", "2"}}));
    r.bus.emit("e", "3");  // live again
    r.bus.listen("nobody", 2);
    EXPECT_EQ(r.delivered, (Deliveries{{"e", "1"}, {"e", "2"}, {"e", "3"}, {"nobody", "x"}}));
}

TEST(EventNames, LettersDigitsAndFourMarks) {
    // Valid names use ASCII letters, digits and the marks '-', ':', '/' and '_'; empty and
    // non-ASCII names are rejected.
    for (std::string_view good : {"download-progress", "a", "A9", "ns:event/sub_part"}) {
        EXPECT_TRUE(valid_event_name(good)) << good;
    }
    for (std::string_view bad : {"", "with space", "dot.name", "quote\"", "paren()", "ünï"}) {
        EXPECT_FALSE(valid_event_name(bad)) << bad;
    }
}

}  // namespace
}  // namespace vh::shell
