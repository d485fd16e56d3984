#pragma once
// What stands behind Application's public face in each window shell. What is not the toolkit's
// (the task pool, the command handler, the main-thread queue, the bridge and its link to the page of
// the moment, the navigation rule, the public face itself in application_face.cpp) is here once; each
// shell supplies the queue's wake-up, running a script in its web view, the folder picker and run.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app.hpp"
#include "app_config.hpp"
#include "shell/bridge.hpp"
#include "shell/bridge_script.hpp"
#include "shell/main_queue.hpp"
#include "tasks.hpp"

namespace vh::shell {

// The limit on bringing a dead page back: a page whose process ends a third time within a minute (one
// that dies on every load, say) is not loaded again, so the player is never left before a window that
// reloads for ever.
class PageDeaths {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kLimit = 3;
    static constexpr std::chrono::seconds kSpan{60};

    // Notes one death. Error: the limit's death within the span, with the text the launcher ends with.
    std::expected<void, std::string> note(Clock::time_point now) {
        recent_.push_back(now);
        while (now - recent_.front() >= kSpan) recent_.pop_front();
        if (recent_.size() < kLimit) return {};
        return std::unexpected("the page's web process ended " + std::to_string(kLimit) + " times within a minute");
    }

private:
    std::deque<Clock::time_point> recent_;
};

class ShellHost {
public:
    virtual ~ShellHost() = default;

    // Safe from any thread: runs the work on the main thread. False once the event loop has ended:
    // the work is then dropped without running.
    bool post(std::function<void()> work) { return queue->post(std::move(work)); }
    // On the main thread: the system's folder dialog, owned by no window, without blocking.
    virtual void show_folder_picker(PickFolderCallback callback) = 0;
    virtual std::expected<void, std::string> run(const AppContext& context) = 0;
    // On the main thread: runs one script in the page now shown; nothing once the view is gone.
    virtual void run_script(const std::string& script) = 0;

    // Called by run() before the window exists: the bridge over this shell's glue, with the handler;
    // events go to the page now shown.
    void make_bridge(const AppContext& context, ShellGlue& glue) {
        bridge.emplace(context, glue,
                       [this](std::string_view event, std::string_view payload) { run_script(event_script(event, payload)); });
        bridge->set_command_handler(std::move(handler));
    }
    // On the main thread: one message of the page now shown. Its answers, from any thread, run in
    // whatever document is shown then, and settle a call only in the document that made it (each
    // answer names the calling document's token): the engine may have put a new document in place
    // before the shell hears of it, so no count of documents kept here could tell them apart.
    void page_message(std::string_view text, bool local) {
        bridge->on_message(text, local, [this](std::string script) {
            post([this, script = std::move(script)] { run_script(script); });
        });
    }
    // On the main thread: a new document took the page's place, and the old page's listeners went with it.
    void new_document() { bridge->page_replaced(); }
    // On the main thread: a navigation of the page itself was let through. Until its document takes
    // the page's place (new_document) or it ends without one (navigation_ended), events are kept for
    // the new page, whose listeners do not exist yet.
    void navigation_started() { bridge->hold_events(); }
    void navigation_ended() { bridge->release_events(); }
    // On the main thread: the process that ran the page ended (a crash, a kill, a memory limit) and the
    // page with it. Its listeners go at once, and events sent from now on are kept for the page that
    // takes its place, as while a navigation is on its way. Error: the page has died too often to come
    // back (see PageDeaths); the launcher then ends with that text, as a failed start does.
    std::expected<void, std::string> page_died(PageDeaths::Clock::time_point now = PageDeaths::Clock::now()) {
        bridge->page_replaced();
        bridge->hold_events();
        return deaths.note(now);
    }

    // The one rule for every navigation in the window, of the page or of a frame in it: only our own
    // pages load, so every bridge call comes from our own page.
    static bool may_navigate(std::string_view uri) { return is_own_page(uri, kPageTransport.origin); }

    std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
    TaskPool pool;
    CommandHandler handler;
    std::optional<Bridge> bridge;

private:
    PageDeaths deaths;
};

// The shell of this build.
std::unique_ptr<ShellHost> make_shell_host();

}  // namespace vh::shell
