/*
 * Tests the HTTP client against a local TestServer that records every request it gets and answers
 * each with a scripted Reply. Most cases build a fresh Client through fetch with patient settings,
 * and switch to quick_settings only where the server stalls on purpose. The cases cover the
 * headers the client sends, how it reports status, body and declared length through the head and
 * chunk callbacks of perform, how it follows redirects and changes the request on the way, how
 * addresses are escaped and normalised in error text, and which ErrorKind each failure gets. When
 * one server serves several cases, request_count() is read before each case so that
 * requests().at(before) is that case's own request.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "http/http.hpp"
#include "support/client_cases.hpp"
#include "support/patience.hpp"
#include "support/test_server.hpp"

namespace vh::http {
namespace {

using test::RecordedRequest;
using test::Reply;
using test::TestServer;

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
    // Binds to port zero so the system picks a free loopback port, and getsockname reads the
    // chosen port back. The socket is closed without ever listening, so a later connect to that
    // port is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// For a server that stalls on purpose: the client's stall limit cuts it off after a second.
Settings quick_settings() {
    Settings s;
    // Five seconds to connect, and one second without a byte before the transfer is cut off.
    s.connect_timeout_s = 5;
    s.stall_timeout_s = 1;
    return s;
}

// For a server that answers: the client waits as long as a busy machine may take to send it.
Settings patient_settings() {
    Settings s = quick_settings();
    // Keeps the connect limit of quick_settings and replaces only the stall limit, using the count
    // of the shared wait kMustHappen.
    s.stall_timeout_s = vh::test::kMustHappen.count();
    return s;
}

// Each call builds its own Client, so no two cases share a client.
std::expected<Response, Error> fetch(const Request& request, const Settings& settings = patient_settings()) {
    Client client(settings);
    return client.fetch(request);
}

// The third field is json_body: a GET carries none, and a POST carries its body there, which the
// tests expect to go out as application/json.
Request get(std::string url) { return Request{"GET", std::move(url), std::nullopt}; }
Request post(std::string url, std::string body) { return Request{"POST", std::move(url), std::move(body)}; }

TEST(HttpClient, SendsOnlyAcceptOfItsOwnOnGetAndPost) {
    TestServer server([](const RecordedRequest&) { return Reply::json(200, "{}"); });
    const std::string big(2 * 1024 * 1024, 'x');  // large enough that libcurl would otherwise ask to continue
    struct Case {
        const char* name;
        Request request;
        const char* method;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"get", get(server.url("/api/feed")), "GET", ""},
        {"post", post(server.url("/api/heartbeat"), R"({"id":"abc"})"), "POST", R"({"id":"abc"})"},
        {"empty post", post(server.url("/api/demo/download"), "{}"), "POST", "{}"},
        {"big post", post(server.url("/big"), big), "POST", big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One server answers all four cases, so the count taken before the fetch is the index of
        // this case's request.
        const std::size_t before = server.request_count();
        auto response = fetch(c.request);
        ASSERT_TRUE(response) << response.error().text();
        auto seen = server.requests().at(before);
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.body, c.body);
        // Accept is the only header the client adds of its own accord; the loop below checks that
        // four common defaults are absent.
        EXPECT_EQ(seen.header("Accept"), "*/*");
        for (const char* absent : {"User-Agent", "Accept-Encoding", "Cookie", "Expect"})
            EXPECT_FALSE(seen.has_header(absent)) << absent;
        if (c.request.json_body) {
            EXPECT_EQ(seen.header("Content-Type"), "application/json");
        } else {
            EXPECT_FALSE(seen.has_header("Content-Type"));
        }
    }
}

TEST(HttpClient, ReportsStatusBodyAndDeclaredLength) {
    struct Case {
        const char* name;
        Reply reply;
        // nullopt means the reply declared no length. The chunked and close-delimited cases expect
        // nullopt, and the empty 204 case expects 0.
        std::optional<std::uint64_t> length;
    };
    std::string body(100000, 'b');
    const std::vector<Case> cases = {
        {"complete", Reply::json(200, body), body.size()},
        {"error status keeps its body", Reply::json(503, body), body.size()},
        {"chunked has no length", Reply::chunked(200, body, 4096), std::nullopt},
        {"close-delimited has no length",
         [&] {
             Reply r = Reply::text(200, body);
             r.close_delimited = true;
             return r;
         }(),
         std::nullopt},
        {"empty body", Reply::text(204, ""), 0},
        {"slow but moving outlasts the stall limit",
         [&] {
             // The body goes out as four pieces of 1000 bytes with 450 ms pauses between them. No
             // single gap reaches the one-second stall limit of quick_settings, but the whole
             // transfer lasts longer than one second.
             Reply r = Reply::text(200, body.substr(0, 4000));
             r.piece_size = 1000;
             r.piece_pause = std::chrono::milliseconds(450);
             return r;
         }(),
         4000},
        {"interim heads are skipped",
         [&] {
             Reply r = Reply::json(201, body);
             // Informational heads 100 and 103 come before the final 201, and the check of heads
             // == 1 below shows that only the final head reaches the callback.
             r.informational = {100, 103};
             return r;
         }(),
         body.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server([&](const RecordedRequest&) { return c.reply; });
        int heads = 0;
        Head head;
        std::string received;
        // The paced body is measured against the short stall limit; every other is simply awaited.
        Client client(c.reply.piece_pause.count() > 0 ? quick_settings() : patient_settings());
        auto done = client.perform(
            get(server.url("/x")),
            [&](const Head& h) {
                ++heads;
                head = h;
                // Returning true lets the transfer go on; CallerCallbacksCanStopTheTransfer shows
                // that false aborts it.
                return true;
            },
            [&](std::string_view chunk) {
                received.append(chunk);
                return true;
            });
        ASSERT_TRUE(done) << done.error().text();
        EXPECT_EQ(heads, 1);
        EXPECT_EQ(head.status, c.reply.status);
        EXPECT_EQ(head.content_length, c.length);
        EXPECT_EQ(received, c.reply.body);
    }
}

TEST(HttpClient, FollowsTenRedirectsAndRefusesTheEleventh) {
    // /r/N redirects to /r/N-1; /r/0 answers.
    TestServer server([](const RecordedRequest& r) {
        // Drops the leading "/r/" to get N. Odd N answers 302 and even N answers 307, so the chain
        // mixes both kinds of redirect.
        int n = std::stoi(r.target.substr(3));
        if (n == 0) return Reply::json(200, R"("landed")");
        return Reply::redirect(n % 2 ? 302 : 307, "/r/" + std::to_string(n - 1));
    });
    // /r/10 needs exactly ten redirects to reach /r/0; /r/11 needs an eleventh, and that one is
    // refused.
    auto ten = fetch(get(server.url("/r/10")));
    ASSERT_TRUE(ten) << ten.error().text();
    EXPECT_EQ(ten->head.status, 200);
    EXPECT_EQ(ten->body, R"("landed")");

    auto eleven = fetch(get(server.url("/r/11")));
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().kind, ErrorKind::Redirect);
    // The 11th redirect came from /r/1, the last address the client asked.
    EXPECT_EQ(eleven.error().text(), "error following redirect for url (" + server.url("/r/1") + ")");
}

TEST(HttpClient, RedirectLoopFailsAndRedirectWithoutLocationIsFinal) {
    TestServer server([](const RecordedRequest& r) {
        if (r.target == "/a") return Reply::redirect(302, "/b");
        if (r.target == "/b") return Reply::redirect(301, "/a");
        // A 302 without a Location header is taken as the final answer, with its status and body
        // kept as sent.
        Reply bare = Reply::text(302, "moved somewhere");
        return bare;
    });
    auto loop = fetch(get(server.url("/a")));
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().kind, ErrorKind::Redirect);
    // Request 0 went to /a, so request 10, the one that answered the refused redirect, did too.
    EXPECT_EQ(loop.error().text(), "error following redirect for url (" + server.url("/a") + ")");
    // The first request plus ten followed redirects makes eleven. The eleventh Location is refused
    // without being requested.
    EXPECT_EQ(server.request_count(), 11u);

    auto bare = fetch(get(server.url("/none")));
    ASSERT_TRUE(bare) << bare.error().text();
    EXPECT_EQ(bare->head.status, 302);
    EXPECT_EQ(bare->body, "moved somewhere");
}

TEST(HttpClient, OnlyRedirectStatusesAreFollowed) {
    // /start answers the status under test with a Location; /landed would answer 200.
    long status = 0;
    TestServer server([&](const RecordedRequest& r) {
        if (r.target == "/landed") return Reply::json(200, R"("landed")");
        return Reply::redirect(static_cast<int>(status), "/landed");
    });
    // Each entry pairs a status with whether the client follows it. A followed status costs two
    // requests and ends in 200; one that is not followed costs one request and is returned as it
    // came.
    for (const auto& [code, followed] : test::kLocationStatuses) {
        SCOPED_TRACE(code);
        status = code;
        const std::size_t before = server.request_count();
        auto response = fetch(get(server.url("/start")));
        ASSERT_TRUE(response) << response.error().text();
        EXPECT_EQ(response->head.status, followed ? 200 : code);
        EXPECT_EQ(server.request_count() - before, followed ? 2u : 1u);
    }
}

TEST(HttpClient, RedirectsChangeTheRequestAsABrowserDoes) {
    // 301, 302 and 303 make a body-less GET whose Content-Type left with the body; 307 and 308
    // repeat the POST as it was.
    long status = 0;
    TestServer server([&](const RecordedRequest& r) {
        if (r.target == "/start") return Reply::redirect(static_cast<int>(status), "/end");
        return Reply::json(200, "1");
    });
    for (const long code : {301L, 302L, 303L, 307L, 308L}) {
        SCOPED_TRACE(code);
        status = code;
        const std::size_t before = server.request_count();
        auto response = fetch(post(server.url("/start"), R"({"id":"m"})"));
        ASSERT_TRUE(response) << response.error().text();
        auto seen = server.requests();
        // Exactly two requests per code: the POST to /start and the request that follows the
        // redirect.
        ASSERT_EQ(seen.size(), before + 2);
        const auto& again = seen[before + 1];
        EXPECT_EQ(again.target, "/end");
        EXPECT_EQ(again.header("Accept"), "*/*");
        if (code == 307 || code == 308) {
            EXPECT_EQ(again.method, "POST");
            EXPECT_EQ(again.body, R"({"id":"m"})");
            EXPECT_EQ(again.header("Content-Type"), "application/json");
        } else {
            EXPECT_EQ(again.method, "GET");
            EXPECT_EQ(again.body, "");
            EXPECT_FALSE(again.has_header("Content-Type"));
            // The rewritten GET carries no Content-Length either, so nothing of the body is left
            // behind.
            EXPECT_FALSE(again.has_header("Content-Length"));
        }
    }
}

TEST(HttpClient, LocationsResolveAgainstTheAddressThatSentThem) {
    std::string location;
    TestServer server([&](const RecordedRequest& r) {
        if (r.target == test::kRedirectingPath) return Reply::redirect(302, location);
        return Reply::json(200, "1");
    });
    const std::string authority = "127.0.0.1:" + std::to_string(server.port());
    // Each case pairs a Location as the server sends it with the target the server should then
    // receive. The authority lets a case name the server's own host and port.
    for (const auto& [sent, target] : test::location_cases(authority)) {
        SCOPED_TRACE(sent);
        location = sent;
        const std::size_t before = server.request_count();
        auto response = fetch(get(server.url(test::kRedirectingPath)));
        ASSERT_TRUE(response) << response.error().text();
        // before + 1 is the request made after the redirect.
        EXPECT_EQ(server.requests().at(before + 1).target, target);
    }
}

TEST(HttpClient, ARedirectToAnotherSchemeFailsToSendAndOneThatIsNoAddressIsTheAnswer) {
    std::string location;
    TestServer server([&](const RecordedRequest&) { return Reply::redirect(302, location); });
    location = "ftp://127.0.0.1/build.zip";
    auto other_scheme = fetch(get(server.url("/start")));
    ASSERT_FALSE(other_scheme);
    // A Location with another scheme fails as a send error that names that address, and the server
    // sees only the first request.
    EXPECT_EQ(other_scheme.error().text(), "error sending request for url (ftp://127.0.0.1/build.zip)");
    EXPECT_EQ(server.request_count(), 1u);

    // Port 99999 is out of range, so this Location is not an address; the 302 comes back as the
    // answer, and the count of 2 is one request for each fetch.
    location = "http://127.0.0.1:99999/";
    auto no_address = fetch(get(server.url("/start")));
    ASSERT_TRUE(no_address) << no_address.error().text();
    EXPECT_EQ(no_address->head.status, 302);
    EXPECT_EQ(server.request_count(), 2u);
}

TEST(HttpClient, AddressesAreSentEscapedAsABrowserSendsThem) {
    TestServer server([](const RecordedRequest&) { return Reply::json(200, "1"); });
    // Each entry pairs a path as written with the escaped target the server should receive.
    for (const auto& [path, target] : test::kEscapedTargets) {
        SCOPED_TRACE(path);
        const std::size_t before = server.request_count();
        auto response = fetch(get(server.url(path)));
        ASSERT_TRUE(response) << response.error().text();
        EXPECT_EQ(server.requests().at(before).target, target);
    }
    // Blanks around the address are dropped, as a browser drops them.
    auto padded = fetch(get(" \t" + server.url("/padded") + " \n"));
    ASSERT_TRUE(padded) << padded.error().text();
    EXPECT_EQ(server.requests().back().target, "/padded");

    const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_port());
    auto refused = fetch(get(unreachable + "/a b.zip"));
    ASSERT_FALSE(refused);
    // Even a refused connection names the address in its escaped form: the space in "a b.zip"
    // appears as %20.
    EXPECT_EQ(refused.error().text(), "error sending request for url (" + unreachable + "/a%20b.zip)");
}

// A failure before any head has been read is a Send error that names the address. quick_settings
// ends the never-answered case after one second.
TEST(HttpClient, FailuresBeforeTheHeadAreSendErrorsWithTheAddress) {
    struct Case {
        const char* name;
        Reply reply;
    };
    const std::vector<Case> cases = {
        {"closed without a byte", Reply::close_at_once()},
        {"accepted and never answered (stall limit)", Reply::never_answer()},
        {"half a status line", Reply::raw("HTTP/1.1 20")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server([&](const RecordedRequest&) { return c.reply; });
        auto response = fetch(get(server.url("/api/feed")), quick_settings());
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, ErrorKind::Send);
        EXPECT_EQ(response.error().text(), "error sending request for url (" + server.url("/api/feed") + ")");
    }

    const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_port());
    auto refused = fetch(get(unreachable + "/api/feed"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "error sending request for url (" + unreachable + "/api/feed)");
}

// Parameterised by the cases from test::broken_bodies(); each case carries raw bytes, a stall flag
// and a name.
class BrokenBody : public ::testing::TestWithParam<test::BrokenBody> {};

TEST_P(BrokenBody, FailuresAfterTheHeadAreReadErrorsWithoutAddress) {
    const auto& c = GetParam();
    // The stall flag chooses raw_then_stall over raw for the case's bytes.
    TestServer server([&](const RecordedRequest&) { return c.stall ? Reply::raw_then_stall(c.bytes) : Reply::raw(c.bytes); });
    bool head_seen = false;
    Client client(quick_settings());
    auto done = client.perform(
        get(server.url("/game.zip")),
        [&](const Head& head) {
            head_seen = true;
            EXPECT_EQ(head.status, 200);
            return true;
        },
        [](std::string_view) { return true; });
    ASSERT_FALSE(done);
    // The head callback ran, so the failure came after the head; unlike a send error, the text
    // names no address.
    EXPECT_TRUE(head_seen);
    EXPECT_EQ(done.error().kind, ErrorKind::Read);
    EXPECT_EQ(done.error().text(), "error decoding response body");
}

// Names each instance after its case's name field, so a failure report shows which body broke.
INSTANTIATE_TEST_SUITE_P(HttpClient, BrokenBody, ::testing::ValuesIn(test::broken_bodies()),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(HttpClient, AddressesThatCannotBeSentAreBuildErrors) {
    // Each entry pairs a URL with the exact error text expected; all of them must fail as Build
    // errors.
    for (const auto& [url, text] : test::kBuilderErrors) {
        SCOPED_TRACE(url);
        auto response = fetch(get(url));
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, ErrorKind::Build);
        EXPECT_EQ(response.error().text(), text);
    }
}

// Sets an environment variable for one test and restores what was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv is called, because the string that getenv returns
        // may be overwritten by setenv.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // Puts back the earlier value, or removes the variable if none was set before.
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    // Copying is deleted so that only one destructor restores the variable.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Keeps only the pointer, so the name must outlive the object; every use here passes a string
    // literal.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(HttpClient, NamesTheAddressInItsNormalForm) {
    // A proxy that refuses every connection: the client asks it for each name, so no name is looked up.
    const ScopedEnv proxy("http_proxy", "http://127.0.0.1:" + std::to_string(closed_port()));
    // An empty no_proxy lets no host bypass the proxy, so every case goes through the refusing
    // proxy.
    const ScopedEnv direct("no_proxy", "");
    auto cases = test::kNormalForms;
    // Dot segments are removed but letter case in the path is kept: /Api/./x/../feed becomes
    // /Api/feed.
    cases.emplace_back("http://varnhold.test/Api/./x/../feed", "http://varnhold.test/Api/feed");
    for (const auto& [url, named] : cases) {
        SCOPED_TRACE(url);
        auto response = fetch(get(url));
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().text(), "error sending request for url (" + named + ")");
    }
}

TEST(HttpClient, CallerCallbacksCanStopTheTransfer) {
    const std::string body(300000, 'q');
    TestServer server([&](const RecordedRequest&) { return Reply::chunked(429, body, 1000); });
    Client client(patient_settings());
    std::size_t received = 0;
    // The head callback refuses the 429, so the transfer aborts before any body chunk is delivered
    // and received stays 0.
    auto at_head = client.perform(
        get(server.url("/x")), [](const Head& head) { return head.status != 429; },
        [&](std::string_view chunk) {
            received += chunk.size();
            return true;
        });
    ASSERT_FALSE(at_head);
    EXPECT_EQ(at_head.error().kind, ErrorKind::Aborted);
    EXPECT_EQ(received, 0u);

    int chunks = 0;
    // ++chunks < 2 is true for the first chunk and false for the second, so the transfer stops
    // with chunks == 2. A 300000-byte body sent in 1000-byte pieces leaves plenty still unsent.
    auto at_chunk = client.perform(get(server.url("/x")), [](const Head&) { return true; },
                                   [&](std::string_view) { return ++chunks < 2; });
    ASSERT_FALSE(at_chunk);
    EXPECT_EQ(at_chunk.error().kind, ErrorKind::Aborted);
    EXPECT_EQ(chunks, 2);
}

TEST(HttpClient, OneClientServesRequestsOneAfterAnother) {
    TestServer server([](const RecordedRequest& r) { return Reply::json(200, '"' + r.target + '"'); });
    Client client(patient_settings());
    for (const char* path : {"/one", "/two", "/three"}) {
        // Three fetches in a row on the same Client must each get their own answer.
        auto response = client.fetch(get(server.url(path)));
        ASSERT_TRUE(response) << response.error().text();
        EXPECT_EQ(response->body, std::string("\"") + path + "\"");
    }
}

TEST(HttpClient, ClientsInFlightAtOnceEachGetTheirOwnAnswer) {
    // Both requests must be in the server before either is answered; one left alone for long is
    // answered so.
    std::promise<void> both_arrived;
    auto released = both_arrived.get_future().share();
    std::atomic<int> arrived{0};
    TestServer server([&](const RecordedRequest& r) {
        // The second arrival fulfils the promise; the future is shared so that both handler
        // threads can wait on it.
        if (++arrived == 2) both_arrived.set_value();
        // A handler that waited the full kMustHappen without its partner answers "alone", which
        // fails the body checks below.
        if (released.wait_for(vh::test::kMustHappen) != std::future_status::ready) return Reply::json(200, "\"alone\"");
        return Reply::json(200, '"' + r.target + '"');
    });
    // The clients outwait the server, so an answer given alone is the server's, never a stall cut.
    Settings patient = patient_settings();
    // Sixty seconds longer than the server's wait, so the server's "alone" answer always arrives
    // before the client's stall limit.
    patient.stall_timeout_s = vh::test::kMustHappen.count() + 60;
    auto call = [&](std::string path) {
        return std::async(std::launch::async, [&server, path, patient] { return fetch(get(server.url(path)), patient); });
    };
    auto first = call("/first");
    auto second = call("/second");
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->body, "\"/first\"");
    EXPECT_EQ(b->body, "\"/second\"");
    // Two connections show that the requests did not share one connection.
    EXPECT_EQ(server.connection_count(), 2u);
}

TEST(HttpClient, ReasonPhrases) {
    const std::vector<std::pair<long, std::string_view>> cases = {
        {200, "OK"},
        {206, "Partial Content"},
        {304, "Not Modified"},
        {404, "Not Found"},
        {418, "I'm a teapot"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {511, "Network Authentication Required"},
        {299, "<unknown status code>"},
        {599, "<unknown status code>"},
        {0, "<unknown status code>"},
    };
    // Codes with no phrase, such as 299, 599 and 0, all give the same placeholder text.
    for (const auto& [status, text] : cases) EXPECT_EQ(reason_phrase(status), text) << status;
}

}  // namespace
}  // namespace vh::http
