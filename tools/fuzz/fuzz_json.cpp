// Whatever the reader accepts, the writer must turn into text that reads back to the same value,
// and writing that value again must give the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const auto document = vh::json::parse_document(bytes);
    const auto generic = vh::json::parse(bytes);
    check(document.has_value() == generic.has_value());

    // Keeping a few members of an object agrees with a full reading wherever that one succeeds.
    constexpr std::string_view keep[] = {"a", "b"};
    const auto some = vh::json::parse_object_keeping(bytes, keep);
    if (document) {
        check(some.has_value() == document->is_object());
        if (some) {
            vh::json::Object expected;
            for (const auto& member : *document->as_object()) {
                if (member.first == "a" || member.first == "b") expected.push_back(member);
            }
            check(*some == expected);
        }
    }
    if (!document) return 0;

    const std::string text = vh::json::write(*document);
    const auto again = vh::json::parse_document(text);
    check(again.has_value() && *again == *document);
    check(vh::json::write(*again) == text);

    const std::string canonical = vh::json::write(*generic);
    const auto canonical_again = vh::json::parse(canonical);
    check(canonical_again.has_value() && *canonical_again == *generic);
    check(vh::json::write(*canonical_again) == canonical);
    check(vh::json::to_generic(*document) == *generic);
    return 0;
}
