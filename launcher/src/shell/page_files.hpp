#pragma once
// Serving the embedded page files: the path lookup rule, content types and unpacking.

#include <expected>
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

}  // namespace vh::shell
