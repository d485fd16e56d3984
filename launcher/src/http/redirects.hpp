#pragma once
// What both HTTP clients share below the public interface: addresses read the way a browser reads
// them, and the redirect rules. Each client sends single exchanges; the chain of redirects between
// them is walked here, so both follow exactly the same statuses and change the same requests.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace vh::http::detail {

// An address as a browser sends it: leading and trailing spaces and control characters dropped,
// tabs and line breaks removed, and the bytes a browser escapes in the path, query and fragment
// (spaces, quotes, angle brackets, control and non-ASCII bytes, ...) percent-encoded. An existing
// "%XX" is left as it stands. Works on relative references too.
std::string escape_url(std::string_view text);

// A reference resolved against an absolute base address (RFC 3986, section 5.2).
std::string resolve_reference(std::string_view base, std::string_view reference);

// Only these are redirects; any other status is the final answer, with or without a Location.
bool is_redirect_status(long status);

// One request on the wire, a link of a redirect chain.
struct Hop {
    std::string method;
    std::string url;                     // absolute and normalised, as errors name it
    const std::string* body = nullptr;   // the JSON body, sent with its Content-Type
};

// The client's own reading of an absolute address: its normal form, or the Build kind.
using Normalise = std::function<std::expected<std::string, Error>(const std::string&)>;
// Asked at a final head that carries a Location: the address to go on to, or nothing when this
// head is the answer.
using FollowCheck = std::function<std::optional<std::string>(long status, std::string_view location)>;
// Sends one hop. Stops at a head that `follow` turns into an address and answers that address;
// otherwise hands the head and body to the caller and answers nothing.
using Exchange = std::function<std::expected<std::optional<std::string>, Error>(const Hop&, const FollowCheck&)>;

// The whole request: the first hop, then every redirect the rules allow, at most 10.
std::expected<void, Error> perform_with_redirects(const Request& request, const Normalise& normalise,
                                                  const Exchange& exchange);

}  // namespace vh::http::detail
