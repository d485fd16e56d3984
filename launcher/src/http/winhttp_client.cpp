// The one-call HTTP client on WinHTTP: the system's TLS and certificate store, the user's proxy
// settings (or the usual proxy variables when set), and no header of our own beyond Accept: */* and
// the JSON body's Content-Type. WinHTTP's own redirect handling and escaping are off: the shared
// rules follow redirects and escape addresses, so both clients do it alike.

#include "http/http.hpp"
#include "http/redirects.hpp"

#include "platform/platform.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cstddef>
#include <cwctype>
#include <vector>

namespace vh::http {

namespace {

constexpr DWORD kChunkSize = 64 * 1024;

// Closes a WinHTTP handle when the call ends, whichever way it ends.
class Handle {
public:
    explicit Handle(HINTERNET h = nullptr) : h_(h) {}
    ~Handle() {
        if (h_ != nullptr) WinHttpCloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HINTERNET get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HINTERNET h_;
};

long to_ms(long seconds) { return seconds > 0 ? seconds * 1000 : 0; }

std::wstring lower(std::wstring s) {
    std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return s;
}

struct Target {
    bool secure = false;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path_and_query;
    std::string normalized;  // the address as errors name it
};

// The scheme of an absolute address ("http"), lower-cased; nothing when the text has none.
std::optional<std::string> scheme_of(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = url[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!alpha && !(i > 0 && other)) return std::nullopt;
        scheme += static_cast<char>(alpha && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return scheme;
}

// An address of a refused scheme as errors name it: scheme and host compare without regard to case,
// so the scheme is given as scheme_of lower-cased it and the host is lower-cased, as they are for http
// addresses; the rest stays as given.
std::string refused_address(const std::string& scheme, const std::string& url) {
    std::string out = scheme + url.substr(scheme.size());
    if (out.compare(scheme.size(), 3, "://") != 0) return out;
    const std::size_t start = scheme.size() + 3;
    const std::size_t end = std::min(out.find_first_of("/?#", start), out.size());
    const std::size_t at = out.find('@', start);
    const std::size_t host = at < end ? at + 1 : start;
    std::transform(out.begin() + static_cast<std::ptrdiff_t>(host), out.begin() + static_cast<std::ptrdiff_t>(end),
                   out.begin() + static_cast<std::ptrdiff_t>(host),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

std::expected<Target, Error> parse_target(const std::string& url) {
    const auto scheme = scheme_of(url);
    if (!scheme) return std::unexpected(Error{ErrorKind::Build, {}});
    if (*scheme != "http" && *scheme != "https")
        return std::unexpected(Error{ErrorKind::Build, refused_address(*scheme, url)});

    const std::wstring wide = platform::to_wide(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts) || parts.dwHostNameLength == 0) {
        return std::unexpected(Error{ErrorKind::Build, {}});
    }
    Target t;
    t.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    t.host = lower(std::wstring(parts.lpszHostName, parts.dwHostNameLength));
    t.port = parts.nPort;
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (path.empty()) path = L"/";
    const std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    // The fragment names a place in the answer and never goes on the wire.
    const std::wstring whole = path + extra;
    t.path_and_query = whole.substr(0, whole.find(L'#'));

    const bool default_port = t.port == (t.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
    std::wstring normalized = (t.secure ? L"https://" : L"http://") + t.host;
    if (!default_port) normalized += L":" + std::to_wstring(t.port);
    normalized += whole;
    t.normalized = platform::from_wide(normalized);
    return t;
}

// "http://host:port/" as the proxy variables give it, as WinHTTP's "host:port".
std::wstring proxy_server(std::wstring value) {
    if (const auto sep = value.find(L"://"); sep != std::wstring::npos) value.erase(0, sep + 3);
    if (const auto at = value.rfind(L'@'); at != std::wstring::npos) value.erase(0, at + 1);
    if (const auto slash = value.find(L'/'); slash != std::wstring::npos) value.resize(slash);
    return value;
}

bool bypassed(const std::wstring& host, const std::wstring& no_proxy) {
    std::size_t start = 0;
    while (start <= no_proxy.size()) {
        auto end = no_proxy.find(L',', start);
        if (end == std::wstring::npos) end = no_proxy.size();
        std::wstring entry = no_proxy.substr(start, end - start);
        entry.erase(0, entry.find_first_not_of(L" \t"));
        entry.erase(entry.find_last_not_of(L" \t") + 1);
        entry = lower(entry);
        if (!entry.empty() && entry.front() == L'.') entry.erase(0, 1);
        if (entry == L"*") return true;
        if (!entry.empty() && (host == entry || (host.size() > entry.size() && host.ends_with(L"." + entry)))) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The usual proxy variables, which the system's settings do not cover: the scheme's own variable
// (http_proxy for http, https_proxy for https), then all_proxy; no_proxy names hosts to reach directly.
std::wstring environment_proxy(const Target& target) {
    if (bypassed(target.host, platform::environment(L"no_proxy"))) return {};
    std::wstring value = platform::environment(target.secure ? L"https_proxy" : L"http_proxy");
    if (value.empty()) value = platform::environment(L"all_proxy");
    return value.empty() ? std::wstring{} : proxy_server(value);
}

std::optional<std::wstring> header_text(HINTERNET request, DWORD query) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    value.resize(size / sizeof(wchar_t));
    return value;
}

// A header as the bytes that came on the wire. WinHTTP widens each byte to one character, so a
// Location that a server sent in raw UTF-8 (as browsers accept) is narrowed back byte for byte;
// a text with wider characters came through another decoding and is taken as text.
std::string header_bytes(const std::wstring& value) {
    if (std::ranges::any_of(value, [](wchar_t c) { return c > 0xFF; })) return platform::from_wide(value);
    std::string bytes;
    bytes.reserve(value.size());
    for (const wchar_t c : value) bytes += static_cast<char>(static_cast<unsigned char>(c));
    return bytes;
}

// Only an exact length counts: a chunked body, or a length that is not one plain number, gives none.
std::optional<std::uint64_t> declared_length(HINTERNET request) {
    if (auto te = header_text(request, WINHTTP_QUERY_TRANSFER_ENCODING); te && !te->empty()) return std::nullopt;
    const auto text = header_text(request, WINHTTP_QUERY_CONTENT_LENGTH);
    if (!text || text->empty() || text->size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (const wchar_t c : *text) {
        if (c < L'0' || c > L'9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - L'0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

HINTERNET open_session(const std::wstring& proxy) {
    // No agent text of our own: WinHTTP then sends no User-Agent header.
    if (!proxy.empty()) {
        return WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(), WINHTTP_NO_PROXY_BYPASS, 0);
    }
    HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
    if (session != nullptr) return session;
    // Before Windows 8.1 the automatic proxy mode does not exist; the default proxy is the next best.
    return WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
}

}  // namespace

struct Client::Impl {
    Settings settings;
};

// The session is opened per request, once the target shows whether a proxy variable applies.
Client::Client(const Settings& settings) : impl_(new Impl{settings}) {}

Client::~Client() { delete impl_; }

namespace {

// One exchange: a session of its own (the proxy depends on the hop's host), one connection, one
// request.
std::expected<std::optional<std::string>, Error> exchange(const Settings& settings, const detail::Hop& hop,
                                                          const detail::FollowCheck& follow,
                                                          const std::function<bool(const Head&)>& on_head,
                                                          const std::function<bool(std::string_view)>& on_chunk) {
    auto target = parse_target(hop.url);
    if (!target) return std::unexpected(Error{ErrorKind::Send, hop.url});
    const Error send_error{ErrorKind::Send, hop.url};
    const Handle session(open_session(environment_proxy(*target)));
    if (!session) return std::unexpected(send_error);

    const Handle connection(WinHttpConnect(session.get(), target->host.c_str(), target->port, 0));
    if (!connection) return std::unexpected(send_error);
    const std::wstring method = platform::to_wide(hop.method);
    const wchar_t* accept[] = {L"*/*", nullptr};
    const DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                        (target->secure ? WINHTTP_FLAG_SECURE : 0);
    const Handle req(WinHttpOpenRequest(connection.get(), method.c_str(), target->path_and_query.c_str(), nullptr,
                                        WINHTTP_NO_REFERER, accept, flags));
    if (!req) return std::unexpected(send_error);

    DWORD disabled = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(req.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof(disabled));
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(req.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never));

    const int connect_ms = static_cast<int>(to_ms(settings.connect_timeout_s));
    const int stall_ms = static_cast<int>(to_ms(settings.stall_timeout_s));
    WinHttpSetTimeouts(req.get(), connect_ms, connect_ms, stall_ms, stall_ms);
    DWORD head_wait = static_cast<DWORD>(stall_ms);
    WinHttpSetOption(req.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_wait, sizeof(head_wait));

    std::wstring headers;
    LPVOID body = WINHTTP_NO_REQUEST_DATA;
    DWORD body_size = 0;
    if (hop.body) {
        headers = L"Content-Type: application/json\r\n";
        body = const_cast<char*>(hop.body->data());
        body_size = static_cast<DWORD>(hop.body->size());
    }
    if (!WinHttpSendRequest(req.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L), body, body_size, body_size, 0)) {
        return std::unexpected(send_error);
    }
    if (!WinHttpReceiveResponse(req.get(), nullptr)) return std::unexpected(send_error);

    Head head;
    DWORD status = 0;
    DWORD status_size = sizeof(status);
    if (!WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX)) {
        return std::unexpected(send_error);
    }
    head.status = static_cast<long>(status);
    if (const auto location = header_text(req.get(), WINHTTP_QUERY_LOCATION); location && !location->empty()) {
        if (auto next = follow(head.status, header_bytes(*location))) return next;
    }
    head.content_length = declared_length(req.get());
    if (on_head && !on_head(head)) return std::unexpected(Error{ErrorKind::Aborted, {}});

    std::vector<char> buffer(kChunkSize);
    std::uint64_t received = 0;
    for (;;) {
        DWORD n = 0;
        if (!WinHttpReadData(req.get(), buffer.data(), kChunkSize, &n)) {
            return std::unexpected(Error{ErrorKind::Read, {}});
        }
        if (n == 0) break;
        received += n;
        if (on_chunk && !on_chunk(std::string_view(buffer.data(), n))) {
            return std::unexpected(Error{ErrorKind::Aborted, {}});
        }
    }
    // A connection that closes before the declared length is a broken body, not a short one.
    if (head.content_length && received != *head.content_length) return std::unexpected(Error{ErrorKind::Read, {}});
    return std::nullopt;
}

}  // namespace

std::expected<void, Error> Client::perform(const Request& request,
                                           const std::function<bool(const Head&)>& on_head,
                                           const std::function<bool(std::string_view)>& on_chunk) {
    const auto normalise = [](const std::string& url) -> std::expected<std::string, Error> {
        auto target = parse_target(url);
        if (!target) return std::unexpected(target.error());
        return std::move(target->normalized);
    };
    return detail::perform_with_redirects(
        request, normalise, [&](const detail::Hop& hop, const detail::FollowCheck& follow) {
            return exchange(impl_->settings, hop, follow, on_head, on_chunk);
        });
}

}  // namespace vh::http
