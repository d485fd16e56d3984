// The WinHTTP client against a scripted loopback server: what goes on the wire, heads, bodies,
// redirects, the error kinds and texts, the stall limit and the proxy variables.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "http/http.hpp"

namespace vh::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct Winsock {
    Winsock() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~Winsock() { WSACleanup(); }
};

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
    std::string target() const { return head.substr(0, head.find("\r\n")); }
};

// A loopback HTTP server on 127.0.0.1 that answers each connection with its handler, one at a time.
class Server {
public:
    using Handler = std::function<void(SOCKET, const Seen&)>;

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
    ~Server() {
        stopping_ = true;
        closesocket(listener_);
        thread_.join();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    void serve() {
        while (!stopping_) {
            SOCKET client = accept(listener_, nullptr, nullptr);
            if (client == INVALID_SOCKET) return;
            Seen request;
            if (read_request(client, request)) {
                {
                    std::lock_guard lock(mutex_);
                    seen_.push_back(request);
                }
                handler_(client, request);
            }
            shutdown(client, SD_SEND);
            closesocket(client);
        }
    }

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
        if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
            length = std::stoul(lower.substr(at + 17));
        }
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
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

std::string answer(int status, std::string_view body, std::string_view extra = {}) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

class WinHttp : public ::testing::Test {
protected:
    Winsock winsock_;
    Settings settings_;
};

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
    return [final_hop](SOCKET s, const Seen& seen) {
        const std::string target = seen.target();
        const int n = std::stoi(target.substr(target.find("/hop/") + 5));
        if (n >= final_hop) send_all(s, answer(200, "end"));
        else send_all(s, answer(302, "", "Location: /hop/" + std::to_string(n + 1) + "\r\n"));
    };
}

TEST_F(WinHttp, TenRedirectsAreFollowedTheEleventhRefused) {
    {
        Server server(hops(10));
        Client client(settings_);
        auto response = client.fetch({"GET", server.base() + "/hop/0", std::nullopt});
        ASSERT_TRUE(response.has_value()) << response.error().text();
        EXPECT_EQ(response->body, "end");
        EXPECT_EQ(server.seen().size(), 11u);
    }
    Server server(hops(1000));
    Client client(settings_);
    auto response = client.fetch({"GET", server.base() + "/hop/0", std::nullopt});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::Redirect);
    EXPECT_EQ(response.error().text(), "error following redirect for url (" + server.base() + "/hop/10)");
}

TEST_F(WinHttp, AddressesThatCannotBeSentAreBuilderErrors) {
    const std::pair<std::string, std::string> cases[] = {
        {"ftp://varnhold.ua/build.zip", "builder error for url (ftp://varnhold.ua/build.zip)"},
        {"not an address", "builder error"},
        {"/api/feed", "builder error"},
        {"http://", "builder error"},
    };
    Client client(settings_);
    for (const auto& [url, text] : cases) {
        auto response = client.fetch({"GET", url, std::nullopt});
        ASSERT_FALSE(response.has_value()) << url;
        EXPECT_EQ(response.error().kind, ErrorKind::Build) << url;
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

TEST_F(WinHttp, BodyCutShortIsAReadError) {
    Server server([](SOCKET s, const Seen&) {
        send_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly ten b");
    });
    Client client(settings_);
    auto response = client.fetch({"GET", server.base() + "/a", std::nullopt});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().text(), "error decoding response body");
}

TEST_F(WinHttp, CallbacksStopTheTransfer) {
    Server server([](SOCKET s, const Seen&) { send_all(s, answer(200, std::string(100000, 'x'))); });
    Client client(settings_);
    std::size_t chunks = 0;
    auto by_head = client.perform({"GET", server.base() + "/a", std::nullopt}, [](const Head&) { return false; },
                                  [&](std::string_view) { return ++chunks, true; });
    ASSERT_FALSE(by_head.has_value());
    EXPECT_EQ(by_head.error().kind, ErrorKind::Aborted);
    EXPECT_EQ(chunks, 0u);

    auto by_chunk = client.perform({"GET", server.base() + "/a", std::nullopt}, [](const Head&) { return true; },
                                   [&](std::string_view) { return ++chunks, false; });
    ASSERT_FALSE(by_chunk.has_value());
    EXPECT_EQ(by_chunk.error().kind, ErrorKind::Aborted);
    EXPECT_EQ(chunks, 1u);
}

TEST_F(WinHttp, SilentServerIsCutOffByTheStallLimit) {
    std::atomic<bool> release{false};
    Server server([&](SOCKET, const Seen&) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    settings_.stall_timeout_s = 1;
    Client client(settings_);
    auto response = client.fetch({"GET", server.base() + "/slow", std::nullopt});
    release = true;
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().text(), "error sending request for url (" + server.base() + "/slow)");
}

class ScopedEnv {
public:
    ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) { SetEnvironmentVariableW(name, value); }
    ~ScopedEnv() { SetEnvironmentVariableW(name_, nullptr); }

private:
    const wchar_t* name_;
};

TEST_F(WinHttp, ProxyVariableRoutesPlainHttpThroughTheProxy) {
    Server proxy([](SOCKET s, const Seen&) { send_all(s, answer(200, "via proxy")); });
    const std::wstring address = L"http://127.0.0.1:" + std::to_wstring(proxy.port()) + L"/";
    ScopedEnv http_proxy(L"http_proxy", address.c_str());
    Client client(settings_);
    auto response = client.fetch({"GET", "http://varnhold.invalid/api/feed", std::nullopt});
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->body, "via proxy");
    const auto seen = proxy.seen();
    ASSERT_EQ(seen.size(), 1u);
    // The absolute address names the target (Wine's WinHTTP writes the default port into it).
    EXPECT_THAT(seen[0].target(), StartsWith("GET http://varnhold.invalid"));
    EXPECT_THAT(seen[0].target(), HasSubstr("/api/feed HTTP/1."));

    // no_proxy sends the request past the proxy, where the reserved name never resolves.
    ScopedEnv no_proxy(L"no_proxy", L"localhost, .varnhold.invalid");
    auto direct = client.fetch({"GET", "http://varnhold.invalid/api/feed", std::nullopt});
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().kind, ErrorKind::Send);
    EXPECT_EQ(proxy.seen().size(), 1u);
}

TEST(ReasonPhrase, StandardAndUnknownCodes) {
    EXPECT_EQ(reason_phrase(404), "Not Found");
    EXPECT_EQ(reason_phrase(429), "Too Many Requests");
    EXPECT_EQ(reason_phrase(599), "<unknown status code>");
}

}  // namespace
}  // namespace vh::http
