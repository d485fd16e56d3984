/*
 * Tests for the shell's page bridge, which reads page messages of the form TOKEN:ID:JSON, answers
 * each call with a resolve script naming the token and id, and routes calls through a gate that
 * checks the command name and the page's origin. A fake toolkit (FakeGlue) and a Page wrapper
 * around a real Bridge record what the page would see, both as scripts and as window calls. The
 * tests cover message parsing, the window, app, dialog and event modules, and responders that
 * answer only once. HandHost drives a ShellHost's job queue by hand to check how answers and held
 * events follow document changes, navigations and page deaths. Further tests cover the page-death
 * limit, the generated bridge script and the origin rule.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_config.hpp"
#include "shell/bridge.hpp"
#include "shell/bridge_script.hpp"
#include "shell/builtin_window.hpp"
#include "shell/shell_host.hpp"

namespace vh::shell {
namespace {

// Stands in for the toolkit: a window of 1500 x 990 physical pixels at scale 1.5 on one monitor,
// recording what the bridge asked it to do.
struct FakeGlue final : ShellGlue {
    // Names of the window actions the bridge asked for, in order, so tests can check which calls
    // reached the window and which were refused.
    std::vector<std::string> window_calls;
    // Responder of the dialog shown last; tests answer it or reset it to act as the dialog
    // closing.
    std::shared_ptr<Responder> open_dialog;
    // Options of the last file dialog, compared field by field in the DialogModule tests.
    std::optional<FileDialog> asked_dialog;
    // The point passed to monitor_at, checked to see how fractional coordinates from the page were
    // turned into integers.
    std::optional<Point> asked_point;

    void minimize() override { window_calls.emplace_back("minimize"); }
    void close() override { window_calls.emplace_back("close"); }
    // Returns a null JSON value, so the page's call resolves to null.
    Answer start_dragging() override {
        window_calls.emplace_back("start_dragging");
        return json::Value();
    }
    void toggle_maximize() override { window_calls.emplace_back("toggle_maximize"); }
    Size inner_size() override { return {1500, 990}; }
    Size outer_size() override { return {1500, 990}; }
    Point inner_position() override { return {210, 45}; }
    Point outer_position() override { return {210, 45}; }
    double scale_factor() override { return 1.5; }
    std::string title() override { return "Varnhold"; }
    // Only visible, focused and enabled are set; every other flag keeps WindowFlags' default,
    // which is what the is_maximizable and is_focused answers are checked against.
    WindowFlags flags() override {
        WindowFlags f;
        f.visible = f.focused = f.enabled = true;
        return f;
    }
    bool dark_theme() override { return true; }
    // A single monitor; primary_monitor and monitors reuse it, so all three queries agree.
    std::optional<Monitor> current_monitor() override { return Monitor{"DISPLAY1", {0, 0}, {1920, 1080}, 1.5}; }
    std::optional<Monitor> primary_monitor() override { return current_monitor(); }
    std::vector<Monitor> monitors() override { return {*current_monitor()}; }
    // Records the point and reports no monitor there, so the page's call resolves to null.
    std::optional<Monitor> monitor_at(Point point) override {
        asked_point = point;
        return std::nullopt;
    }
    Point cursor_position() override { return {7, 8}; }
    Size webview_size() override { return {1500, 990}; }
    // Keeps the responder without answering, so the call stays open until a test answers it or
    // drops it.
    void show_message(MessageDialog, std::shared_ptr<Responder> responder) override { open_dialog = std::move(responder); }
    void show_file_dialog(FileDialog dialog, std::shared_ptr<Responder> responder) override {
        asked_dialog = std::move(dialog);
        open_dialog = std::move(responder);
    }
};

// A bridge over the real context, with the page's side recorded as the scripts it was sent.
struct Page {
    // Built from an empty configuration, so app name and identifier are the context's defaults.
    AppContext context = build_app_context({});
    FakeGlue glue;
    std::vector<std::string> scripts;
    // Event scripts handed to the bridge's event sink, formatted with event_script so tests
    // compare them literally.
    std::vector<std::string> events;
    // Names of the calls that reached the program's own handler, as opposed to the built-in
    // modules.
    std::vector<std::string> dispatched;
    // Declared after context, glue and events because members are built in declaration order, and
    // the bridge takes references to them and a lambda that pushes into events.
    Bridge bridge{context, glue,
                  [this](std::string_view e, std::string_view p) { events.push_back(event_script(e, p)); }};

    Page() {
        // Takes only get_state; returning false for any other name lets the bridge answer "not
        // found" itself, as the Get_State case shows.
        bridge.set_command_handler([this](CommandCall call) {
            if (call.name != "get_state") return false;
            dispatched.push_back(call.name);
            call.respond(json::Value("state"));
            return true;
        });
    }
    // Sends one message ("ID:JSON") of the document kToken from a page of our origin (or a foreign one)
    // and returns what came back.
    std::vector<std::string> send(std::string_view text, bool local = true) {
        // Cleared first so the result holds only this message's scripts; answers given later
        // through a kept responder still land here through the captured callback.
        scripts.clear();
        // Prefixes the document token, so "3:{...}" reaches the bridge as "d0c:3:{...}".
        bridge.on_message(std::string(kToken) + ":" + std::string(text), local,
                          [this](std::string script) { scripts.push_back(std::move(script)); });
        return scripts;
    }
    static constexpr std::string_view kToken = "d0c";
};

// Expected output for a single answer: exactly one resolve script for call id under kToken.
std::vector<std::string> answered(std::uint64_t id, const Answer& answer) {
    return {resolve_script(Page::kToken, id, answer)};
}

// The resolve script of a successful call of document `token` whose value is written exactly as `json`.
std::string resolved(std::uint64_t id, std::string_view json, std::string_view token = Page::kToken) {
    // Writes the script out literally, so tests can pin the exact JSON shape and key order of a
    // value.
    return "window.__VARNHOLD_IPC__&&window.__VARNHOLD_IPC__.resolve(\"" + std::string(token) + "\"," +
           std::to_string(id) + ",true," + std::string(json) + ")";
}

TEST(ParseMessage, ReadsTheDocumentAndTheIdBeforeTheJsonSoABrokenCallStillHasThem) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> id;  // nothing: no call to answer
        bool readable;
    };
    // A token exactly kMaxTokenSize long is accepted; the case one character longer is rejected.
    const std::string longest(kMaxTokenSize, 'f');
    // The id is the largest uint64 and must be plain decimal without a leading zero or sign; any
    // readable id gives a message even when its JSON is broken (a lone surrogate, nesting 200 deep
    // where 100 passes, a non-string cmd, a non-object body, trailing text), so the call can still
    // be answered.
    const std::vector<Case> cases = {
        {R"(a1:7:{"cmd":"get_state","args":null})", 7, true},
        {R"(Z:18446744073709551615:{"cmd":"x"})", 18446744073709551615u, true},
        {longest + R"(:1:{"cmd":"x"})", 1, true},
        {R"(a1:3:{"cmd":"x","args":{"s":"\udc00"}})", 3, false},  // lone surrogate
        {R"(a1:4:{"cmd":"x","args":)" + std::string(200, '[') + std::string(200, ']') + "}", 4, false},  // too deep
        {R"(a1:4:{"cmd":"x","args":)" + std::string(100, '[') + std::string(100, ']') + "}", 4, true},
        {R"(a1:5:{"cmd":5})", 5, false},
        {R"(a1:6:["cmd"])", 6, false},
        {"a1:8:", 8, false},
        {"a1:8:{\"cmd\":\"x\"}:more", 8, false},
        // No document to answer to: no token, a token that is not letters and digits, or too long.
        {R"(7:{"cmd":"get_state"})", std::nullopt, false},
        {R"(:7:{"cmd":"get_state"})", std::nullopt, false},
        {R"(a-1:7:{"cmd":"get_state"})", std::nullopt, false},
        {R"("a":7:{"cmd":"get_state"})", std::nullopt, false},
        {longest + R"(f:1:{"cmd":"x"})", std::nullopt, false},
        {R"({"id":1,"cmd":"get_state"})", std::nullopt, false},
        {R"(a1::{"cmd":"x"})", std::nullopt, false},
        {R"(a1:07:{"cmd":"x"})", std::nullopt, false},
        {R"(a1:-1:{"cmd":"x"})", std::nullopt, false},
        {R"(a1:18446744073709551616:{"cmd":"x"})", std::nullopt, false},
    };
    for (const Case& c : cases) {
        const auto message = parse_message(c.text);
        // ASSERT, not EXPECT, because the lines after it dereference the message and the id.
        ASSERT_EQ(message.has_value(), c.id.has_value()) << c.text;
        if (!message) continue;
        EXPECT_EQ(message->id, *c.id) << c.text;
        EXPECT_EQ(message->call.has_value(), c.readable) << c.text;
    }
    // One fully readable message, checking that the token, command and arguments come through.
    const auto call = parse_message(R"(k9:9:{"cmd":"open_url","args":{"url":"https://a"}})");
    ASSERT_TRUE(call && call->call);
    EXPECT_EQ(call->token, "k9");
    EXPECT_EQ(call->call->cmd, "open_url");
    EXPECT_EQ(*call->call->args.find("url")->as_string(), "https://a");
}

TEST(Bridge, AnswersEveryCallExactlyOnceEvenWhenItsJsonCannotBeRead) {
    Page page;
    const Answer unreadable = std::unexpected(std::string("invalid call: its message is not JSON this shell can read"));
    // An unreadable body still gets exactly one error answer under its own id, and the handler is
    // never called.
    EXPECT_EQ(page.send(R"(3:{"cmd":"get_state","args":{"s":"\ud800"}})"), answered(3, unreadable));
    EXPECT_EQ(page.send("4:{\"cmd\":\"get_state\",\"args\":" + std::string(300, '[') + std::string(300, ']') + "}"),
              answered(4, unreadable));
    EXPECT_EQ(page.send(R"(5:{"args":{}})"),
              answered(5, std::unexpected(std::string("invalid call: the message names no command"))));
    // Without a readable id there is nothing to address an answer to, so nothing is sent.
    EXPECT_TRUE(page.send("no id at all").empty());
    EXPECT_TRUE(page.dispatched.empty());
}

TEST(Bridge, RoutesThroughTheGateByNameAndOrigin) {
    Page page;
    const auto refused = [](std::uint64_t id, std::string_view name) {
        return answered(id, std::unexpected("Command " + std::string(name) + " not allowed by ACL"));
    };
    EXPECT_EQ(page.send(R"(1:{"cmd":"get_state"})"), answered(1, json::Value("state")));
    // Names are matched case by case, so Get_State is unknown rather than refused.
    EXPECT_EQ(page.send(R"(2:{"cmd":"Get_State"})"),
              answered(2, std::unexpected(std::string("Command Get_State not found"))));
    // minimize passes the gate and reaches the glue; set_size on the next line is refused before
    // it could.
    EXPECT_EQ(page.send(R"(3:{"cmd":"plugin:window|minimize"})"), answered(3, json::Value()));
    EXPECT_EQ(page.send(R"(4:{"cmd":"plugin:window|set_size"})"), refused(4, "plugin:window|set_size"));
    // The app module answers from the context, here built from an empty configuration.
    EXPECT_EQ(page.send(R"(5:{"cmd":"plugin:app|name"})"), answered(5, json::Value("Varnhold")));
    EXPECT_EQ(page.send(R"(6:{"cmd":"plugin:app|identifier"})"), answered(6, json::Value("ua.varnhold.launcher")));
    // A foreign page reaches nothing: neither the program's commands nor the built-in ones.
    EXPECT_EQ(page.send(R"(7:{"cmd":"get_state"})", false), refused(7, "get_state"));
    EXPECT_EQ(page.send(R"(8:{"cmd":"plugin:window|close"})", false), refused(8, "plugin:window|close"));
    EXPECT_EQ(page.dispatched, std::vector<std::string>{"get_state"});
    EXPECT_EQ(page.glue.window_calls, std::vector<std::string>{"minimize"});
}

TEST(Bridge, WindowModuleAnswersInThePagesShapesAndKeepsAFixedWindowAsItIs) {
    Page page;
    // Turns a double or missing answer into readable text, so a failure shows how many scripts
    // came back.
    const auto value = [&page](std::string_view message) {
        const auto scripts = page.send(message);
        return scripts.size() == 1 ? scripts[0] : "answered " + std::to_string(scripts.size()) + " times";
    };
    // Answered with null, yet toggle_maximize never shows up in window_calls, which keeps the
    // fixed window as it is.
    EXPECT_EQ(value(R"(1:{"cmd":"plugin:window|internal_toggle_maximize"})"), answered(1, json::Value())[0]);
    // Sizes come back as width/height and positions as x/y, matching what the page expects.
    EXPECT_EQ(value(R"(2:{"cmd":"plugin:window|inner_size"})"), resolved(2, R"({"width":1500,"height":990})"));
    EXPECT_EQ(value(R"(3:{"cmd":"plugin:window|outer_position"})"), resolved(3, R"({"x":210,"y":45})"));
    EXPECT_EQ(value(R"(4:{"cmd":"plugin:window|is_maximizable"})"), answered(4, json::Value(false))[0]);
    EXPECT_EQ(value(R"(5:{"cmd":"plugin:window|is_focused"})"), answered(5, json::Value(true))[0]);
    EXPECT_EQ(value(R"(6:{"cmd":"plugin:window|current_monitor"})"),
              resolved(6, R"({"name":"DISPLAY1","position":{"x":0,"y":0},"scaleFactor":1.5,)"
                          R"("size":{"width":1920,"height":1080}})"));
    // Fractional 2.5 arrives at the glue as 2 and -4 stays -4; with no monitor there, the answer
    // is null.
    EXPECT_EQ(value(R"(7:{"cmd":"plugin:window|monitor_from_point","args":{"x":2.5,"y":-4}})"),
              answered(7, json::Value())[0]);
    EXPECT_EQ(page.glue.asked_point->x, 2);
    EXPECT_EQ(page.glue.asked_point->y, -4);
    // A string coordinate is refused with an error naming argument x and the bare command name.
    EXPECT_EQ(
        value(R"(8:{"cmd":"plugin:window|monitor_from_point","args":{"x":"1","y":2}})"),
        answered(8, std::unexpected(std::string(
                        "invalid args `x` for command `monitor_from_point`: the point needs numeric x and y")))[0]);
    EXPECT_EQ(value(R"(9:{"cmd":"plugin:window|start_dragging"})"), answered(9, json::Value())[0]);
    EXPECT_EQ(value(R"(10:{"cmd":"plugin:window|close"})"), answered(10, json::Value())[0]);
    // Only the two actions that reach the window are recorded; size and flag queries record
    // nothing.
    EXPECT_EQ(page.glue.window_calls, (std::vector<std::string>{"start_dragging", "close"}));
}

TEST(Bridge, KeepsEventsUntilThePageListensAndAgainAfterANewDocument) {
    Page page;
    // Emitted before any listener exists, so it is held rather than sent.
    page.bridge.emit("download-progress", "1");
    EXPECT_TRUE(page.events.empty());
    // listen answers with the handler id it was given, and the held event follows in emit order.
    EXPECT_EQ(page.send(R"(1:{"cmd":"plugin:event|listen","args":{"event":"download-progress","handler":9}})"),
              answered(1, json::Value(std::uint64_t{9})));
    page.bridge.emit("download-progress", "2");
    EXPECT_EQ(page.events, (std::vector<std::string>{event_script("download-progress", "1"),
                                                     event_script("download-progress", "2")}));
    // After the page is replaced its listeners are gone, so event "3" is held again and events
    // stays at two.
    page.bridge.page_replaced();
    page.bridge.emit("download-progress", "3");
    EXPECT_EQ(page.events.size(), 2u);
}

TEST(Responder, OnlyTheFirstAnswerReachesThePageAndADroppedCallIsStillAnswered) {
    Page page;
    page.send(R"(2:{"cmd":"plugin:dialog|open","args":{}})");
    ASSERT_TRUE(page.glue.open_dialog);
    EXPECT_TRUE(page.scripts.empty());
    // Only "first" reaches the page; the second answer and the final release of the responder add
    // nothing.
    page.glue.open_dialog->answer(json::Value("first"));
    page.glue.open_dialog->answer(json::Value("second"));
    page.glue.open_dialog.reset();
    EXPECT_EQ(page.scripts, answered(2, json::Value("first")));

    page.send(R"(3:{"cmd":"plugin:dialog|open","args":{}})");
    // Releasing the last reference to an unanswered responder still produces an error answer for
    // call 3.
    page.glue.open_dialog.reset();  // the dialog went away unanswered
    EXPECT_EQ(page.scripts, answered(3, std::unexpected(std::string("the call ended without an answer"))));
}

// A shell host whose main thread runs its queue when the test chooses.
struct HandHost final : ShellHost {
    std::vector<std::string> scripts;

    HandHost() {
        // The wake-up hook only returns true, so queued jobs sit until run_jobs runs them and
        // tests choose when answers arrive.
        queue->attach([] { return true; });
    }
    void show_folder_picker(PickFolderCallback) override {}
    std::expected<void, std::string> run(const AppContext&) override { return {}; }
    void run_script(const std::string& script) override { scripts.push_back(script); }
    void run_jobs() { queue->run(); }
    // The page adds listener `id` of event "e", as its listen() does.
    void listen(int id) {
        // Every listen uses token "p" and call id 9; its answer is not checked, only the listener
        // it adds.
        page_message("p:9:{\"cmd\":\"plugin:event|listen\",\"args\":{\"event\":\"e\",\"handler\":" +
                         std::to_string(id) + "}}",
                     true);
        run_jobs();
    }
    // The scripts run so far that deliver an event.
    std::vector<std::string> event_scripts() const {
        std::vector<std::string> out;
        // Keeps the scripts that contain ".event(", the part event scripts have and resolve
        // scripts lack.
        std::ranges::copy_if(scripts, std::back_inserter(out), [](const std::string& s) { return s.find(".event(") != s.npos; });
        return out;
    }
};

TEST(ShellHost, EveryAnswerNamesTheDocumentThatAsked) {
    const AppContext context = build_app_context({});
    FakeGlue glue;
    HandHost host;
    std::vector<CommandCall> held;
    // Keeps every call open so the test decides when and in what order each one is answered.
    host.handler = [&held](CommandCall call) {
        held.push_back(std::move(call));
        return true;
    };
    host.make_bridge(context, glue);

    host.page_message(R"(old:1:{"cmd":"get_state"})", true);
    host.page_message(R"(old:2:{"cmd":"get_state"})", true);
    ASSERT_EQ(held.size(), 2u);
    held[0].respond(json::Value("first"));
    // Answers reach the page only when the queue runs, not when respond is called.
    host.run_jobs();
    EXPECT_EQ(host.scripts, std::vector<std::string>{resolved(1, R"("first")", "old")});

    // Call ids start afresh in every document, and the engine may show the new one before the shell
    // hears of it: the old page's late answer names the old page, so the new one's call 2 ignores it.
    host.new_document();
    host.page_message(R"(new:2:{"cmd":"get_state"})", true);
    ASSERT_EQ(held.size(), 3u);
    held[1].respond(json::Value("late"));
    held[2].respond(json::Value("new page"));
    host.run_jobs();
    EXPECT_EQ(host.scripts, (std::vector<std::string>{resolved(1, R"("first")", "old"), resolved(2, R"("late")", "old"),
                                                      resolved(2, R"("new page")", "new")}));
}

TEST(ShellHost, EventsSentWhileANewDocumentIsOnItsWayWaitForIt) {
    const AppContext context = build_app_context({});
    FakeGlue glue;
    HandHost host;
    host.make_bridge(context, glue);
    host.listen(1);
    host.navigation_started();
    host.bridge->emit("e", "1");
    // A listener added by the old page during the navigation does not release the event held for
    // the new document.
    host.listen(2);  // the old page still runs, and still gets nothing kept for the new one
    EXPECT_EQ(host.event_scripts(), std::vector<std::string>{});
    host.new_document();
    host.listen(3);
    // The first listener of the new document releases the held "1" exactly once.
    EXPECT_EQ(host.event_scripts(), std::vector<std::string>{event_script("e", "1")});

    // A navigation that ends without a document leaves the page, which then hears what was kept.
    host.navigation_started();
    host.bridge->emit("e", "2");
    EXPECT_EQ(host.event_scripts().size(), 1u);
    host.navigation_ended();
    EXPECT_EQ(host.event_scripts(), (std::vector<std::string>{event_script("e", "1"), event_script("e", "2")}));
}

TEST(ShellHost, ADeadPagesListenersGoAndWhatIsSentMeanwhileWaitsForTheNextPage) {
    const AppContext context = build_app_context({});
    FakeGlue glue;
    HandHost host;
    host.make_bridge(context, glue);
    host.listen(1);
    // page_died reports true for a first death; the dead page's listeners are dropped, so "1" is
    // held.
    ASSERT_TRUE(host.page_died());
    host.bridge->emit("e", "1");
    // The dead page's load may still report its end; the dead page hears nothing of it either.
    host.navigation_ended();
    EXPECT_EQ(host.event_scripts().size(), 0u);
    host.navigation_started();
    host.new_document();
    host.listen(2);
    // The held event reaches the next document once its first listener arrives, and is not
    // repeated.
    EXPECT_NE(std::ranges::find(host.scripts, event_script("e", "1")), host.scripts.end());
    EXPECT_EQ(host.event_scripts().size(), 1u);
}

TEST(PageDeaths, AThirdDeathWithinAMinuteIsTheLast) {
    using std::chrono::milliseconds;
    struct Case {
        std::vector<int> at_ms;  // the deaths, in milliseconds from the first
        bool last_comes_back;
    };
    // The limit is three deaths inside a window of 60,000 ms: at 59,999 the third is refused, at
    // 60,000 the first has aged out, and later deaths count against the most recent ones, as
    // {61,000, 62,000, 63,000} shows.
    const std::vector<Case> cases = {
        {{0}, true},
        {{0, 1}, true},
        {{0, 1, 2}, false},
        {{0, 30'000, 59'999}, false},
        {{0, 30'000, 60'000}, true},  // the first is a minute old: two within the span
        {{0, 61'000, 122'000}, true},
        {{0, 61'000, 62'000, 63'000}, false},
    };
    for (const Case& c : cases) {
        PageDeaths deaths;
        // Starts an hour past the clock's zero point, so a time a minute before any death is still
        // a valid point.
        const auto start = PageDeaths::Clock::time_point{} + std::chrono::hours(1);
        std::expected<void, std::string> last;
        // Only the result of the last death is checked; earlier ones are expected to pass.
        for (int at : c.at_ms) last = deaths.note(start + milliseconds(at));
        EXPECT_EQ(last.has_value(), c.last_comes_back) << testing::PrintToString(c.at_ms);
        if (!last) {
            EXPECT_EQ(last.error(), "the page's web process ended 3 times within a minute");
        }
    }
}

TEST(DialogModule, ReadsTheFileDialogsOptionsOnceForEveryShell) {
    struct Case {
        std::string args;
        bool save, directory, multiple;
        std::optional<std::string> title, default_path;
    };
    // A null multiple counts as false, a non-string title is ignored, options that are not an
    // object are ignored, and a save dialog always asks for one file.
    const std::vector<Case> cases = {
        {R"({"cmd":"plugin:dialog|open","args":{}})", false, false, false, {}, {}},
        {R"({"cmd":"plugin:dialog|open","args":{"options":{"directory":true,"multiple":null,"title":"T"}}})", false,
         true, false, "T", {}},
        {R"({"cmd":"plugin:dialog|open","args":{"options":{"multiple":true,"defaultPath":"/d","title":5}}})", false,
         false, true, {}, "/d"},
        // A save dialog picks one file, whatever the options ask.
        {R"({"cmd":"plugin:dialog|save","args":{"options":{"directory":true,"multiple":true}}})", true, false, false,
         {}, {}},
        {R"({"cmd":"plugin:dialog|save","args":{"options":"not an object"}})", true, false, false, {}, {}},
    };
    for (const Case& c : cases) {
        Page page;
        page.send("1:" + c.args);
        ASSERT_TRUE(page.glue.asked_dialog) << c.args;
        const FileDialog& d = *page.glue.asked_dialog;
        EXPECT_EQ(d.save, c.save) << c.args;
        EXPECT_EQ(d.directory, c.directory) << c.args;
        EXPECT_EQ(d.multiple, c.multiple) << c.args;
        EXPECT_EQ(d.title, c.title) << c.args;
        EXPECT_EQ(d.default_path, c.default_path) << c.args;
        // The call stays open while the dialog is shown; its answer comes from the responder.
        EXPECT_TRUE(page.scripts.empty()) << c.args;  // open until the dialog closes
    }

    Page page;
    // A wrongly typed option is refused before any dialog is shown, with an error naming the
    // option.
    const auto refused = page.send(R"(2:{"cmd":"plugin:dialog|open","args":{"options":{"directory":"yes"}}})");
    EXPECT_FALSE(page.glue.asked_dialog);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("invalid args `directory` for command `open`"), std::string::npos) << refused[0];
}

TEST(DialogModule, AnswersOnePathOrAllOfThem) {
    // One path is asked for: the first path, or null if none; several: an array of all of them,
    // empty if none.
    EXPECT_EQ(json::write(file_dialog_answer({"/a", "/b"}, false)), R"("/a")");
    EXPECT_EQ(json::write(file_dialog_answer({"/a", "/b"}, true)), R"(["/a","/b"])");
    EXPECT_EQ(json::write(file_dialog_answer({}, false)), "null");
    EXPECT_EQ(json::write(file_dialog_answer({}, true)), "[]");
}

TEST(BridgeScript, EachShellGetsItsOriginAndChannel) {
    struct Case {
        const PageTransport& transport;
        std::string_view origin_check;
        std::string_view channel;
    };
    // Each transport's script checks its own protocol and host and posts through its own channel.
    for (const Case& c :
         {Case{kWebKitTransport, "location.protocol !== 'varnhold:' || location.host !== 'app'",
               "window.webkit.messageHandlers.varnhold"},
          Case{kWebView2Transport, "location.protocol !== 'http:' || location.host !== 'varnhold.localhost'",
               "window.chrome.webview"}}) {
        const std::string script = core_bridge_script(c.transport);
        EXPECT_NE(script.find(c.origin_check), std::string::npos) << c.transport.origin;
        EXPECT_NE(script.find(c.channel), std::string::npos) << c.transport.origin;
        EXPECT_EQ(script.find('@'), std::string::npos) << c.transport.origin;
        // The page sends "token:id:json", the form parse_message reads, and ignores answers and
        // events addressed to another token.
        EXPECT_NE(script.find("token + ':' + id + ':' + JSON.stringify"), std::string::npos);
        EXPECT_NE(script.find("if (to !== token) return;"), std::string::npos);
    }
}

TEST(OriginRule, OnlyPagesUnderTheOriginItself) {
    const std::string_view origin = kWebView2Transport.origin;
    // Only URLs starting with the origin followed by a slash count; a bare origin, a longer host,
    // an explicit port, https, the origin inside a path and an empty string are all rejected.
    EXPECT_TRUE(is_own_page("http://varnhold.localhost/index.html", origin));
    EXPECT_TRUE(is_own_page("http://varnhold.localhost/", origin));
    for (std::string_view other :
         {"http://varnhold.localhost", "http://varnhold.localhost.evil/", "http://varnhold.localhost:80/",
          "https://varnhold.localhost/", "http://evil/http://varnhold.localhost/", ""}) {
        EXPECT_FALSE(is_own_page(other, origin)) << other;
    }
}

}  // namespace
}  // namespace vh::shell
