/*
 * Implements an in-process HTTP/1.1 server for tests. One acceptor thread waits on the listening
 * socket, and each accepted connection gets its own thread that parses requests, records them
 * under mutex_, asks the current handler for a Reply and writes it as the reply's mode says. Every
 * blocking poll also watches the read end of wake_pipe_, so the destructor can set stopping_ and
 * write one byte to wake all threads at once. wait_for_requests counts told_, which each
 * connection raises once per request: after the reply's head is written, when a headless reply
 * starts to wait, or when the connection ends.
 */
#include "support/test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace vh::test {
namespace {

// Folds only ASCII A to Z, so other bytes must match exactly. std::ranges::equal also compares
// lengths, so "content-length" matches "Content-Length" but "Host" does not match "Hosts".
bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Strips only spaces and tabs from both ends; an all-blank value becomes empty. serve uses it on
// header values after the colon.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Linear scan that returns a copy of the first match, so later duplicates of a header are never
// seen by callers.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return std::nullopt;
}

// Only these codes get their standard text; any other status gets the generic word, e.g. 599
// yields the line "HTTP/1.1 599 Status".
const char* reason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

// Writes headers in the order given, then the blank line that ends the head. For example, (200,
// {{"Content-Type","application/json"}}) gives "HTTP/1.1 200 OK\r\nContent-Type:
// application/json\r\n\r\n". Informational heads pass no headers and get just the status line and
// the blank line.
std::string head_text(int status, const Headers& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    for (const auto& [key, value] : headers) out += key + ": " + value + "\r\n";
    out += "\r\n";
    return out;
}

// Frames one chunk as its size in lowercase hex, CRLF, the data, CRLF; a 256-byte piece starts
// with "100\r\n". 32 characters hold any size_t in hex. pieces_of never yields an empty piece, so
// this never writes the "0" terminator by accident.
std::string chunk_text(std::string_view piece) {
    char size[32];
    auto [end, ec] = std::to_chars(size, size + sizeof size, piece.size(), 16);
    (void)ec;
    std::string out(size, end);
    out += "\r\n";
    out += piece;
    out += "\r\n";
    return out;
}

// Splits a body into the pieces a reply writes, each after an optional pause.
std::vector<std::string_view> pieces_of(std::string_view body, std::size_t piece_size) {
    std::vector<std::string_view> out;
    // A zero piece size or a body that fits gives one piece, and an empty body gives none; a
    // Chunked reply then writes only the terminator.
    if (piece_size == 0 || body.size() <= piece_size) {
        if (!body.empty()) out.push_back(body);
        return out;
    }
    // The last piece may be shorter, because substr clamps: a 1000-byte body in 256-byte pieces
    // gives 256, 256, 256 and 232. The views point into the caller's body, which must outlive the
    // vector.
    for (std::size_t at = 0; at < body.size(); at += piece_size) out.push_back(body.substr(at, piece_size));
    return out;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const { return find_header(headers, name); }

// Sets only Content-Type; a Complete reply gets its Content-Length when it is sent, unless the
// handler added one.
Reply Reply::json(int status, std::string body) {
    Reply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
    Reply r;
    r.status = status;
    r.headers = {{"Content-Type", std::move(content_type)}};
    r.body = std::move(body);
    return r;
}

// Has no body, so when it is sent in Complete mode it carries "Content-Length: 0".
Reply Reply::redirect(int status, std::string location) {
    Reply r;
    r.status = status;
    r.headers = {{"Location", std::move(location)}};
    return r;
}

// A piece_size of 0 sends the whole body as one chunk.
Reply Reply::chunked(int status, std::string body, std::size_t piece_size) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.mode = Mode::Chunked;
    r.piece_size = piece_size;
    return r;
}

// A body_prefix longer than the body is clamped when the reply is sent.
Reply Reply::head_then_stall(int status, std::string body, std::size_t body_prefix) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.mode = Mode::HeadThenStall;
    r.body_prefix = body_prefix;
    return r;
}

Reply Reply::close_mid_body(int status, std::string body, std::size_t body_prefix) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.mode = Mode::CloseMidBody;
    r.body_prefix = body_prefix;
    return r;
}

// Status, headers and body are ignored in this mode.
Reply Reply::never_answer() {
    Reply r;
    r.mode = Mode::NeverAnswer;
    return r;
}

Reply Reply::close_at_once() {
    Reply r;
    r.mode = Mode::CloseAtOnce;
    return r;
}

// The body holds the entire response as it goes on the wire; no head is added.
Reply Reply::raw(std::string bytes) {
    Reply r;
    r.mode = Mode::Raw;
    r.body = std::move(bytes);
    return r;
}

Reply Reply::raw_then_stall(std::string bytes) {
    Reply r = raw(std::move(bytes));
    r.mode = Mode::RawThenStall;
    return r;
}

// The pipe is made first because accept_loop polls it from its first iteration. The acceptor
// thread starts last, after listen_fd_, wake_pipe_ and port_ are all set.
TestServer::TestServer(Handler handler) : handler_(std::move(handler)) {
    if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("test server: pipe failed");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("test server: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to loopback only keeps the server unreachable from other hosts; the backlog of 64
    // lets many test connections queue.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("test server: cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The acceptor thread starts only once every field it reads has its final value.
    acceptor_ = std::thread([this] { accept_loop(); });
}

TestServer::~TestServer() {
    stopping_ = true;
    // One byte that nobody reads keeps the pipe readable, so every poll below wakes for good.
    [[maybe_unused]] auto n = ::write(wake_pipe_[1], "x", 1);
    // The acceptor is joined first, so connections_ and open_fds_ stop growing before they are
    // walked below.
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        // shutdown, not close, so that serve stays the only closer of its descriptor and the
        // number cannot be reused while its thread still holds it; any recv or send blocked on it
        // returns at once.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined outside the lock because each serve takes mutex_ on its way out; joining under the
    // lock would deadlock.
    for (auto& thread : connections_) thread.join();
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
}

std::string TestServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string TestServer::url(std::string_view path) const { return base() + std::string(path); }

// serve copies the handler under the same lock before calling it, so a request already being
// answered keeps the old one.
void TestServer::set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t TestServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

// Counts told_, not requests_, so a request that has been read but not yet answered up to its head
// does not count. The predicate form absorbs spurious wakeups, and the call returns false if the
// count is still short at the timeout.
bool TestServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return told_ >= n; });
}

void TestServer::tell_waiters() {
    {
        std::lock_guard lock(mutex_);
        ++told_;
    }
    // Notifies after the lock is released, so woken waiters do not block straight away on mutex_.
    changed_.notify_all();
}

std::size_t TestServer::connection_count() const {
    std::lock_guard lock(mutex_);
    return connection_count_;
}

void TestServer::accept_loop() {
    while (!stopping_) {
        // The pipe is polled too, so the destructor's byte ends a wait that no client would ever
        // end.
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            // Any poll error other than a signal ends the loop for good.
            if (errno == EINTR) continue;
            return;
        }
        // The wake byte is never read, so once written every later poll sees the pipe readable as
        // well.
        if (fds[1].revents != 0 || stopping_) return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is dropped and the loop polls again.
        if (fd < 0) continue;
        // Heads and bodies go out in separate writes; without this each reply waits on a delayed ACK.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // One lock covers both the descriptor set and the thread list, which the destructor walks
        // under the same mutex. std::list never relocates threads already in it; the new thread
        // waits on mutex_ if it needs it before this scope ends.
        std::lock_guard lock(mutex_);
        open_fds_.insert(fd);
        ++connection_count_;
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

// Loops because send may write less than asked. MSG_NOSIGNAL makes a write to a peer that hung up
// return an error instead of raising SIGPIPE in the test process. A zero return is also treated as
// failure.
bool TestServer::write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Waits on the wake pipe rather than sleeping, so a stopping server cuts the pause short. A true
// result means the reply may go on; a zero or negative duration does not wait at all.
bool TestServer::pause(std::chrono::milliseconds duration) {
    if (duration.count() <= 0) return !stopping_;
    pollfd wake{wake_pipe_[0], POLLIN, 0};
    ::poll(&wake, 1, static_cast<int>(duration.count()));
    return !stopping_;
}

// Holds a connection open and silent: it reads and discards whatever the client sends until the
// client closes, an error occurs, or the server stops.
void TestServer::wait_until_closed(int fd) {
    char scratch[4096];
    while (!stopping_) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0) {
            ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
            // recv returning 0 means the peer closed, and a negative value is an error; either way
            // the stall ends.
            if (n <= 0) return;
        }
    }
}

void TestServer::serve(int fd) {
    std::string buffer;
    // Reads more bytes into buffer; false when the peer closed or the server stops.
    auto fill = [&]() {
        char chunk[16384];
        while (!stopping_) {
            // The same two-descriptor poll as the acceptor, so a connection blocked here wakes
            // when the server stops.
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            // A stopping server wins even when request bytes are also waiting.
            if (fds[1].revents != 0) return false;
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
            // Returns after one successful recv, so callers check again whether the buffer now
            // holds what they need.
            return true;
        }
        return false;
    };
    // Only CRLF ends a line, and a bare LF does not. Bytes after the CRLF stay in the buffer for
    // the next read, which is how pipelined requests and bodies are kept.
    auto read_line = [&](std::string& line) {
        std::size_t end;
        while ((end = buffer.find("\r\n")) == std::string::npos)
            if (!fill()) return false;
        line = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        return true;
    };
    // Appends to out instead of replacing it, so the chunks of a chunked body build up into one
    // request.body.
    auto read_exact = [&](std::size_t n, std::string& out) {
        while (buffer.size() < n)
            if (!fill()) return false;
        out.append(buffer, 0, n);
        buffer.erase(0, n);
        return true;
    };

    // Waiters hear of a request once its head is out, so a test that ends the server then cannot cut
    // off a head the client has yet to read; a reply without a head tells them when it starts to
    // wait, or when its connection is closed.
    bool told = true;
    // told starts true, so the tell at the end of serve does nothing unless a request was recorded
    // and not yet reported.
    const auto tell = [&] {
        if (!told) tell_waiters();
        told = true;
    };
    bool keep_open = true;
    // One pass per request; a keep-alive connection stays in this loop until the client closes,
    // asks for close, the reply ends the connection, or the server stops.
    while (keep_open && !stopping_) {
        RecordedRequest request;
        std::string line;
        if (!read_line(line)) break;
        if (line.empty()) continue;  // stray line breaks between requests
        {
            // The request line splits at its first and last space, so "GET /a b HTTP/1.1" has the
            // target "/a b". A line with a single space has both positions equal and drops the
            // connection without a reply.
            auto sp1 = line.find(' ');
            auto sp2 = line.rfind(' ');
            if (sp1 == std::string::npos || sp2 == sp1) break;
            request.method = line.substr(0, sp1);
            request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            request.version = line.substr(sp2 + 1);
        }
        bool bad = false;
        // Headers run until the empty line. A read failure or a line without a colon marks the
        // request bad, which closes the connection unanswered.
        while (true) {
            if (!read_line(line)) {
                bad = true;
                break;
            }
            if (line.empty()) break;
            auto colon = line.find(':');
            if (colon == std::string::npos) {
                bad = true;
                break;
            }
            // The name keeps its case and the spaces it was sent with; only the value is trimmed.
            request.headers.emplace_back(line.substr(0, colon), std::string(trim(std::string_view(line).substr(colon + 1))));
        }
        if (bad) break;
        // The chunk size is read as hex. from_chars stops at the first non-hex character, so an
        // extension after ';' is ignored, but a line that does not start with a hex digit is bad.
        if (auto te = request.header("Transfer-Encoding"); te && iequals(*te, "chunked")) {
            while (true) {
                if (!read_line(line)) {
                    bad = true;
                    break;
                }
                std::size_t size = 0;
                auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
                if (ec != std::errc{}) {
                    bad = true;
                    break;
                }
                (void)ptr;
                // The zero-size chunk ends the body; trailer lines are read and dropped up to the
                // blank line.
                if (size == 0) {
                    while (read_line(line) && !line.empty()) {
                    }
                    break;
                }
                std::string crlf;
                // Each chunk's data is followed by a CRLF, which is read into a scratch string and
                // discarded.
                if (!read_exact(size, request.body) || !read_exact(2, crlf)) {
                    bad = true;
                    break;
                }
            }
        } else if (auto cl = request.header("Content-Length")) {
            std::size_t size = 0;
            std::from_chars(cl->data(), cl->data() + cl->size(), size);
            if (!read_exact(size, request.body)) bad = true;
        }
        if (bad) break;

        // The request is recorded and the handler copied under the lock, but the handler runs
        // unlocked. This way requests() already shows the request during a stalled reply, and a
        // handler may call server methods without deadlock.
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            handler = handler_;
        }
        // From here until a tell, this request is owed to the waiters.
        told = false;

        // With no handler every request gets a plain 404.
        Reply reply = handler ? handler(request) : Reply::text(404, "no handler");
        // A client that asks for close has its connection ended after this reply.
        if (auto connection = request.header("Connection"); connection && iequals(*connection, "close")) keep_open = false;
        // A false result ends the connection; every mode except a finished Complete or Chunked
        // reply returns false.
        if (!send_reply(fd, request, reply, keep_open, tell)) break;
        // Reports requests whose reply told nobody along the way; it does nothing if send_reply
        // already told.
        tell();
    }

    {
        // Erase and close happen under one lock, so the destructor never shuts down a number that
        // is already closed or has been handed to a new connection.
        std::lock_guard lock(mutex_);
        open_fds_.erase(fd);
        ::close(fd);
    }
    // Covers requests whose connection ended before their head went out, such as CloseAtOnce, Raw,
    // CloseMidBody or a failed write.
    tell();
}

bool TestServer::send_reply(int fd, const RecordedRequest& request, const Reply& reply, bool& keep_open,
                            const std::function<void()>& tell) {
    using Mode = Reply::Mode;
    // Interim heads go out first, each with no headers, before anything the mode writes.
    for (int status : reply.informational)
        if (!write_all(fd, head_text(status, {}))) return false;

    // A HEAD request gets the head, including a Content-Length of the full body, but no body
    // bytes.
    const bool head_only = request.method == "HEAD";
    Headers headers = reply.headers;
    // A length set by the handler is kept as it is, so a test can declare a length that differs
    // from the body.
    auto add_length = [&] {
        if (!find_header(headers, "Content-Length")) headers.emplace_back("Content-Length", std::to_string(reply.body.size()));
    };

    switch (reply.mode) {
        case Mode::NeverAnswer:
            // No head will ever be written, so waiters are told as soon as the stall begins.
            tell();
            wait_until_closed(fd);
            return false;
        case Mode::CloseAtOnce:
            // serve closes the connection and tells the waiters.
            return false;
        case Mode::Raw:
            // The write result does not matter, because the connection closes either way.
            write_all(fd, reply.body);
            return false;
        case Mode::RawThenStall:
            if (!write_all(fd, reply.body)) return false;
            tell();
            wait_until_closed(fd);
            return false;
        case Mode::HeadThenStall:
        case Mode::CloseMidBody: {
            add_length();
            std::string out = head_text(reply.status, headers);
            // The head declares the whole body but only the prefix follows: with 50,000 bytes and
            // a prefix of 1000, the client is promised 50,000 and gets 1000. CloseMidBody then
            // returns, and serve closes the connection and tells the waiters.
            out.append(reply.body, 0, std::min(reply.body_prefix, reply.body.size()));
            if (!write_all(fd, out)) return false;
            if (reply.mode == Mode::HeadThenStall) {
                tell();
                wait_until_closed(fd);
            }
            return false;
        }
        case Mode::Chunked: {
            // Added after the handler's headers; no Content-Length is added in this mode.
            headers.emplace_back("Transfer-Encoding", "chunked");
            if (!write_all(fd, head_text(reply.status, headers))) return false;
            tell();
            if (head_only) return true;
            bool first = true;
            for (auto piece : pieces_of(reply.body, reply.piece_size)) {
                // The pause and the before_piece step come only between pieces, never before the
                // first one.
                if (!first && !pause(reply.piece_pause)) return false;
                if (!first && reply.before_piece) reply.before_piece();
                first = false;
                if (!write_all(fd, chunk_text(piece))) return false;
            }
            // The terminator goes out even when the body produced no pieces.
            return write_all(fd, "0\r\n\r\n");
        }
        case Mode::Complete: {
            // Without a length the body ends when the connection closes, so keep_open, which
            // belongs to serve, is cleared and the head says so.
            if (reply.close_delimited) {
                keep_open = false;
                headers.emplace_back("Connection", "close");
            } else {
                add_length();
            }
            if (!write_all(fd, head_text(reply.status, headers))) return false;
            tell();
            if (head_only) return true;
            bool first = true;
            for (auto piece : pieces_of(reply.body, reply.piece_size)) {
                if (!first && !pause(reply.piece_pause)) return false;
                if (!first && reply.before_piece) reply.before_piece();
                first = false;
                if (!write_all(fd, piece)) return false;
            }
            return true;
        }
    }
    // Reached only if mode holds a value outside the enumeration.
    return false;
}

}  // namespace vh::test
