// What both HTTP clients share: the error texts, the whole-body fetch, the reason phrases, the
// browser's reading of addresses and the redirect rules.

#include "http/http.hpp"

#include <algorithm>

#include "http/redirects.hpp"

namespace vh::http {

// The base phrase depends on the kind alone. The address is appended only when one is known, so
// Read and Aborted errors, which carry an empty url, end at the phrase.
std::string Error::text() const {
    std::string out;
    switch (kind) {
        case ErrorKind::Build: out = "builder error"; break;
        case ErrorKind::Send: out = "error sending request"; break;
        case ErrorKind::Redirect: out = "error following redirect"; break;
        case ErrorKind::Read: out = "error decoding response body"; break;
        case ErrorKind::Aborted: out = "request aborted"; break;
    }
    if (!url.empty()) out += " for url (" + url + ")";
    return out;
}

// This is perform with callbacks that keep the head and append every chunk. Both callbacks always
// return true, so this call never ends as Aborted. On any failure the partly filled response is
// dropped and only the error is returned.
std::expected<Response, Error> Client::fetch(const Request& request) {
    Response response;
    auto done = perform(
        request,
        [&](const Head& head) {
            response.head = head;
            return true;
        },
        [&](std::string_view chunk) {
            response.body.append(chunk);
            return true;
        });
    if (!done) return std::unexpected(done.error());
    return response;
}

namespace detail {
namespace {

// The loop follows at most this many redirects. A redirect met after that many are followed fails
// with the Redirect kind, naming the address that answered it.
constexpr unsigned kMaxRedirects = 10;

// The first character must be a letter; later ones may also be digits, '+', '-' or '.'. Empty text
// is no scheme. For example "svn+ssh" passes, "1http" does not.
bool is_scheme(std::string_view text) {
    if (text.empty()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!alpha && !(i > 0 && other)) return false;
    }
    return true;
}

// The URL standard's percent-encode sets of an address with a special scheme (http, https).
bool escaped_in_path(unsigned char c) {
    // Bytes up to 0x20 cover space and the control characters; 0x7F and above cover DEL and every
    // non-ASCII byte. The query set adds the apostrophe where path and fragment add the backtick.
    return c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}';
}
bool escaped_in_query(unsigned char c) {
    return c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\'';
}
bool escaped_in_fragment(unsigned char c) {
    return c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`';
}

// A reference split into its five parts; absent parts are told from empty ones.
struct Parts {
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

Parts split(std::string_view text) {
    Parts parts;
    if (const auto end = text.find_first_of(":/?#"); end != std::string_view::npos && text[end] == ':' &&
                                                      is_scheme(text.substr(0, end))) {
        parts.scheme = std::string(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    if (text.starts_with("//")) {
        const auto end = std::min(text.find_first_of("/?#", 2), text.size());
        parts.authority = std::string(text.substr(2, end - 2));
        text.remove_prefix(end);
    }
    if (const auto hash = text.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(text.substr(hash + 1));
        text = text.substr(0, hash);
    }
    if (const auto mark = text.find('?'); mark != std::string_view::npos) {
        parts.query = std::string(text.substr(mark + 1));
        text = text.substr(0, mark);
    }
    parts.path = std::string(text);
    return parts;
}

// This is the inverse of split. Absent parts add nothing, but a present empty one keeps its
// delimiter, so an empty query still writes "?".
std::string join(const Parts& parts) {
    std::string out;
    if (parts.scheme) out += *parts.scheme + ":";
    if (parts.authority) out += "//" + *parts.authority;
    out += parts.path;
    if (parts.query) out += "?" + *parts.query;
    if (parts.fragment) out += "#" + *parts.fragment;
    return out;
}

// This cuts from the last '/' on, slash included, so "/a/b" becomes "/a". Output without a slash
// is emptied.
void drop_last_segment(std::string& output) {
    const auto slash = output.rfind('/');
    output.resize(slash == std::string::npos ? 0 : slash);
}

// This is the dot-segment removal of RFC 3986, section 5.2.4. For example "/a/b/../c/./d" moves
// "/a" and "/b" to output, drops "/b" at "/../", keeps "/c", skips "/./" and ends as "/a/c/d".
std::string remove_dot_segments(std::string_view input) {
    std::string output;
    while (!input.empty()) {
        // A leading "../" or "./" is discarded, so a path never climbs above its start.
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./") || input.starts_with("/./")) {
            // Removing only two characters of "/./" keeps the slash that leads the rest of the
            // input.
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../")) {
            input.remove_prefix(3);
            drop_last_segment(output);
        } else if (input == "/..") {
            input = "/";
            drop_last_segment(output);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // A segment runs with its leading slash up to, not including, the next slash, so each
            // step moves exactly one segment.
            const auto end = input.find('/', input.starts_with('/') ? 1 : 0);
            const auto segment = input.substr(0, end);
            output += segment;
            input.remove_prefix(segment.size());
        }
    }
    return output;
}

// 301, 302 and 303 turn the request into a body-less GET, and the body's Content-Type goes with
// the body; 307 and 308 repeat the request as it was.
Hop next_hop(const Hop& hop, long status, std::string url) {
    // The body is carried as the same pointer, so a repeated request sends the caller's original
    // JSON again.
    if (status == 307 || status == 308) return Hop{hop.method, std::move(url), hop.body};
    return Hop{"GET", std::move(url), nullptr};
}

}  // namespace

// Spaces and control bytes are trimmed from both ends only; tabs, LF and CR are removed
// everywhere. '%' is in no escape set, so "%41" passes unchanged.
std::string escape_url(std::string_view text) {
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    std::string url;
    url.reserve(text.size());
    for (const char c : text)
        if (c != '\t' && c != '\n' && c != '\r') url += c;

    // Scheme and authority stay as written; escaping starts where the path does.
    const Parts parts = split(url);
    std::size_t at = (parts.scheme ? parts.scheme->size() + 1 : 0) + (parts.authority ? parts.authority->size() + 2 : 0);
    std::string out = url.substr(0, at);
    constexpr char kHex[] = "0123456789ABCDEF";
    enum class Component { Path, Query, Fragment } component = Component::Path;
    for (; at < url.size(); ++at) {
        const auto c = static_cast<unsigned char>(url[at]);
        bool escape = false;
        // Only the first '#' and the first '?' of the path switch components, and those delimiters
        // are never escaped. A later '?' or '#' is judged by the current component's set, and none
        // of the sets escapes them.
        if (c == '#' && component != Component::Fragment) {
            component = Component::Fragment;
        } else if (c == '?' && component == Component::Path) {
            component = Component::Query;
        } else {
            escape = component == Component::Path    ? escaped_in_path(c)
                     : component == Component::Query ? escaped_in_query(c)
                                                     : escaped_in_fragment(c);
        }
        if (escape) {
            out += '%';
            // The high nibble, then the low, indexes the upper-case digits. For example a space
            // (0x20) gives "%20".
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// This follows RFC 3986, section 5.2.2. The fragment always comes from the reference and never
// from the base.
std::string resolve_reference(std::string_view base_text, std::string_view reference) {
    const Parts base = split(base_text);
    const Parts ref = split(reference);
    Parts target;
    target.fragment = ref.fragment;
    if (ref.scheme) {
        target.scheme = ref.scheme;
        target.authority = ref.authority;
        target.path = remove_dot_segments(ref.path);
        target.query = ref.query;
        return join(target);
    }
    target.scheme = base.scheme;
    if (ref.authority) {
        target.authority = ref.authority;
        target.path = remove_dot_segments(ref.path);
        target.query = ref.query;
        return join(target);
    }
    target.authority = base.authority;
    if (ref.path.empty()) {
        target.path = base.path;
        target.query = ref.query ? ref.query : base.query;
    } else {
        if (ref.path.starts_with('/')) {
            target.path = remove_dot_segments(ref.path);
        } else if (base.authority && base.path.empty()) {
            target.path = remove_dot_segments("/" + ref.path);
        } else {
            // The base path is kept through its last slash. For example, base "/a/b" with "c/../d"
            // merges to "/a/c/../d" and resolves to "/a/d".
            const auto slash = base.path.rfind('/');
            const std::string merged =
                (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + ref.path;
            target.path = remove_dot_segments(merged);
        }
        target.query = ref.query;
    }
    return join(target);
}

bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::expected<void, Error> perform_with_redirects(const Request& request, const Normalise& normalise,
                                                  const Exchange& exchange) {
    // The first address is escaped and then normalised. A Build error here ends the call before
    // anything is sent.
    auto first = normalise(escape_url(request.url));
    if (!first) return std::unexpected(first.error());
    // The hop only points into request.json_body, so the request must outlive the whole call.
    Hop hop{request.method, std::move(*first), request.json_body ? &*request.json_body : nullptr};
    long status = 0;
    // follow records the redirect's status for next_hop. The exchange calls it before returning
    // the address, so status is set whenever a step yields one.
    const FollowCheck follow = [&](long answered, std::string_view location) -> std::optional<std::string> {
        if (!is_redirect_status(answered)) return std::nullopt;
        // Location is escaped, then resolved against the current hop's address, which is already
        // absolute and normalised.
        auto target = normalise(resolve_reference(hop.url, escape_url(location)));
        // A Location that is no address at all leaves the redirect as the answer; one of another
        // scheme is followed and then fails to send.
        if (!target && target.error().url.empty()) return std::nullopt;
        status = answered;
        return target ? std::move(*target) : target.error().url;
    };
    // A step with no address means the final head and body went to the caller, so the call
    // succeeds.
    for (unsigned followed = 0;; ++followed) {
        auto step = exchange(hop, follow);
        if (!step) return std::unexpected(step.error());
        if (!*step) return {};
        // The check comes before the hop is replaced, so with 10 redirects followed the next one
        // is an error naming the hop that sent it.
        if (followed == kMaxRedirects) return std::unexpected(Error{ErrorKind::Redirect, hop.url});
        hop = next_hop(hop, status, std::move(**step));
        // A target of another scheme was followed only to fail here, as no request can go there.
        if (auto checked = normalise(hop.url); !checked) return std::unexpected(Error{ErrorKind::Send, hop.url});
    }
}

}  // namespace detail

// Any code not listed, including ones inside known ranges, falls to the default text.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

}  // namespace vh::http
