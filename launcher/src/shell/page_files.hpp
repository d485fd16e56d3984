#pragma once
// Serving the embedded page files: the path lookup rule, content types and unpacking.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app_config.hpp"

namespace vh::shell {

// Decodes %XX escapes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// The file for a requested path: drop one trailing "/", decode, "" means "index.html"; then the key
// itself, key + ".html", key + "/index.html", and finally "/index.html". Null only when the table
// has no start page either.
const PageFile* find_page_file(std::span<const PageFile> files, std::string_view path);

// The content type by the key's extension; "application/octet-stream" for any other.
std::string_view content_type(std::string_view key);

// The file's bytes, Brotli-decompressed.
std::expected<std::string, std::string> unpack(const PageFile& file);

// The path part of an address under the origin ("/index.html"), query and fragment dropped; nothing
// for an address of any other origin.
std::optional<std::string_view> page_path(std::string_view uri, std::string_view origin);

// What the web view gets for a requested path: the unpacked file and its content type.
struct ServedFile {
    std::string bytes;
    std::string_view type;
};
std::expected<ServedFile, std::string> serve_page_file(std::span<const PageFile> files, std::string_view path);

}  // namespace vh::shell
