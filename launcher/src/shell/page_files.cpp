/*
 * Maps a request address on the application's origin to one of the embedded, Brotli-compressed
 * page files and unpacks it. page_path cuts the path out of the address, find_page_file resolves
 * it to a table entry by a fixed fallback order, unpack decompresses it into a buffer of the
 * recorded size, and serve_page_file joins the last two with the content type.
 */
#include "shell/page_files.hpp"

#include "shell/bridge_script.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace vh::shell {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Linear scan by exact key; when keys repeat, the first match wins.
const PageFile* find_key(std::span<const PageFile> files, std::string_view key) {
    for (const PageFile& file : files) {
        if (file.key == key) return &file;
    }
    return nullptr;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bound requires both hex digits to exist, so a trailing "%4" stays literal, while
        // "%41" decodes to "A".
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

const PageFile* find_page_file(std::span<const PageFile> files, std::string_view path) {
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string key = percent_decode(path);
    if (key.empty()) key = "index.html";
    if (const PageFile* file = find_key(files, key)) return file;
    if (const PageFile* file = find_key(files, key + ".html")) return file;
    if (const PageFile* file = find_key(files, key + "/index.html")) return file;
    return find_key(files, "/index.html");
}

std::string_view content_type(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTypes{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".png", "image/png"},
    }};
    // Checked in table order against the key's end and case-sensitively, so "app.js" is
    // text/javascript but "A.PNG" falls to the default.
    for (const auto& [extension, type] : kTypes) {
        if (key.ends_with(extension)) return type;
    }
    return "application/octet-stream";
}

std::expected<std::string, std::string> unpack(const PageFile& file) {
    // The buffer is sized to the recorded uncompressed size: data needing more fails to decode,
    // and a shorter result is rejected by the size check.
    std::string out(file.size, '\0');
    std::size_t size = out.size();
    const BrotliDecoderResult result = BrotliDecoderDecompress(
        file.compressed.size(), file.compressed.data(), &size, reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.size) {
        return std::unexpected("page file " + std::string(file.key) + " is damaged");
    }
    return out;
}

std::optional<std::string_view> page_path(std::string_view uri, std::string_view origin) {
    if (!is_own_page(uri, origin)) return std::nullopt;
    std::string_view path = uri.substr(origin.size());
    // With no "?" or "#", npos makes substr keep the whole rest; "/a?b#c" gives "/a".
    return path.substr(0, path.find_first_of("?#"));
}

std::expected<ServedFile, std::string> serve_page_file(std::span<const PageFile> files, std::string_view path) {
    const PageFile* file = find_page_file(files, path);
    if (!file) return std::unexpected(std::string("the page is missing from this build"));
    auto bytes = unpack(*file);
    if (!bytes) return std::unexpected(bytes.error());
    return ServedFile{std::move(*bytes), content_type(file->key)};
}

}  // namespace vh::shell
