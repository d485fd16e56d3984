#pragma once
// A one-call HTTP client: every network command makes one, uses it for a single request and drops it.
// Knows nothing of the launcher.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vh::http {

struct Settings {
    // CA bundle to trust instead of the system's store (tests with their own certificate).
    std::string ca_file;
    // No connection within this many seconds fails the request as not sent.
    long connect_timeout_s = 30;
    // No byte received for this many seconds fails the request (send kind before the head, read kind after).
    long stall_timeout_s = 60;
};

enum class ErrorKind {
    Build,     // the address does not parse, or its scheme is neither http nor https
    Send,      // no response head arrived
    Redirect,  // an 11th redirect after 10 followed ones
    Read,      // the body could not be read to its end, or is not the JSON the caller reads
    Aborted,   // the caller's own callback stopped the transfer; the caller knows why
};

struct Error {
    ErrorKind kind;
    std::string url;  // the address the failure concerns, as the client normalises it; empty for Read

    // "builder error", "error sending request", "error following redirect" or
    // "error decoding response body", then " for url (ADDRESS)" when an address is known.
    std::string text() const;
};

struct Request {
    std::string method = "GET";          // GET or POST
    std::string url;
    std::optional<std::string> json_body;  // sent with Content-Type: application/json
};

struct Head {
    long status = 0;
    std::optional<std::uint64_t> content_length;  // the exact declared body length, if any
};

struct Response {
    Head head;
    std::string body;
};

class Client {
public:
    explicit Client(const Settings& settings);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request and follows up to 10 redirects. on_head sees the final response head once;
    // returning false ends the call there (Aborted) without reading the body. on_chunk then receives
    // the body in arrival order; returning false ends the call (Aborted).
    std::expected<void, Error> perform(const Request& request,
                                       const std::function<bool(const Head&)>& on_head,
                                       const std::function<bool(std::string_view)>& on_chunk);

    // Head and whole body in memory. A failure after the head is the Read kind.
    std::expected<Response, Error> fetch(const Request& request);

private:
    struct Impl;
    Impl* impl_;
};

// The standard reason phrase of a status code, "<unknown status code>" for one without.
std::string_view reason_phrase(long status);

}  // namespace vh::http
