// The HTTP client on libcurl's easy interface: one easy handle per Client, reset for every exchange.
// Redirects are followed by the shared rules, not by libcurl, which follows any 3xx with a Location.

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <utility>

#include "http/http.hpp"
#include "http/redirects.hpp"

namespace vh::http {
namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlHandle {
    CURLU* url = curl_url();
    ~UrlHandle() { curl_url_cleanup(url); }
};

struct CurlString {
    char* text = nullptr;
    ~CurlString() { curl_free(text); }
};

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const char* line) { list = curl_slist_append(list, line); }
};

bool ascii_iequals_prefix(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// The address in the form the client reports it, or the Build kind: with no address when the
// text does not parse, naming it when its scheme is neither http nor https.
std::expected<std::string, Error> normalise(const std::string& text) {
    UrlHandle handle;
    if (!handle.url || curl_url_set(handle.url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::unexpected(Error{ErrorKind::Build, {}});
    // Host names compare without regard to case, so they are reported lower-cased.
    CurlString host;
    if (curl_url_get(handle.url, CURLUPART_HOST, &host.text, 0) == CURLUE_OK && host.text) {
        std::string lower(host.text);
        std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower != host.text) curl_url_set(handle.url, CURLUPART_HOST, lower.c_str(), 0);
    }
    CurlString out;
    if (curl_url_get(handle.url, CURLUPART_URL, &out.text, 0) != CURLUE_OK || !out.text)
        return std::unexpected(Error{ErrorKind::Build, {}});
    std::string url(out.text);
    CurlString scheme;
    if (curl_url_get(handle.url, CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK || !scheme.text ||
        (std::string_view(scheme.text) != "http" && std::string_view(scheme.text) != "https"))
        return std::unexpected(Error{ErrorKind::Build, std::move(url)});
    return url;
}

// What the callbacks of one transfer share.
struct Transfer {
    CURL* easy = nullptr;
    const std::function<bool(const Head&)>* on_head = nullptr;
    const std::function<bool(std::string_view)>* on_chunk = nullptr;
    const detail::FollowCheck* follow = nullptr;
    bool head_seen = false;       // the final head was handed to on_head
    std::optional<std::string> redirect_to;  // the head was a redirect to follow, to this address
    bool caller_stopped = false;  // a callback of the caller ended the transfer
    bool stalled = false;         // no byte moved for the stall limit
    std::chrono::steady_clock::duration stall_limit{};
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;
    std::optional<std::string> block_location;
    bool block_chunked = false;

    // Called at the blank line that closes a head. Interim 1xx heads are passed over; a redirect to
    // follow ends this exchange at once, its body unread.
    bool head_complete() {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200) return true;
        if (block_location) {
            redirect_to = (*follow)(status, *block_location);
            if (redirect_to) return false;
        }
        Head head;
        head.status = status;
        curl_off_t length = -1;
        if (!block_chunked && curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length >= 0)
            head.content_length = static_cast<std::uint64_t>(length);
        head_seen = true;
        if (*on_head && !(*on_head)(head)) {
            caller_stopped = true;
            return false;
        }
        return true;
    }

    void touch() { last_activity = std::chrono::steady_clock::now(); }

    // Runs about once a second even on an idle connection, so a silent peer is noticed in time.
    bool still_moving(curl_off_t down, curl_off_t up) {
        if (down != last_down || up != last_up) {
            last_down = down;
            last_up = up;
            touch();
            return true;
        }
        if (stall_limit.count() > 0 && std::chrono::steady_clock::now() - last_activity >= stall_limit) {
            stalled = true;
            return false;
        }
        return true;
    }

    bool header_line(std::string_view line) {
        touch();
        if (head_seen) return true;  // trailers after the body
        if (line.starts_with("HTTP/")) {
            block_location.reset();
            block_chunked = false;
            return true;
        }
        if (trim(line).empty()) return head_complete();
        if (ascii_iequals_prefix(line, "location:")) {
            const auto value = trim(line.substr(9));
            if (!value.empty() && !block_location) block_location = std::string(value);
        } else if (ascii_iequals_prefix(line, "transfer-encoding:")) {
            auto value = trim(line.substr(18));
            std::string lower(value);
            std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (lower.find("chunked") != std::string::npos) block_chunked = true;
        }
        return true;
    }

    bool body_chunk(std::string_view data) {
        touch();
        if (data.empty() || !*on_chunk) return true;
        if (!(*on_chunk)(data)) {
            caller_stopped = true;
            return false;
        }
        return true;
    }
};

size_t header_callback(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t n = size * count;
    return transfer->header_line(std::string_view(data, n)) ? n : 0;
}

int progress_callback(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    return static_cast<Transfer*>(user)->still_moving(down, up) ? 0 : 1;
}

size_t write_callback(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t n = size * count;
    return transfer->body_chunk(std::string_view(data, n)) ? n : 0;
}

}  // namespace

struct Client::Impl {
    Settings settings;
    CURL* easy = nullptr;
};

Client::Client(const Settings& settings) : impl_(new Impl{settings, nullptr}) {
    global_init();
    impl_->easy = curl_easy_init();
}

Client::~Client() {
    if (impl_->easy) curl_easy_cleanup(impl_->easy);
    delete impl_;
}

namespace {

// One exchange on the easy handle; the reset keeps its open connections for the next hop or request.
std::expected<std::optional<std::string>, Error> exchange(CURL* easy, const Settings& settings,
                                                          const detail::Hop& hop,
                                                          const detail::FollowCheck& follow,
                                                          const std::function<bool(const Head&)>& on_head,
                                                          const std::function<bool(std::string_view)>& on_chunk) {
    if (!easy) return std::unexpected(Error{ErrorKind::Send, hop.url});
    curl_easy_reset(easy);

    Transfer transfer;
    transfer.easy = easy;
    transfer.on_head = &on_head;
    transfer.on_chunk = &on_chunk;
    transfer.follow = &follow;

    // Only Accept is ours; an empty "Expect:" keeps libcurl from waiting for 100-continue on bodies.
    HeaderList headers;
    headers.add("Accept: */*");
    headers.add("Expect:");
    if (hop.body) headers.add("Content-Type: application/json");

    curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    if (!settings.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file.c_str());
    if (settings.connect_timeout_s > 0) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, settings.connect_timeout_s);
    // A stalled peer must not hold a worker for ever; a slow but moving transfer is never cut off.
    // libcurl's own low-speed limit averages over several seconds, so the silence is timed here.
    transfer.stall_limit = std::chrono::seconds(std::max(settings.stall_timeout_s, 0L));
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, progress_callback);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    if (hop.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        std::string_view body = hop.body ? std::string_view(*hop.body) : std::string_view("");
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    } else if (hop.method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, header_callback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

    CURLcode rc = curl_easy_perform(easy);
    // The header list dies with this call, so the handle must not keep pointing at it.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);

    if (transfer.redirect_to) return std::move(transfer.redirect_to);
    if (transfer.caller_stopped) return std::unexpected(Error{ErrorKind::Aborted, {}});
    if (rc == CURLE_OK) {
        // A final head is always seen on success; this guards a server that sent none at all.
        if (!transfer.head_seen) return std::unexpected(Error{ErrorKind::Send, hop.url});
        return std::nullopt;
    }
    if (transfer.head_seen) return std::unexpected(Error{ErrorKind::Read, {}});
    return std::unexpected(Error{ErrorKind::Send, hop.url});
}

}  // namespace

std::expected<void, Error> Client::perform(const Request& request, const std::function<bool(const Head&)>& on_head,
                                           const std::function<bool(std::string_view)>& on_chunk) {
    return detail::perform_with_redirects(
        request, normalise, [&](const detail::Hop& hop, const detail::FollowCheck& follow) {
            return exchange(impl_->easy, impl_->settings, hop, follow, on_head, on_chunk);
        });
}

}  // namespace vh::http
