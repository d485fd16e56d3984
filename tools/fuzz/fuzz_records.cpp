// The service's update and demo records: whatever the strict readers accept must be a JSON document,
// and writing the record back must give text that reads as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backend.hpp"
#include "json/json.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const bool is_json = vh::json::parse_document(bytes).has_value();

    if (const auto update = vh::parse_update_info(bytes)) {
        check(is_json);
        const std::string text = vh::json::write(vh::to_json(*update));
        const auto again = vh::parse_update_info(text);
        check(again.has_value() && vh::json::write(vh::to_json(*again)) == text);
    }
    if (const auto demo = vh::parse_demo_info(bytes)) {
        check(is_json);
        // The written answer never carries an error, so compare it without one.
        auto plain = *demo;
        plain.error.reset();
        const std::string text = vh::json::write(vh::to_json(plain));
        const auto again = vh::parse_demo_info(text);
        check(again.has_value() && vh::json::write(vh::to_json(*again)) == text);
    }
    return 0;
}
