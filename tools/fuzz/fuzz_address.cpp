// Addresses as the service or a redirect hands them out: escaping and resolving them never fails,
// escaping twice changes nothing, and a resolved address is absolute and resolves to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/redirects.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vh::http::detail;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string escaped = escape_url(bytes);
    check(escape_url(escaped) == escaped);

    const std::string resolved = resolve_reference("http://127.0.0.1:8/dir/sub/start?x=1", escaped);
    const auto colon = resolved.find(':');
    check(colon != std::string::npos && colon > 0);
    check(resolve_reference(resolved, resolved) == resolved);
    return 0;
}
