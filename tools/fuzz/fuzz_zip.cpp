// libFuzzer target for the ZIP reader: open any bytes as an archive and read every entry it lists.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "zip/zip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto archive = vh::zip::Archive::open(
        std::make_unique<vh::zip::MemorySource>(std::string(reinterpret_cast<const char*>(data), size)));
    if (!archive) return 0;
    // Small inputs can declare huge, highly compressible entries; a bounded read still covers every path.
    std::size_t budget = 4u << 20;
    std::array<char, 8192> buffer;
    for (std::size_t i = 0; i < archive->size(); ++i) {
        (void)vh::zip::enclosed_components(archive->entry(i).name, vh::zip::NameRules::posix);
        (void)vh::zip::enclosed_components(archive->entry(i).name, vh::zip::NameRules::windows);
        auto reader = archive->open_entry(i);
        if (!reader) continue;
        // Every other entry is read with its CRC-32 check handed out, as the installer reads.
        std::optional<vh::zip::EntryCheck> check;
        if (i % 2 == 1) check = reader->detach_check();
        while (budget > 0) {
            auto n = reader->read(buffer);
            if (!n) break;
            if (*n == 0) {
                if (check) (void)check->finish();
                break;
            }
            if (check) check->add(std::span(buffer.data(), *n));
            budget -= std::min(budget, *n);
        }
    }
    return 0;
}
