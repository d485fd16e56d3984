/*
 * Runs the launcher's backend commands against throwaway test servers and checks what each one
 * answers and what it sends. The servers reply with fixed, scripted or faulty responses, and one
 * test also uses the local web service. Each test builds an App for a server's base address
 * through BackendTest::app_for, runs a command and renders the Answer with outcome. Many tests
 * then read back the requests the server recorded to check the method, target, headers and body.
 * Table cases are named through SCOPED_TRACE. The two reader tests call parse_update_info and
 * parse_demo_info directly and write their result back to JSON to compare it.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <string>
#include <vector>

#include "backend.hpp"
#include "crypto/sha256.hpp"
#include "state.hpp"
#include "support/env_fixture.hpp"
#include "support/local_web_service.hpp"
#include "support/patience.hpp"
#include "support/test_server.hpp"

extern char** environ;

namespace vh {
namespace {

using test::RecordedRequest;
using test::Reply;
using test::LocalWebService;
using test::TestServer;

// The text every pass-through command is expected to answer when a body is not exactly one valid
// JSON value. The update and demo checks answer it behind the prefix "bad response: ".
constexpr const char* kDecode = "error decoding response body";

// What a command answered, as the page would receive it: "ok:" + compact JSON, or "err:" + text.
std::string outcome(const Answer& answer) {
    // A successful Answer holds a JSON value, so a body of null still renders as "ok:null", not as
    // an error.
    if (answer) return "ok:" + json::write(*answer);
    return "err:" + answer.error();
}

// A server whose every reply is the one given.
struct FixedServer {
    // Members are built in declaration order, so reply exists before the server's handler can read
    // it. The handler captures this, so each request is served whatever reply holds at that
    // moment, and the object has to stay where it was built.
    explicit FixedServer(Reply r) : reply(std::move(r)), server([this](const RecordedRequest&) { return reply; }) {}
    Reply reply;
    TestServer server;
};

// The stall limit of a client whose server stalls on purpose: short, so the cut comes soon.
constexpr int kQuickStall = 1;

// Adds the app_for overloads to the environment fixture. Both the server overloads funnel into the
// string overload, which fixes the connect limit at 5 and takes the stall limit as an argument.
class BackendTest : public vh::testing::EnvFixture {
protected:
    App app_for(const TestServer& server) const { return app_for(server.base()); }
    // A reply that stalls on purpose is cut after a second; any other is waited for as long as a
    // busy machine may take to send it.
    App app_for(const FixedServer& fixed) const {
        using Mode = Reply::Mode;
        const Mode mode = fixed.reply.mode;
        // Only these three reply modes hold the connection open without finishing. They get the
        // one-second limit so that their cases end quickly instead of waiting out kMustHappen.
        const bool stalls = mode == Mode::HeadThenStall || mode == Mode::RawThenStall || mode == Mode::NeverAnswer;
        return app_for(fixed.server.base(), stalls ? kQuickStall : vh::test::kMustHappen.count());
    }
    // The count of kMustHappen is passed as a number of seconds to the stall limit, which is the
    // default for every server that is expected to answer.
    App app_for(std::string base, long stall_timeout_s = vh::test::kMustHappen.count()) const {
        App app;
        app.api_base = std::move(base);
        app.http.connect_timeout_s = 5;
        app.http.stall_timeout_s = stall_timeout_s;
        return app;
    }
};

// For example, a depth of 3 gives "[[[]]]".
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The answer is the body's JSON whatever the status, written back in a canonical form. Keys are
// sorted and the last duplicate wins. Integers up to the 64-bit limits are kept exactly, and other
// numbers are written as doubles, so 1e2 becomes 100.0 and -0 becomes -0.0. Nesting 127 deep
// passes but 128 fails. An empty body, trailing text, a lone surrogate, bytes that are not UTF-8,
// an out-of-range number or a cut-off body all give the decode error. A chunked body is
// reassembled.
TEST_F(BackendTest, PassThroughAnswersTheReplyValueWhateverTheStatus) {
    struct Case {
        const char* name;
        Reply reply;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"object keys come out sorted", Reply::json(200, R"({"b":1,"a":{"d":true,"c":null}})"),
         R"(ok:{"a":{"c":null,"d":true},"b":1})"},
        {"error status with a JSON body", Reply::json(500, R"({"online":3})"), R"(ok:{"online":3})"},
        {"null is a value", Reply::json(200, "null"), "ok:null"},
        {"white space around the value", Reply::json(200, " \t\r\n[1, 2]\n "), "ok:[1,2]"},
        {"repeated key keeps its last value", Reply::json(200, R"({"a":1,"b":0,"a":2})"), R"(ok:{"a":2,"b":0})"},
        {"numbers", Reply::json(200, "[18446744073709551615,-9223372036854775808,1e2,-0,1.5e-7,1e16]"),
         "ok:[18446744073709551615,-9223372036854775808,100.0,-0.0,1.5e-7,1e16]"},
        {"strings keep their text", Reply::json(200, R"(["\u0410\u00e9","Привіт","a\"b\\"])"),
         R"(ok:["Аé","Привіт","a\"b\\"])"},
        {"127 levels of nesting", Reply::json(200, nested_arrays(127)), "ok:" + nested_arrays(127)},
        {"128 levels of nesting", Reply::json(200, nested_arrays(128)), std::string("err:") + kDecode},
        {"HTML error page", Reply::text(404, "<html><body>Not Found</body></html>", "text/html"),
         std::string("err:") + kDecode},
        {"empty body", Reply::text(204, ""), std::string("err:") + kDecode},
        {"text after the value", Reply::json(200, "{} x"), std::string("err:") + kDecode},
        {"two values", Reply::json(200, "1 2"), std::string("err:") + kDecode},
        {"unpaired surrogate", Reply::json(200, R"("\ud800")"), std::string("err:") + kDecode},
        {"not UTF-8", Reply::json(200, "\"\xff\""), std::string("err:") + kDecode},
        {"number beyond double range", Reply::json(200, "1e400"), std::string("err:") + kDecode},
        {"broken off mid-body", Reply::close_mid_body(200, R"({"posts":[]})", 5), std::string("err:") + kDecode},
        {"chunked reply", Reply::chunked(200, R"({"active":true,"text":"x"})", 3), R"(ok:{"active":true,"text":"x"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so every case sees only its own reply.
        FixedServer fixed(c.reply);
        EXPECT_EQ(outcome(get_feed(app_for(fixed))), c.expected);
    }
}

TEST_F(BackendTest, EachCommandAsksItsOwnEndpoint) {
    // The server echoes each request's method and target as a JSON string, so the answer itself
    // shows which endpoint the command asked.
    TestServer server([](const RecordedRequest& r) { return Reply::json(200, '"' + r.method + ' ' + r.target + '"'); });
    const App app = app_for(server);
    struct Case {
        const char* name;
        Answer (*command)(const App&);
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"get_feed", &get_feed, R"(ok:"GET /api/feed")"},
        {"get_announce", &get_announce, R"(ok:"GET /api/announce")"},
        {"get_social", &get_social, R"(ok:"GET /api/social")"},
        {"heartbeat", &heartbeat, R"(ok:"POST /api/heartbeat")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.command(app)), c.expected);
    }
    for (const auto& seen : server.requests()) {
        SCOPED_TRACE(seen.target);
        EXPECT_EQ(seen.header("Accept"), "*/*");
        EXPECT_FALSE(seen.has_header("User-Agent"));
        EXPECT_FALSE(seen.has_header("Accept-Encoding"));
        EXPECT_FALSE(seen.has_header("Cookie"));
        EXPECT_EQ(seen.has_header("Content-Type"), seen.method == "POST");
    }
}

// This machine's identifier as read here, apart from the code under test: the first of the two
// identifier files that holds more than blanks, trimmed. Both hold hexadecimal digits where they exist.
std::string machine_identifier() {
    // Reading a file that is missing gives empty text, so a missing file is skipped in the same
    // way as a blank one.
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto first = text.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) continue;
        // Trims both ends. For example, "  ab12\n" gives first 2 and last 5, so the result is the
        // 4 characters "ab12".
        return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    }
    // Used when neither file holds any text. The heartbeat test expects the launcher to send this
    // same text in that case.
    return "unknown-machine";
}

TEST_F(BackendTest, HeartbeatSendsTheDeviceIdentifier) {
    const std::string id = machine_identifier();
    // The expected body is built by plain concatenation, which holds only while the identifier
    // needs no JSON escaping. That is why any other form stops the test here.
    ASSERT_TRUE(id == "unknown-machine" || id.find_first_not_of("0123456789abcdef") == std::string::npos)
        << "an identifier of another form: " << id;
    TestServer server([](const RecordedRequest&) { return Reply::json(200, R"({"online":7})"); });
    EXPECT_EQ(outcome(heartbeat(app_for(server))), R"(ok:{"online":7})");
    ASSERT_EQ(server.request_count(), 1u);
    const auto seen = server.requests()[0];
    // The exact bytes: a compact object with one key and no white space.
    EXPECT_EQ(seen.body, R"({"id":")" + id + R"("})");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
}

// Each request waits in the handler until both have arrived, so both heartbeats are in flight at
// once. The served counter numbers the replies 1 and 2. The answers are sorted because either call
// may get either number. Getting one of each shows that every call receives its own reply and not
// the other one's.
TEST_F(BackendTest, TwoHeartbeatsInFlightAnswerTheirOwnCalls) {
    // Neither is answered before the server holds both; one left alone for long is answered so.
    std::promise<void> both;
    auto released = both.get_future().share();
    std::atomic<int> arrived{0};
    std::atomic<int> served{0};
    TestServer server([&](const RecordedRequest&) {
        // arrived reaches 2 exactly once, so the promise is fulfilled only once.
        if (++arrived == 2) both.set_value();
        // If the second request never comes, this reply is {"alone":true}, which fails the
        // expected answers.
        if (released.wait_for(vh::test::kMustHappen) != std::future_status::ready) {
            return Reply::json(200, R"({"alone":true})");
        }
        return Reply::json(200, R"({"online":)" + std::to_string(++served) + "}");
    });
    App app = app_for(server);
    app.http.stall_timeout_s = vh::test::kMustHappen.count() + 60;  // the calls outwait the server, so an answer given alone is the server's
    auto first = std::async(std::launch::async, [&] { return heartbeat(app); });
    auto second = std::async(std::launch::async, [&] { return heartbeat(app); });
    // Each get blocks until its call returns.
    std::vector<std::string> answers = {outcome(first.get()), outcome(second.get())};
    std::ranges::sort(answers);
    EXPECT_EQ(answers, (std::vector<std::string>{R"(ok:{"online":1})", R"(ok:{"online":2})"}));
}

// A failure that happens before any reply names the full URL that was asked. The update and demo
// checks put "network: " in front of it. In the error, the scheme of a base with another scheme is
// written in lower case ("FTP" appears as "ftp"). A base that does not parse at all gives "builder
// error" with no URL.
TEST_F(BackendTest, FailuresBeforeTheReplyNameTheAddress) {
    // A port that was free a moment ago: nothing answers there.
    std::string unreachable;
    {
        TestServer gone([](const RecordedRequest&) { return Reply::json(200, "{}"); });
        unreachable = gone.base();
    }
    // Each request is redirected to its own target, so the redirects never end and the client
    // gives up with a redirect error.
    TestServer loop([](const RecordedRequest& r) { return Reply::redirect(302, r.target); });
    // Never answering is cut by the one-second stall limit. It is reported as a sending error, not
    // a reading one.
    TestServer silent([](const RecordedRequest&) { return Reply::never_answer(); });

    struct Case {
        const char* name;
        std::string base;
        Answer (*command)(const App&);
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"feed unreachable", unreachable, &get_feed,
         "err:error sending request for url (" + unreachable + "/api/feed)"},
        {"heartbeat unreachable", unreachable, &heartbeat,
         "err:error sending request for url (" + unreachable + "/api/heartbeat)"},
        {"update unreachable", unreachable, &check_update,
         "err:network: error sending request for url (" + unreachable + "/api/update/check)"},
        {"demo unreachable", unreachable, &check_demo,
         "err:network: error sending request for url (" + unreachable + "/api/demo/download)"},
        {"social redirect loop", loop.base(), &get_social,
         "err:error following redirect for url (" + loop.base() + "/api/social)"},
        {"update redirect loop", loop.base(), &check_update,
         "err:network: error following redirect for url (" + loop.base() + "/api/update/check)"},
        {"demo redirect loop", loop.base(), &check_demo,
         "err:network: error following redirect for url (" + loop.base() + "/api/demo/download)"},
        {"announce never answered", silent.base(), &get_announce,
         "err:error sending request for url (" + silent.base() + "/api/announce)"},
        {"base of another scheme", "FTP://127.0.0.1", &get_feed, "err:builder error for url (ftp://127.0.0.1/api/feed)"},
        {"base that does not parse", "no base", &check_demo, "err:network: builder error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the silent server needs the short stall limit. The other bases fail before any
        // wait.
        const bool stalls = c.base == silent.base();
        EXPECT_EQ(outcome(c.command(app_for(c.base, stalls ? kQuickStall : vh::test::kMustHappen.count()))), c.expected);
    }
}

// Reading the update record, strictly.
TEST(UpdateInfoReader, ReadsFieldsStrictly) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> written;  // nothing: the reading fails
    };
    // Missing fields take these defaults: empty texts, false, a null url and a size of 0. to_json
    // always writes the fields in this order.
    const std::string defaults = R"({"latest_version":"","needs_update":false,"url":null,"sha256":"","size":0,"notes":""})";
    // Unknown keys are ignored, even repeated ones or ones holding nested values, but a known key
    // given twice fails even when its first value is null. Keys are matched after their escapes
    // are decoded, and the match is case-sensitive. size must be a plain non-negative integer that
    // fits in 64 bits: no fraction, no exponent, no -0, no quotes and no null. The text fields
    // reject null and other types. url alone may be null. The whole body must be exactly one
    // object.
    const std::vector<Case> cases = {
        {"empty object", "{}", defaults},
        {"full record in another order with extra keys",
         R"({"notes":"n","x":[1,{"y":null}],"size":42,"sha256":"AB","url":"http://h/g.zip","needs_update":true,"latest_version":"1.2"})",
         R"({"latest_version":"1.2","needs_update":true,"url":"http://h/g.zip","sha256":"AB","size":42,"notes":"n"})"},
        {"empty url stays empty", R"({"url":""})",
         R"({"latest_version":"","needs_update":false,"url":"","sha256":"","size":0,"notes":""})"},
        {"null url is absent", R"({"url":null})", defaults},
        {"needs update without url", R"({"needs_update":true})",
         R"({"latest_version":"","needs_update":true,"url":null,"sha256":"","size":0,"notes":""})"},
        {"largest size", R"({"size":18446744073709551615})",
         R"({"latest_version":"","needs_update":false,"url":null,"sha256":"","size":18446744073709551615,"notes":""})"},
        {"trailing white space", "{} \n\t", defaults},
        {"escaped key names the field", R"({"s\u0069ze":3})",
         R"({"latest_version":"","needs_update":false,"url":null,"sha256":"","size":3,"notes":""})"},
        {"key differing in case is dropped", R"({"Size":"x"})", defaults},
        {"url twice, first null", R"({"url":null,"url":"http://h/"})", std::nullopt},
        {"size twice", R"({"size":1,"size":1})", std::nullopt},
        {"unknown key twice is fine", R"({"x":1,"x":2})", defaults},
        {"size 1.5", R"({"size":1.5})", std::nullopt},
        {"size -1", R"({"size":-1})", std::nullopt},
        {"size 1e3", R"({"size":1e3})", std::nullopt},
        {"size 1.0", R"({"size":1.0})", std::nullopt},
        {"size -0", R"({"size":-0})", std::nullopt},
        {"size quoted", R"({"size":"5"})", std::nullopt},
        {"size 2^64", R"({"size":18446744073709551616})", std::nullopt},
        {"size null", R"({"size":null})", std::nullopt},
        {"latest_version null", R"({"latest_version":null})", std::nullopt},
        {"sha256 number", R"({"sha256":12})", std::nullopt},
        {"notes array", R"({"notes":[]})", std::nullopt},
        {"needs_update as text", R"({"needs_update":"true"})", std::nullopt},
        {"needs_update as 1", R"({"needs_update":1})", std::nullopt},
        {"url number", R"({"url":5})", std::nullopt},
        {"text after the object", "{} x", std::nullopt},
        {"array instead of object", R"(["1.0",true])", std::nullopt},
        {"string", R"("x")", std::nullopt},
        {"null", "null", std::nullopt},
        {"empty body", "", std::nullopt},
        {"malformed", R"({"size":)", std::nullopt},
        {"extra key with malformed value", R"({"x":[1,}")", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = parse_update_info(c.body);
        // Whether the reading succeeds must match first, before its written form is compared.
        ASSERT_EQ(info.has_value(), c.written.has_value());
        if (info) {
            EXPECT_EQ(json::write(to_json(*info)), *c.written);
        }
    }
}

// Besides an object, the demo record may come as an array read by position: version, sha256, size,
// notes, url, error. Missing trailing positions take the defaults, and seven elements fail. An
// error field is kept by the reader and only acted on by check_demo.
TEST(DemoInfoReader, ReadsObjectAndArrayForms) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> written;
    };
    const std::string defaults = R"({"version":"","sha256":"","size":0,"notes":"","url":null,"error":null})";
    const std::vector<Case> cases = {
        {"empty object", "{}", defaults},
        {"keys in another order, extra array key dropped",
         R"({"url":"http://h/d.zip","extra":[1,2],"notes":"n","size":9,"sha256":"ff","version":"0.3"})",
         R"({"version":"0.3","sha256":"ff","size":9,"notes":"n","url":"http://h/d.zip","error":null})"},
        {"url null", R"({"url":null})", defaults},
        {"error kept by the reader", R"({"error":"no_demo"})",
         R"({"version":"","sha256":"","size":0,"notes":"","url":null,"error":"no_demo"})"},
        {"array of three", R"(["0.3","ab",5])",
         R"({"version":"0.3","sha256":"ab","size":5,"notes":"","url":null,"error":null})"},
        {"empty array", "[]", defaults},
        {"array of six", R"(["1","2",3,"4",null,null])",
         R"({"version":"1","sha256":"2","size":3,"notes":"4","url":null,"error":null})"},
        {"array of seven", R"(["1","2",3,"4",null,null,null])", std::nullopt},
        {"array with a wrong type", R"(["1",2])", std::nullopt},
        {"size -1", R"({"size":-1})", std::nullopt},
        {"size 1.5", R"({"size":1.5})", std::nullopt},
        {"size quoted", R"({"size":"5"})", std::nullopt},
        {"size 1e3", R"({"size":1e3})", std::nullopt},
        {"version null", R"({"version":null})", std::nullopt},
        {"version twice", R"({"version":"1","version":"1"})", std::nullopt},
        {"error twice, first null", R"({"error":null,"error":"x"})", std::nullopt},
        {"error number", R"({"error":1})", std::nullopt},
        {"number instead of record", "5", std::nullopt},
        {"true instead of record", "true", std::nullopt},
        {"record then text", "{}{}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = parse_demo_info(c.body);
        ASSERT_EQ(info.has_value(), c.written.has_value());
        if (info) {
            EXPECT_EQ(json::write(to_json(*info)), *c.written);
        }
    }
}

// check_update reads the record strictly whatever the status, so a JSON error object with status
// 500 reads as a default record. Anything the strict reader rejects answers the same "bad
// response" decode text. That includes a size of 2^64, a url given twice and a body cut off or
// stalled partway.
TEST_F(BackendTest, UpdateCheckAnswersTheRecordWhateverTheStatus) {
    const std::string bad = std::string("err:bad response: ") + kDecode;
    struct Case {
        const char* name;
        Reply reply;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"200 record", Reply::json(200, R"({"needs_update":true,"url":"u","latest_version":"2","sha256":"s","size":1,"notes":"","junk":1})"),
         R"(ok:{"latest_version":"2","needs_update":true,"url":"u","sha256":"s","size":1,"notes":""})"},
        {"500 with a JSON error object", Reply::json(500, R"({"message":"down"})"),
         R"(ok:{"latest_version":"","needs_update":false,"url":null,"sha256":"","size":0,"notes":""})"},
        {"404 HTML", Reply::text(404, "<html>missing</html>", "text/html"), bad},
        {"empty body", Reply::text(200, ""), bad},
        {"size as 2^64", Reply::json(200, R"({"size":18446744073709551616})"), bad},
        {"url twice", Reply::json(200, R"({"url":null,"url":"x"})"), bad},
        {"trailing text", Reply::json(200, "{}x"), bad},
        {"broken off", Reply::close_mid_body(200, R"({"latest_version":"2"})", 4), bad},
        {"stalled mid-body", Reply::head_then_stall(200, R"({"latest_version":"2"})", 4), bad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixedServer fixed(c.reply);
        EXPECT_EQ(outcome(check_update(app_for(fixed))), c.expected);
    }
}

TEST_F(BackendTest, UpdateCheckSendsTheVersionOnlyWhenTheGameIsThere) {
    TestServer server([](const RecordedRequest&) { return Reply::json(200, "{}"); });
    // A folder under the fixture's root that differs from the default install folder.
    const std::string custom = root() + "/games/varnhold";
    struct Case {
        const char* name;
        AppState state;
        std::optional<std::string> exe_in;  // folder that holds a game executable
        std::string sent;
    };
    // The current version is sent only when Varnhold.exe is present in the folder the state
    // selects. That folder is the stored one, or default_install_dir() when none is stored. A
    // stored empty string counts as a chosen folder, so the default is not consulted. The version
    // text is JSON-escaped in the body.
    const std::vector<Case> cases = {
        {"installed in the chosen folder", {custom, "1.4.2", std::nullopt, std::nullopt}, custom,
         R"({"current_version":"1.4.2"})"},
        {"game there, no version recorded", {custom, std::nullopt, std::nullopt, std::nullopt}, custom,
         R"({"current_version":""})"},
        {"version recorded, game gone", {custom, "1.4.2", std::nullopt, std::nullopt}, std::nullopt,
         R"({"current_version":""})"},
        {"no folder stored: the default folder", {std::nullopt, "0.9", std::nullopt, std::nullopt},
         default_install_dir(), R"({"current_version":"0.9"})"},
        {"game only in the default folder, another folder chosen", {custom, "0.9", std::nullopt, std::nullopt},
         default_install_dir(), R"({"current_version":""})"},
        {"empty stored folder is used as it is", {std::string(), "0.9", std::nullopt, std::nullopt},
         default_install_dir(), R"({"current_version":""})"},
        {"version with characters to escape", {custom, "1.0 \"beta\"\n", std::nullopt, std::nullopt}, custom,
         R"({"current_version":"1.0 \"beta\"\n"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both folders are cleared each round, so an executable from the previous case cannot
        // satisfy the next one.
        std::filesystem::remove_all(custom);
        std::filesystem::remove_all(default_install_dir());
        if (c.exe_in) write_file(*c.exe_in + "/Varnhold.exe", "#!/bin/sh\n");
        ASSERT_TRUE(save_state(c.state));
        // The server is shared across cases, so only the request made after this count is
        // examined.
        const std::size_t before = server.request_count();
        ASSERT_TRUE(check_update(app_for(server)));
        const auto seen = server.requests().at(before);
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.target, "/api/update/check");
        EXPECT_EQ(seen.body, c.sent);
        EXPECT_EQ(seen.header("Content-Type"), "application/json");
    }
}

// With a state file that does not parse, no version is known. The body therefore carries an empty
// version even though an executable sits in the default folder.
TEST_F(BackendTest, UpdateCheckWithoutStateFileAsksWithEmptyVersion) {
    TestServer server([](const RecordedRequest&) { return Reply::json(200, "{}"); });
    write_file(default_install_dir() + "/Varnhold.exe", "#!/bin/sh\n");
    write_file(*state_file_path(), "{ not json");
    ASSERT_TRUE(check_update(app_for(server)));
    EXPECT_EQ(server.requests().at(0).body, R"({"current_version":""})");
}

// A 429 status answers rate_limited whatever the body, even one that never arrives, so that case
// is decided from the status alone. Otherwise an error field, even an empty one or one beside
// other fields, becomes the error text whatever the status. A record that reads strictly is
// answered as JSON, and anything else gives the "bad response" decode text.
TEST_F(BackendTest, DemoCheckOutcomes) {
    const std::string bad = std::string("err:bad response: ") + kDecode;
    const std::string full = R"({"version":"0.3","sha256":"ab","size":5,"notes":"","url":"http://h/d.zip"})";
    struct Case {
        const char* name;
        Reply reply;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"200 record", Reply::json(200, full),
         R"(ok:{"version":"0.3","sha256":"ab","size":5,"notes":"","url":"http://h/d.zip","error":null})"},
        {"429 with a valid record", Reply::json(429, full), "err:rate_limited"},
        {"429 that never sends its body", Reply::head_then_stall(429, full, 0), "err:rate_limited"},
        {"no demo", Reply::json(200, R"({"error":"no_demo"})"), "err:no_demo"},
        {"500 with a refusal", Reply::json(500, R"({"error":"maintenance"})"), "err:maintenance"},
        {"empty refusal", Reply::json(200, R"({"error":""})"), "err:"},
        {"refusal beside a full record", Reply::json(200, R"({"version":"1","error":"later"})"), "err:later"},
        {"empty object", Reply::json(200, "{}"),
         R"(ok:{"version":"","sha256":"","size":0,"notes":"","url":null,"error":null})"},
        {"404 with a record", Reply::json(404, R"(["0.3","ab",5])"),
         R"(ok:{"version":"0.3","sha256":"ab","size":5,"notes":"","url":null,"error":null})"},
        {"array of seven", Reply::json(200, R"(["1","2",3,"4",null,null,"x"])"), bad},
        {"size quoted", Reply::json(200, R"({"size":"5"})"), bad},
        {"HTML page", Reply::text(502, "<html>bad gateway</html>", "text/html"), bad},
        {"empty body", Reply::text(200, ""), bad},
        {"record then text", Reply::json(200, "{} !"), bad},
        {"broken off", Reply::close_mid_body(200, full, 10), bad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixedServer fixed(c.reply);
        EXPECT_EQ(outcome(check_demo(app_for(fixed))), c.expected);
        // Exactly one request per check, so there is no second attempt, even after a 429. The
        // request is always a POST of "{}".
        ASSERT_EQ(fixed.server.request_count(), 1u);
        const auto seen = fixed.server.requests()[0];
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.target, "/api/demo/download");
        EXPECT_EQ(seen.body, "{}");
        EXPECT_EQ(seen.header("Content-Type"), "application/json");
    }
}

// Hashes with the crypto module alone, so the archive's digest is checked apart from the commands
// under test.
std::string sha256_of(std::string_view bytes) {
    crypto::Sha256 digest;
    digest.update(bytes);
    return digest.finish_hex();
}

// Runs every command against the local web service and checks the shapes the launcher reads. Feed
// posts have string tag, time and text, announce has a boolean active, and social has its four
// links. For both the update and the demo record, the archive at url is fetched and must match the
// record's sha256 and size.
TEST_F(BackendTest, LocalWebServiceSpeaksWhatTheLauncherReads) {
    LocalWebService service({});
    ASSERT_TRUE(service.base().starts_with("http://127.0.0.1:")) << "webservice.py did not start";
    const App app = app_for(service.base());

    auto feed = get_feed(app);
    ASSERT_TRUE(feed) << feed.error();
    // find gives a null pointer for a missing key and as_array one for a value that is not an
    // array, so either way the ASSERT_NE below stops the test.
    const json::Array* posts = feed->find("posts") ? feed->find("posts")->as_array() : nullptr;
    ASSERT_NE(posts, nullptr);
    ASSERT_FALSE(posts->empty());
    for (const auto& post : *posts)
        for (const char* key : {"tag", "time", "text"}) EXPECT_TRUE(post.find(key) && post.find(key)->is_string()) << key;

    auto announce = get_announce(app);
    ASSERT_TRUE(announce) << announce.error();
    EXPECT_TRUE(announce->find("active") && announce->find("active")->is_bool());
    auto social = get_social(app);
    ASSERT_TRUE(social) << social.error();
    for (const char* key : {"telegram", "discord", "youtube", "tiktok"}) EXPECT_TRUE(social->find(key)) << key;
    // One device beating twice is still one launcher online.
    ASSERT_TRUE(heartbeat(app));
    // The second beat is from the same device identifier, so the count stays at 1.
    EXPECT_EQ(outcome(heartbeat(app)), R"(ok:{"online":1})");

    auto update = check_update(app);
    ASSERT_TRUE(update) << update.error();
    const bool* needs_update = update->find("needs_update")->as_bool();
    ASSERT_NE(needs_update, nullptr);
    EXPECT_TRUE(*needs_update);
    auto demo = check_demo(app);
    ASSERT_TRUE(demo) << demo.error();

    for (const json::Value* record : {&*update, &*demo}) {
        const std::string* url = record->find("url")->as_string();
        ASSERT_NE(url, nullptr);
        // A bare client with the same HTTP limits fetches the full URL by GET, with no body given.
        http::Client client(app.http);
        auto archive = client.fetch({"GET", *url, std::nullopt});
        ASSERT_TRUE(archive) << archive.error().text();
        EXPECT_EQ(archive->head.status, 200);
        EXPECT_EQ(sha256_of(archive->body), *record->find("sha256")->as_string());
        EXPECT_EQ(archive->body.size(), *record->find("size")->as_uint());
        // Checks that the body opens with the signature of a zip archive.
        EXPECT_TRUE(archive->body.starts_with("PK\x03\x04"));
    }
}

TEST_F(BackendTest, LocalWebServiceFaultsReachTheLauncherAsErrors) {
    // The flags make the service misbehave. Under --rate-limit the demo check answers
    // rate_limited, while the update check still succeeds but its archive URL redirects in a loop,
    // which the client reports as a Redirect error.
    LocalWebService limited({"--rate-limit", "--redirect-loop"});
    ASSERT_FALSE(limited.base().empty()) << "webservice.py did not start";
    EXPECT_EQ(outcome(check_demo(app_for(limited.base()))), "err:rate_limited");
    auto update = check_update(app_for(limited.base()));
    ASSERT_TRUE(update) << update.error();
    http::Client client(app_for(limited.base()).http);
    auto archive = client.fetch({"GET", *update->find("url")->as_string(), std::nullopt});
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().kind, http::ErrorKind::Redirect);

    LocalWebService no_demo({"--no-demo"});
    ASSERT_FALSE(no_demo.base().empty()) << "webservice.py did not start";
    EXPECT_EQ(outcome(check_demo(app_for(no_demo.base()))), "err:no_demo");

    // With --broken-body the demo offer is still answered, but the archive download is cut off
    // partway and reported as a Read error.
    LocalWebService broken({"--broken-body"});
    ASSERT_FALSE(broken.base().empty()) << "webservice.py did not start";
    auto offer = check_demo(app_for(broken.base()));
    ASSERT_TRUE(offer) << offer.error();
    // Reuses the client built from the other service's settings. fetch takes a full URL, so only
    // the HTTP limits carry over from that App.
    auto cut = client.fetch({"GET", *offer->find("url")->as_string(), std::nullopt});
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, http::ErrorKind::Read);
}

}  // namespace
}  // namespace vh
