#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/main_queue.hpp"
#include "support/patience.hpp"

namespace vh::shell {
namespace {

// A toolkit loop that only counts the wake-ups it was asked for.
struct Loop {
    MainQueue queue;
    int wakes = 0;
    bool wake_works = true;
    std::vector<std::string> ran;

    void attach() {
        queue.attach([this] {
            ++wakes;
            return wake_works;
        });
    }
    bool post(std::string name) {
        return queue.post([this, name] { ran.push_back(name); });
    }
};

TEST(MainQueue, WakesTheLoopOnlyWhenItGoesFromEmptyToNonEmpty) {
    Loop loop;
    loop.attach();
    EXPECT_EQ(loop.wakes, 0);
    for (const char* name : {"a", "b", "c"}) EXPECT_TRUE(loop.post(name));
    EXPECT_EQ(loop.wakes, 1);
    loop.queue.run();
    EXPECT_EQ(loop.ran, (std::vector<std::string>{"a", "b", "c"}));
    loop.queue.run();  // a wake-up with nothing waiting is harmless
    EXPECT_EQ(loop.ran.size(), 3u);

    loop.post("d");
    loop.post("e");
    EXPECT_EQ(loop.wakes, 2);
    loop.queue.run();
    EXPECT_EQ(loop.ran.back(), "e");
}

TEST(MainQueue, WorkPostedWhileItRunsWaitsForTheNextWakeUp) {
    Loop loop;
    loop.attach();
    loop.queue.post([&loop] {
        loop.ran.push_back("first");
        loop.post("posted by first");
        loop.post("and another");
    });
    loop.queue.run();
    EXPECT_EQ(loop.ran, (std::vector<std::string>{"first"}));
    EXPECT_EQ(loop.wakes, 2);
    loop.queue.run();
    EXPECT_EQ(loop.ran, (std::vector<std::string>{"first", "posted by first", "and another"}));
}

TEST(MainQueue, WorkBeforeTheLoopWaitsAndWakesItOnceItIsThere) {
    Loop loop;
    loop.post("early");
    loop.post("early too");
    loop.attach();
    EXPECT_EQ(loop.wakes, 1);
    loop.queue.run();
    EXPECT_EQ(loop.ran, (std::vector<std::string>{"early", "early too"}));

    Loop quiet;
    quiet.attach();  // nothing waiting: no wake-up
    EXPECT_EQ(quiet.wakes, 0);
}

// A loop whose wake-up fails as often as the test says, then works; the jobs run on the test's thread
// once a wake-up has gone through. The queue is the last member, so its retry thread ends first.
struct FlakyLoop {
    std::mutex mutex;
    std::condition_variable sent_signal;
    int failures_left = 1;
    int sent = 0;
    std::function<void()> while_failing;  // runs inside the failing wake-up, on the poster's thread
    std::vector<std::string> ran;  // only the test's thread, through run()
    MainQueue queue;

    FlakyLoop() {
        queue.attach([this] {
            std::unique_lock lock(mutex);
            if (failures_left > 0) {
                --failures_left;
                lock.unlock();
                if (while_failing) while_failing();
                return false;
            }
            ++sent;
            sent_signal.notify_all();
            return true;
        });
    }
    bool post(std::string name) {
        return queue.post([this, name] { ran.push_back(name); });
    }
    // Waits for a wake-up that must come (bounded far above any machine's time), then runs the jobs.
    ::testing::AssertionResult run_after_wake() {
        std::unique_lock lock(mutex);
        if (!sent_signal.wait_for(lock, std::chrono::seconds(60), [this] { return sent > 0; })) {
            return ::testing::AssertionFailure() << "the jobs wait with no wake-up on its way";
        }
        lock.unlock();
        queue.run();
        return ::testing::AssertionSuccess();
    }
};

TEST(MainQueue, AWakeUpThatCouldNotBeSentIsTriedAgainWithoutAnotherPost) {
    for (int failures : {1, 3}) {
        SCOPED_TRACE(failures);
        FlakyLoop loop;
        loop.failures_left = failures;
        EXPECT_TRUE(loop.post("the only job"));
        ASSERT_TRUE(loop.run_after_wake());
        EXPECT_EQ(loop.ran, std::vector<std::string>{"the only job"});
    }
}

TEST(MainQueue, APosterThatRacesAFailingWakeUpIsNotLeftWithoutOne) {
    // Thread A claims the wake-up and fails it; meanwhile B posts, sees one claimed and asks for none.
    FlakyLoop loop;
    std::mutex step_mutex;
    std::condition_variable step;
    bool a_failing = false, b_posted = false;
    loop.while_failing = [&] {
        std::unique_lock lock(step_mutex);
        a_failing = true;
        step.notify_all();
        step.wait(lock, [&] { return b_posted; });
    };
    std::thread a([&loop] { loop.post("from A"); });
    {
        std::unique_lock lock(step_mutex);
        step.wait(lock, [&] { return a_failing; });
    }
    loop.post("from B");
    {
        std::lock_guard lock(step_mutex);
        b_posted = true;
    }
    step.notify_all();
    a.join();
    ASSERT_TRUE(loop.run_after_wake());
    EXPECT_EQ(loop.ran, (std::vector<std::string>{"from A", "from B"}));
}

// Posts from its destructor, as a dropped call that answers on its way out does.
struct AnswersWhenDropped {
    MainQueue* queue;
    bool* refused;
    ~AnswersWhenDropped() { *refused = !queue->post([] {}); }
};

TEST(MainQueue, OnceClosedItRefusesWorkAndDropsWhatWaitsUnrun) {
    Loop loop;
    loop.attach();
    bool refused = false;
    auto dropped = std::make_shared<AnswersWhenDropped>(AnswersWhenDropped{&loop.queue, &refused});
    loop.queue.post([dropped] {});
    dropped.reset();
    loop.post("never runs");
    loop.queue.close();  // must not deadlock on the post from the dropped job
    EXPECT_TRUE(refused);
    EXPECT_FALSE(loop.post("too late"));
    loop.queue.run();
    EXPECT_TRUE(loop.ran.empty());
}

TEST(MainQueue, AJobThatClosesTheQueueStopsTheRestOfItsBatch) {
    Loop loop;
    loop.attach();
    loop.post("before");
    loop.queue.post([&loop] { loop.queue.close(); });
    loop.post("after the close");
    loop.queue.run();
    EXPECT_EQ(loop.ran, (std::vector<std::string>{"before"}));
}

TEST(MainQueue, ManyThreadsPostingNeverLoseAJobAndEachRunAnswersOneWakeUp) {
    constexpr int kThreads = 4, kJobs = 2000;
    MainQueue queue;
    std::mutex mutex;
    std::condition_variable woken;
    int wakes_waiting = 0, wakes = 0, runs = 0;
    queue.attach([&] {
        std::lock_guard lock(mutex);
        ++wakes_waiting;
        ++wakes;
        woken.notify_one();
        return true;
    });
    int done = 0;  // only the main thread touches it, inside jobs
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&queue, &done] {
            for (int i = 0; i < kJobs; ++i) queue.post([&done] { ++done; });
        });
    }
    while (done < kThreads * kJobs) {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(woken.wait_for(lock, vh::test::kMustHappen, [&] { return wakes_waiting > 0; }))
            << "jobs wait with no wake-up on its way: " << done << " of " << kThreads * kJobs << " ran";
        --wakes_waiting;
        lock.unlock();
        queue.run();
        ++runs;
    }
    for (auto& poster : posters) poster.join();
    EXPECT_EQ(done, kThreads * kJobs);
    std::lock_guard lock(mutex);
    EXPECT_EQ(wakes, runs + wakes_waiting);
    EXPECT_LE(wakes_waiting, 1);
}

}  // namespace
}  // namespace vh::shell
