// The WinHTTP client against a scripted loopback server: what goes on the wire, heads, bodies,
// redirects, the error kinds and texts, the stall limit and the proxy variables.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "http/http.hpp"
#include "support/client_cases.hpp"

namespace vh::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Calls WSAStartup on construction and WSACleanup on destruction. As the fixture's first member it
// is built before anything in a test body. Servers are locals of the test body, so it is torn down
// only after every Server socket is closed.
struct Winsock {
    Winsock() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~Winsock() { WSACleanup(); }
};

// send may take fewer bytes than offered, so this loops until all are sent. It returns quietly on
// an error or a closed peer (n <= 0), so a handler writing to a client that has already gone just
// stops.
void send_all(SOCKET s, std::string_view bytes) {
    while (!bytes.empty()) {
        const int n = send(s, bytes.data(), static_cast<int>(bytes.size()), 0);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One request as the server read it: head lines and body.
struct Seen {
    std::string head;
    std::string body;
    // The request line, such as "GET /api/feed HTTP/1.1". The head always ends in "\r\n", so the
    // find succeeds.
    std::string target() const { return head.substr(0, head.find("\r\n")); }
    // The request target alone: "/api/feed?x=1".
    std::string path() const {
        const std::string line = target();
        // For "GET /api/feed?x=1 HTTP/1.1", start is 4 and the last space is at 17, so substr(4,
        // 13) yields "/api/feed?x=1".
        const auto start = line.find(' ') + 1;
        return line.substr(start, line.rfind(' ') - start);
    }
    // The text before the first space of the request line, such as "GET" or "POST".
    std::string method() const { return head.substr(0, head.find(' ')); }
};

// A loopback HTTP server on 127.0.0.1 that answers each connection with its handler, one at a time.
class Server {
public:
    using Handler = std::function<void(SOCKET, const Seen&)>;

    // sin_port is left zero by the value initialisation, so the system picks a free loopback port
    // and getsockname reads it back into port_. The serving thread starts last, after listener_
    // and port_ are set.
    explicit Server(Handler handler) : handler_(std::move(handler)) {
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        int len = sizeof(addr);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        listen(listener_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    // Closing the listener makes a blocked accept return INVALID_SOCKET, which ends serve. join
    // still waits for a handler that is running, so a handler that blocks must be released before
    // the Server goes out of scope.
    ~Server() {
        stopping_ = true;
        closesocket(listener_);
        thread_.join();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    // Returns a copy under the lock, because the serving thread appends to seen_ concurrently.
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    // Handles one connection at a time, reading exactly one request per connection and then
    // closing it. The request is recorded before the handler runs, so once the client has a
    // response, seen() already includes the request that produced it.
    void serve() {
        while (!stopping_) {
            SOCKET client = accept(listener_, nullptr, nullptr);
            if (client == INVALID_SOCKET) return;
            Seen request;
            // If the client closes before a full head (and declared body) arrives, nothing is
            // recorded and the handler is not called.
            if (read_request(client, request)) {
                {
                    std::lock_guard lock(mutex_);
                    seen_.push_back(request);
                }
                handler_(client, request);
            }
            // Sending FIN after the handler returns marks the end of the connection for the
            // client.
            shutdown(client, SD_SEND);
            closesocket(client);
        }
    }

    // Reads until the blank line that ends the head. Bytes that arrived along with the head become
    // the start of the body. Without a Content-Length the body is whatever came with the head, and
    // chunked request bodies are not decoded.
    static bool read_request(SOCKET s, Seen& out) {
        std::string data;
        char buffer[4096];
        std::size_t end = std::string::npos;
        while ((end = data.find("\r\n\r\n")) == std::string::npos) {
            const int n = recv(s, buffer, sizeof(buffer), 0);
            if (n <= 0) return false;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        out.head = data.substr(0, end + 2);
        out.body = data.substr(end + 4);
        std::size_t length = 0;
        std::string lower = out.head;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The search runs on a lowercased copy, so the header is found in any case. The request
        // line always precedes it, so the leading "\r\n" is there. 17 is the length of
        // "\r\ncontent-length:", and stoul skips the space after the colon.
        if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
            length = std::stoul(lower.substr(at + 17));
        }
        // Keeps reading until the declared number of body bytes is in.
        while (out.body.size() < length) {
            const int n = recv(s, buffer, sizeof(buffer), 0);
            if (n <= 0) return false;
            out.body.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    Handler handler_;
    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    // Written by the test thread in the destructor and read by the serving thread.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    // Guards seen_ between the serving thread and seen().
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

// Builds a whole response with its own Content-Length and Connection: close. The reason phrase is
// always "X". Each line in extra must end in "\r\n". For example, answer(302, "", "Location:
// /a\r\n") gives a head ending "Connection: close\r\nLocation: /a\r\n\r\n" with an empty body.
std::string answer(int status, std::string_view body, std::string_view extra = {}) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

// Tests change settings_, such as the stall limit, before constructing the Client they check.
class WinHttp : public ::testing::Test {
protected:
    Winsock winsock_;
    Settings settings_;
};

// {"online":3} is 12 bytes, which is what the head's content_length must report.
TEST_F(WinHttp, GetSendsOnlyAcceptAndReadsHeadAndBody) {
    Server server([](SOCKET s, const Seen&) { send_all(s, answer(200, "{\"online\":3}")); });
    Client client(settings_);
    auto response = client.fetch({"GET", server.base() + "/api/feed", std::nullopt});
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->head.status, 200);
    EXPECT_EQ(response->head.content_length, 12u);
    EXPECT_EQ(response->body, "{\"online\":3}");

    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target(), "GET /api/feed HTTP/1.1");
    EXPECT_THAT(seen[0].head, HasSubstr("\r\nAccept: */*\r\n"));
    // None of these headers may appear on a plain GET.
    for (const char* absent : {"User-Agent", "Accept-Encoding", "Cookie", "Content-Type"}) {
        EXPECT_THAT(seen[0].head, Not(HasSubstr(absent))) << seen[0].head;
    }
}

TEST_F(WinHttp, PostCarriesTheJsonBody) {
    Server server([](SOCKET s, const Seen&) { send_all(s, answer(500, "{}")); });
    Client client(settings_);
    auto response = client.fetch({"POST", server.base() + "/api/heartbeat", std::string("{\"id\":\"m\"}")});
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->head.status, 500) << "a status code is no error of the client";
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target(), "POST /api/heartbeat HTTP/1.1");
    EXPECT_THAT(seen[0].head, HasSubstr("Content-Type: application/json\r\n"));
    EXPECT_EQ(seen[0].body, "{\"id\":\"m\"}");
}

// The body arrives in two chunks, "hello" (5) and " world" (6), then the zero chunk. The client
// must join them and leave content_length empty.
TEST_F(WinHttp, ChunkedBodyHasNoDeclaredLength) {
    Server server([](SOCKET s, const Seen&) {
        send_all(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                    "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    });
    Client client(settings_);
    auto response = client.fetch({"GET", server.base() + "/a", std::nullopt});
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_FALSE(response->head.content_length.has_value());
    EXPECT_EQ(response->body, "hello world");
}

// Each /hop/N answers with a redirect to /hop/N+1 until N reaches the handler's limit.
Server::Handler hops(int final_hop) {
    // Reads the number after "/hop/" (5 characters) in the request line; stoi stops at the
    // following space.
    return [final_hop](SOCKET s, const Seen& seen) {
        const std::string target = seen.target();
        const int n = std::stoi(target.substr(target.find("/hop/") + 5));
        if (n >= final_hop) send_all(s, answer(200, "end"));
        else send_all(s, answer(302, "", "Location: /hop/" + std::to_string(n + 1) + "\r\n"));
    };
}

// With a limit of 10, requests go to /hop/0 through /hop/10: 11 requests and 10 redirects. With
// 1000, /hop/10's redirect is the eleventh. The client refuses it, and the error names /hop/10,
// the address that sent it.
TEST_F(WinHttp, TenRedirectsAreFollowedTheEleventhRefused) {
    {
        Server server(hops(10));
        Client client(settings_);
        auto response = client.fetch({"GET", server.base() + "/hop/0", std::nullopt});
        ASSERT_TRUE(response.has_value()) << response.error().text();
        EXPECT_EQ(response->body, "end");
        EXPECT_EQ(server.seen().size(), 11u);
    }
    // Built after the first server's scope ends, so each server's seen() counts only its own
    // requests.
    Server server(hops(1000));
    Client client(settings_);
    auto response = client.fetch({"GET", server.base() + "/hop/0", std::nullopt});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::Redirect);
    EXPECT_EQ(response.error().text(), "error following redirect for url (" + server.base() + "/hop/10)");
}

TEST_F(WinHttp, OnlyRedirectStatusesAreFollowed) {
    // Written by the test thread and read by the handler on the serving thread.
    std::atomic<long> status{0};
    Server server([&](SOCKET s, const Seen& seen) {
        if (seen.path() == "/landed") send_all(s, answer(200, "landed"));
        else send_all(s, answer(static_cast<int>(status.load()), "", "Location: /landed\r\n"));
    });
    Client client(settings_);
    // Each pair gives a status sent with a Location header and whether the client must follow it.
    // A followed status costs two requests and ends in 200; any other status costs one request and
    // is returned as is.
    for (const auto& [code, followed] : test::kLocationStatuses) {
        SCOPED_TRACE(code);
        status = code;
        const std::size_t before = server.seen().size();
        auto response = client.fetch({"GET", server.base() + "/start", std::nullopt});
        ASSERT_TRUE(response.has_value()) << response.error().text();
        EXPECT_EQ(response->head.status, followed ? 200 : code);
        EXPECT_EQ(server.seen().size() - before, followed ? 2u : 1u);
    }
}

TEST_F(WinHttp, RedirectsChangeTheRequestAsABrowserDoes) {
    // 301, 302 and 303 make a body-less GET whose Content-Type left with the body; 307 and 308
    // repeat the POST as it was.
    std::atomic<int> status{0};
    Server server([&](SOCKET s, const Seen& seen) {
        if (seen.path() == "/start") send_all(s, answer(status, "", "Location: /end\r\n"));
        else send_all(s, answer(200, "1"));
    });
    Client client(settings_);
    for (const int code : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(code);
        status = code;
        const std::size_t before = server.seen().size();
        auto response = client.fetch({"POST", server.base() + "/start", std::string("{\"id\":\"m\"}")});
        ASSERT_TRUE(response.has_value()) << response.error().text();
        const auto seen = server.seen();
        ASSERT_EQ(seen.size(), before + 2);
        // The request sent after the redirect, which is the second one recorded in this round.
        const Seen& again = seen[before + 1];
        EXPECT_EQ(again.path(), "/end");
        EXPECT_THAT(again.head, HasSubstr("\r\nAccept: */*\r\n"));
        if (code == 307 || code == 308) {
            EXPECT_EQ(again.method(), "POST");
            EXPECT_EQ(again.body, "{\"id\":\"m\"}");
            EXPECT_THAT(again.head, HasSubstr("Content-Type: application/json\r\n"));
        } else {
            EXPECT_EQ(again.method(), "GET");
            EXPECT_EQ(again.body, "");
            EXPECT_THAT(again.head, Not(HasSubstr("Content-Type"))) << again.head;
        }
    }
}

TEST_F(WinHttp, LocationsResolveAgainstTheAddressThatSentThem) {
    // Guards location, which the test thread writes and the handler reads; a std::string has no
    // atomic access.
    std::mutex mutex;
    std::string location;
    Server server([&](SOCKET s, const Seen& seen) {
        std::lock_guard lock(mutex);
        if (seen.path() == test::kRedirectingPath) send_all(s, answer(302, "", "Location: " + location + "\r\n"));
        else send_all(s, answer(200, "1"));
    });
    const std::string authority = "127.0.0.1:" + std::to_string(server.port());
    Client client(settings_);
    // Each case pairs a Location value as the server sends it with the path the client must
    // request next. authority is passed in so cases can name this server.
    for (const auto& [sent, target] : test::location_cases(authority)) {
        SCOPED_TRACE(sent);
        {
            std::lock_guard lock(mutex);
            location = sent;
        }
        const std::size_t before = server.seen().size();
        auto response = client.fetch({"GET", server.base() + test::kRedirectingPath, std::nullopt});
        ASSERT_TRUE(response.has_value()) << response.error().text();
        EXPECT_EQ(server.seen().at(before + 1).path(), target);
    }
}

// The ftp address is never contacted, so only the first request is seen. The failure is a send
// error that names the redirect target.
TEST_F(WinHttp, ARedirectToAnotherSchemeFailsToSend) {
    Server server([](SOCKET s, const Seen&) {
        send_all(s, answer(302, "", "Location: ftp://127.0.0.1/build.zip\r\n"));
    });
    Client client(settings_);
    auto response = client.fetch({"GET", server.base() + "/start", std::nullopt});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().text(), "error sending request for url (ftp://127.0.0.1/build.zip)");
    EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(WinHttp, AddressesAreSentEscapedAsABrowserSendsThem) {
    Server server([](SOCKET s, const Seen&) { send_all(s, answer(200, "1")); });
    Client client(settings_);
    // Each pair gives a path as written in the address and the target expected on the wire.
    for (const auto& [path, target] : test::kEscapedTargets) {
        SCOPED_TRACE(path);
        const std::size_t before = server.seen().size();
        auto response = client.fetch({"GET", server.base() + path, std::nullopt});
        ASSERT_TRUE(response.has_value()) << response.error().text();
        EXPECT_EQ(server.seen().at(before).path(), target);
    }
    // Leading space and tab and trailing space and newline are dropped before the address is sent.
    auto padded = client.fetch({"GET", " \t" + server.base() + "/padded \n", std::nullopt});
    ASSERT_TRUE(padded.has_value()) << padded.error().text();
    EXPECT_EQ(server.seen().back().path(), "/padded");
}

// No server is needed: these addresses fail before any connection, with kind Build and the exact
// text given in each case.
TEST_F(WinHttp, AddressesThatCannotBeSentAreBuilderErrors) {
    Client client(settings_);
    for (const auto& [url, text] : test::kBuilderErrors) {
        SCOPED_TRACE(url);
        auto response = client.fetch({"GET", url, std::nullopt});
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, ErrorKind::Build);
        EXPECT_EQ(response.error().text(), text);
    }
}

TEST_F(WinHttp, RefusedConnectionIsASendErrorNamingTheAddress) {
    int port = 0;
    {
        Server closed([](SOCKET, const Seen&) {});
        port = closed.port();
    }
    Client client(settings_);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/feed";
    auto response = client.fetch({"GET", url, std::nullopt});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().text(), "error sending request for url (" + url + ")");
}

// Waits until the client closes its side (or the server's socket goes), reading what it sends.
void wait_until_closed(SOCKET s) {
    char scratch[4096];
    // Ends on 0 (the client closed) or an error (the socket was closed).
    while (recv(s, scratch, sizeof(scratch), 0) > 0) {
    }
}

// Detects Wine by looking in ntdll for an export that Wine provides.
bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Run once for each case from test::broken_bodies(). Each case carries raw response bytes, a name,
// and whether it is chunked or stalls.
class BrokenBody : public WinHttp, public ::testing::WithParamInterface<test::BrokenBody> {};

TEST_P(BrokenBody, FailuresAfterTheHeadAreReadErrorsWithoutAddress) {
    const auto& c = GetParam();
    if (c.chunked && under_wine()) {
        GTEST_SKIP() << "Wine's WinHTTP ends a chunked body it cannot read as if it were whole, and tells no one";
    }
    // With stall set, the handler keeps the connection open and silent until the client closes it.
    // The handler then returns, so the Server's destructor can join.
    Server server([&](SOCKET s, const Seen&) {
        send_all(s, c.bytes);
        if (c.stall) wait_until_closed(s);
    });
    // A one-second stall limit is what ends the stalling cases.
    settings_.stall_timeout_s = 1;
    bool head_seen = false;
    Client client(settings_);
    // Unlike fetch, perform hands the head and each body chunk to callbacks; returning true from
    // them lets the transfer go on. A failure after the head is expected to be a Read error whose
    // text names no address.
    auto done = client.perform(
        {"GET", server.base() + "/game.zip", std::nullopt},
        [&](const Head& head) {
            head_seen = true;
            EXPECT_EQ(head.status, 200);
            return true;
        },
        [](std::string_view) { return true; });
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(head_seen);
    EXPECT_EQ(done.error().kind, ErrorKind::Read);
    EXPECT_EQ(done.error().text(), "error decoding response body");
}

// Names each instantiated test after its case's name.
INSTANTIATE_TEST_SUITE_P(WinHttp, BrokenBody, ::testing::ValuesIn(test::broken_bodies()),
                         [](const auto& param_info) { return param_info.param.name; });

TEST_F(WinHttp, CallbacksStopTheTransfer) {
    // A 100000-byte body, so the transfer is not over by the time the head arrives.
    Server server([](SOCKET s, const Seen&) { send_all(s, answer(200, std::string(100000, 'x'))); });
    Client client(settings_);
    std::size_t chunks = 0;
    // The head callback refuses, so no chunk is ever delivered and the result is Aborted. The
    // comma expression counts a chunk and then returns true.
    auto by_head = client.perform({"GET", server.base() + "/a", std::nullopt}, [](const Head&) { return false; },
                                  [&](std::string_view) { return ++chunks, true; });
    ASSERT_FALSE(by_head.has_value());
    EXPECT_EQ(by_head.error().kind, ErrorKind::Aborted);
    EXPECT_EQ(chunks, 0u);

    // chunks is still 0 from the first transfer. Refusing the first chunk must stop at exactly
    // one.
    auto by_chunk = client.perform({"GET", server.base() + "/a", std::nullopt}, [](const Head&) { return true; },
                                   [&](std::string_view) { return ++chunks, false; });
    ASSERT_FALSE(by_chunk.has_value());
    EXPECT_EQ(by_chunk.error().kind, ErrorKind::Aborted);
    EXPECT_EQ(chunks, 1u);
}

TEST_F(WinHttp, SilentServerIsCutOffByTheStallLimit) {
    std::atomic<bool> release{false};
    // The handler answers nothing until released. Only the client's one-second stall limit can end
    // the fetch.
    Server server([&](SOCKET, const Seen&) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    settings_.stall_timeout_s = 1;
    Client client(settings_);
    auto response = client.fetch({"GET", server.base() + "/slow", std::nullopt});
    // Must be set before the Server is destroyed. Otherwise the handler never returns and the
    // destructor's join waits forever.
    release = true;
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().text(), "error sending request for url (" + server.base() + "/slow)");
}

// Sets (or, with nullptr, removes) an environment variable for one test and restores what was there.
class ScopedEnv {
public:
    // The first call, with no buffer, returns the size needed including the terminator. The second
    // returns the characters copied without it, so the resize drops the terminator. old_ stays
    // empty when the variable was not set, and the destructor then deletes the variable.
    ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
        if (const DWORD size = GetEnvironmentVariableW(name, nullptr, 0); size > 0) {
            std::wstring old(size, L'\0');
            old.resize(GetEnvironmentVariableW(name, old.data(), size));
            old_ = std::move(old);
        }
        SetEnvironmentVariableW(name, value);
    }
    // name_ is only a pointer, so the name must outlive this object; the tests pass literals.
    ~ScopedEnv() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
    // Copying is deleted so that each value is restored exactly once.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const wchar_t* name_;
    std::optional<std::wstring> old_;
};

// A loopback port with nothing listening on it.
int closed_port() {
    Server closed([](SOCKET, const Seen&) {});
    return closed.port();
}

TEST_F(WinHttp, ProxyVariableRoutesPlainHttpThroughTheProxy) {
    Server proxy([](SOCKET s, const Seen&) { send_all(s, answer(200, "via proxy")); });
    const std::wstring address = L"http://127.0.0.1:" + std::to_wstring(proxy.port()) + L"/";
    ScopedEnv http_proxy(L"http_proxy", address.c_str());
    // Clears any inherited no_proxy so that the proxy is used. The later no_proxy object is
    // destroyed first and restores this cleared state; this one then restores the original value.
    ScopedEnv inherited(L"no_proxy", nullptr);
    Client client(settings_);
    // The proxy is asked for the name, so it is never looked up here.
    auto named = client.fetch({"GET", "http://Launcher.Varnhold.TEST/api/feed", std::nullopt});
    ASSERT_TRUE(named.has_value()) << named.error().text();
    EXPECT_EQ(named->body, "via proxy");
    // A target on a closed loopback port: only the proxy can answer for it.
    const std::string target = "http://127.0.0.1:" + std::to_string(closed_port());
    auto response = client.fetch({"GET", target + "/api/feed", std::nullopt});
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->body, "via proxy");
    const auto seen = proxy.seen();
    ASSERT_EQ(seen.size(), 2u);
    // The absolute address names the target (Wine's WinHTTP writes the default port into it).
    EXPECT_THAT(seen[0].target(), StartsWith("GET http://launcher.varnhold.test"));
    EXPECT_THAT(seen[0].target(), HasSubstr("/api/feed HTTP/1."));
    // (Wine writes the origin form when the target's host is the proxy's, so only the path is sure.)
    EXPECT_THAT(seen[1].target(), HasSubstr("/api/feed HTTP/1."));

    // no_proxy sends the request past the proxy, to the closed port.
    ScopedEnv no_proxy(L"no_proxy", L"localhost, .varnhold.test, 127.0.0.1");
    auto direct = client.fetch({"GET", target + "/api/feed", std::nullopt});
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().text(), "error sending request for url (" + target + "/api/feed)");
    // The proxy saw nothing more, so the failure came from the direct connection.
    EXPECT_EQ(proxy.seen().size(), 2u);
}

TEST_F(WinHttp, NamesTheAddressInItsNormalForm) {
    // A proxy that refuses every connection: the client asks it for each name, so no name is looked up.
    const std::wstring refusing = L"http://127.0.0.1:" + std::to_wstring(closed_port()) + L"/";
    ScopedEnv http_proxy(L"http_proxy", refusing.c_str());
    ScopedEnv direct(L"no_proxy", nullptr);
    Client client(settings_);
    // Each pair gives an address as passed in and the normal form the error text must name.
    for (const auto& [url, named] : test::kNormalForms) {
        SCOPED_TRACE(url);
        auto response = client.fetch({"GET", url, std::nullopt});
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().text(), "error sending request for url (" + named + ")");
    }
}

// Known codes get their standard phrase; 599 is unknown and gets the placeholder text.
TEST(ReasonPhrase, StandardAndUnknownCodes) {
    EXPECT_EQ(reason_phrase(404), "Not Found");
    EXPECT_EQ(reason_phrase(429), "Too Many Requests");
    EXPECT_EQ(reason_phrase(599), "<unknown status code>");
}

}  // namespace
}  // namespace vh::http
