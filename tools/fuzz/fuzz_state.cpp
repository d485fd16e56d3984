// A state file that reads must write back in the pretty form and read back to the same record;
// an accepted file is always a JSON object.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.hpp"
#include "state.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto state = vh::parse_state(bytes);
    if (!state) return 0;
    const auto document = vh::json::parse_document(bytes);
    check(document.has_value() && document->is_object());

    const std::string text = vh::format_state(*state);
    const auto again = vh::parse_state(text);
    check(again.has_value() && *again == *state);
    check(vh::format_state(*again) == text);
    return 0;
}
