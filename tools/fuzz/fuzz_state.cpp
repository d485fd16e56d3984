// A state file that reads must write back in the pretty form and read back to the same record, and
// it reads as a full JSON reading of the same bytes says it should.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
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
    // Whatever a full reading accepts as an object, the reading that skips foreign members must
    // read to the same record; it may accept more (values no full reading can hold), never less.
    const auto document = vh::json::parse_document(bytes);
    if (document && document->is_object()) {
        vh::AppState expected;
        bool valid = true;
        bool seen[4] = {};
        const std::string_view keys[] = {"install_dir", "installed_version", "demo_install_dir",
                                         "demo_installed_version"};
        std::optional<std::string> vh::AppState::*fields[] = {
            &vh::AppState::install_dir, &vh::AppState::installed_version, &vh::AppState::demo_install_dir,
            &vh::AppState::demo_installed_version};
        for (const auto& [key, value] : *document->as_object()) {
            for (int i = 0; i < 4; ++i) {
                if (key != keys[i]) continue;
                valid = valid && !seen[i] && (value.is_string() || value.is_null());
                seen[i] = true;
                if (const std::string* text = value.as_string()) expected.*fields[i] = *text;
            }
        }
        check(valid ? state.has_value() && *state == expected : !state.has_value());
    }
    if (!state) return 0;

    const std::string text = vh::format_state(*state);
    const auto again = vh::parse_state(text);
    check(again.has_value() && *again == *state);
    check(vh::format_state(*again) == text);
    return 0;
}
