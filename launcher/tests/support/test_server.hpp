#pragma once
// An in-process HTTP/1.1 server on 127.0.0.1 for tests: one handler decides each reply, every
// request is recorded, and the reply can misbehave on purpose (stall, break off, never answer).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/patience.hpp"

namespace vh::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target;   // as sent: path and query
    std::string version;  // "HTTP/1.1"
    Headers headers;      // in arrival order, names as sent
    std::string body;

    // The first header of that name (compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;
    bool has_header(std::string_view name) const { return header(name).has_value(); }
};

struct Reply {
    enum class Mode {
        Complete,       // head with Content-Length, then the body
        Chunked,        // head without length, body in chunked transfer coding
        HeadThenStall,  // the head (with Content-Length of the whole body) and body_prefix, then silence
        CloseMidBody,   // the head (with Content-Length of the whole body), body_prefix, then close
        NeverAnswer,    // read the request, answer nothing; the connection stays open
        CloseAtOnce,    // read the request and close without a byte
        Raw,            // write body exactly as given (a hand-made response), then close
        RawThenStall,   // write body exactly as given, then silence; the connection stays open
    };

    int status = 200;
    Headers headers;
    std::string body;
    Mode mode = Mode::Complete;
    // HeadThenStall / CloseMidBody: how many bytes of body go out before the stall or the close.
    std::size_t body_prefix = 0;
    // Complete / Chunked: the body is written in pieces of this size (0: one piece) ...
    std::size_t piece_size = 0;
    // ... with this pause before each piece after the first (for progress and stall tests) ...
    std::chrono::milliseconds piece_pause{0};
    // ... and then this step of the test's, run on the server's thread (to act mid-transfer).
    std::function<void()> before_piece;
    // Interim 1xx heads sent before the final one (e.g. 100, 103).
    std::vector<int> informational;
    // Leave out the Content-Length header in Complete mode and close after the body instead.
    bool close_delimited = false;

    static Reply json(int status, std::string body);
    static Reply text(int status, std::string body, std::string content_type = "text/plain");
    static Reply redirect(int status, std::string location);
    static Reply chunked(int status, std::string body, std::size_t piece_size);
    static Reply head_then_stall(int status, std::string body, std::size_t body_prefix = 0);
    static Reply close_mid_body(int status, std::string body, std::size_t body_prefix);
    static Reply never_answer();
    static Reply close_at_once();
    static Reply raw(std::string bytes);
    static Reply raw_then_stall(std::string bytes);
};

class TestServer {
public:
    using Handler = std::function<Reply(const RecordedRequest&)>;

    // Listens on 127.0.0.1 at an ephemeral port; throws std::runtime_error when it cannot.
    explicit TestServer(Handler handler);
    // Stops accepting, wakes every stalled reply, closes every connection and joins the threads.
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" (no trailing "/").
    std::string base() const;
    // base() + path.
    std::string url(std::string_view path) const;

    // Replaces the handler for the requests that follow.
    void set_handler(Handler handler);

    // Every request read so far, in arrival order.
    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Blocks until at least n requests have been answered as far as their replies go before any
    // stall or close (the head is out, or the connection closed), or the timeout passed; true when
    // they were. A test may then end the server without cutting off what the client must read.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = kMustHappen) const;
    // Connections accepted so far.
    std::size_t connection_count() const;

private:
    void accept_loop();
    void serve(int fd);
    bool send_reply(int fd, const RecordedRequest& request, const Reply& reply, bool& keep_open,
                    const std::function<void()>& tell);
    void tell_waiters();
    bool write_all(int fd, std::string_view bytes);
    bool pause(std::chrono::milliseconds duration);
    void wait_until_closed(int fd);

    Handler handler_;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedRequest> requests_;
    std::size_t told_ = 0;  // requests whose waiters were told (see wait_for_requests)
    std::set<int> open_fds_;
    std::list<std::thread> connections_;
    std::size_t connection_count_ = 0;
    std::thread acceptor_;
};

}  // namespace vh::test
