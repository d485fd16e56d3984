/*
 * Checks how the embedded page's files are found, decoded, typed and served. `find_page_file` maps
 * a request path to a stored key, and `percent_decode` runs on the path before the lookup.
 * `content_type` picks a media type from the key's extension, and `unpack` inflates a file's
 * stored bytes and checks them against its recorded size. `page_path` pulls the path out of an
 * address under the page's origin, and `serve_page_file` joins lookup, unpacking and typing into
 * one answer. A fixture with no bytes covers the lookup, while the build's `embedded_page_files()`
 * supplies real data for unpacking and serving.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app_config.hpp"
#include "shell/page_files.hpp"

namespace vh {
namespace {

// Stored bytes are never looked at by the lookup, so the fixture carries none.
constexpr std::array<PageFile, 6> kFixture{{
    {"/index.html", {}, 0},
    {"/main.js", {}, 0},
    {"/styles.css", {}, 0},
    {"/assets/logo.png", {}, 0},
    {"/about.html", {}, 0},
    {"/guide/index.html", {}, 0},
}};

// A path that matches no key falls back to "/index.html", so every case must give a file. For
// example, "/guide/" loses its one trailing slash to become "/guide". That is not a key, and
// neither is "/guide.html", so "/guide/index.html" is chosen.
TEST(PageLookup, FollowsTheKeyHtmlIndexStartPageOrder) {
    struct Case {
        std::string_view path;
        std::string_view key;
    };
    const Case cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/main.js", "/main.js"},
        {"/styles.css", "/styles.css"},
        {"/assets/logo.png", "/assets/logo.png"},
        {"/assets%2Flogo.png", "/assets/logo.png"},   // decoded before the lookup
        {"/%61ssets/logo%2epng", "/assets/logo.png"},
        {"/main.js/", "/main.js"},                    // one trailing "/" is dropped
        {"/main.js//", "/index.html"},                // but only one
        {"/about", "/about.html"},
        {"/guide", "/guide/index.html"},
        {"/guide/", "/guide/index.html"},
        {"/missing.js", "/index.html"},
        {"/MAIN.JS", "/index.html"},                  // keys are case-sensitive
        {"/../main.js", "/index.html"},               // no path arithmetic: just a key that is not there
        {"main.js", "/index.html"},
    };
    // The ASSERT stops the test on a null result before `file->key` would dereference it.
    for (const Case& c : cases) {
        const PageFile* file = shell::find_page_file(kFixture, c.path);
        ASSERT_NE(file, nullptr) << c.path;
        EXPECT_EQ(file->key, c.key) << c.path;
    }
}

// With no "/index.html" stored there is nothing to fall back to, so an unknown path gives null
// while an exact key still matches.
TEST(PageLookup, NothingWithoutAStartPage) {
    constexpr std::array<PageFile, 1> only_script{{{"/main.js", {}, 0}}};
    EXPECT_EQ(shell::find_page_file(only_script, "/nope"), nullptr);
    EXPECT_NE(shell::find_page_file(only_script, "/main.js"), nullptr);
}

// An escape needs two hex digits, in either case. "%zz", a lone "%4" and a final "%" are copied as
// they are. "%2541" yields "%41", which is not decoded a second time. Escaped UTF-8 comes out as
// raw bytes.
TEST(PercentDecode, DecodesValidEscapesAndKeepsTheRest) {
    EXPECT_EQ(shell::percent_decode("a%20b"), "a b");
    EXPECT_EQ(shell::percent_decode("%41%4a%4A"), "AJJ");
    EXPECT_EQ(shell::percent_decode("%zz%4"), "%zz%4");
    EXPECT_EQ(shell::percent_decode("100%"), "100%");
    EXPECT_EQ(shell::percent_decode("%2541"), "%41");  // decoded once only
    EXPECT_EQ(shell::percent_decode("%e2%9c%95"), "\xe2\x9c\x95");
}

// "/html" has no dot, so it has no extension and gets the default type.
TEST(ContentType, ByExtension) {
    EXPECT_EQ(shell::content_type("/index.html"), "text/html");
    EXPECT_EQ(shell::content_type("/main.js"), "text/javascript");
    EXPECT_EQ(shell::content_type("/styles.css"), "text/css");
    EXPECT_EQ(shell::content_type("/assets/logo.png"), "image/png");
    EXPECT_EQ(shell::content_type("/data.bin"), "application/octet-stream");
    EXPECT_EQ(shell::content_type("/html"), "application/octet-stream");
}

// `unpack` takes the key, the stored bytes and the expected unpacked size. A result is refused
// when the stream is cut to four bytes, and also when the recorded size (3 or 1) differs from the
// two bytes the stream produces.
TEST(Unpack, RefusesDamagedOrTruncatedData) {
    // Brotli for "hi" (quality 11): a valid stream, then the same cut short and with a wrong size.
    constexpr std::array<std::uint8_t, 6> hi{0x8b, 0x00, 0x80, 0x68, 0x69, 0x03};
    ASSERT_EQ(shell::unpack({"/a", hi, 2}).value(), "hi");
    EXPECT_FALSE(shell::unpack({"/a", std::span(hi).first(4), 2}));
    EXPECT_FALSE(shell::unpack({"/a", hi, 3}));
    EXPECT_FALSE(shell::unpack({"/a", hi, 1}));
}

// On a failed unpack, `error()` carries the reason, which is printed beside the key.
TEST(EmbeddedPage, EveryFileUnpacksToItsSize) {
    const auto files = embedded_page_files();
    ASSERT_FALSE(files.empty()) << "the build embeds the files of src/";
    for (const PageFile& file : files) {
        EXPECT_TRUE(file.key.starts_with('/')) << file.key;
        auto bytes = shell::unpack(file);
        ASSERT_TRUE(bytes) << file.key << ": " << bytes.error();
        EXPECT_EQ(bytes->size(), file.size) << file.key;
    }
    EXPECT_NE(shell::find_page_file(files, "/main.js"), nullptr);
}

// A path comes back only when the address goes on with "/" right after the origin. The query and
// fragment are dropped, but percent escapes stay. The bare origin gives nothing, and so does a
// host that merely begins with the origin's text.
TEST(PagePath, TakesThePathOfAnAddressUnderTheOriginOnly) {
    const std::string_view origin = "http://varnhold.localhost";
    const std::vector<std::pair<std::string_view, std::optional<std::string_view>>> cases = {
        {"http://varnhold.localhost/index.html", "/index.html"},
        {"http://varnhold.localhost/main.js?v=2#top", "/main.js"},
        {"http://varnhold.localhost/#x", "/"},
        {"http://varnhold.localhost/a%20b.html", "/a%20b.html"},
        {"http://varnhold.localhost", std::nullopt},
        {"http://varnhold.localhost.example/index.html", std::nullopt},
        {"https://fonts.example/css", std::nullopt},
    };
    for (const auto& [uri, path] : cases) EXPECT_EQ(shell::page_path(uri, origin), path) << uri;
}

// "/index" reaches the start page through the ".html" rule, and the other unknown paths reach it
// through the fallback. All of them must give the start page's exact bytes as "text/html".
TEST(ServePageFile, GivesTheUnpackedFileWithItsTypeAndTheStartPageForAnyOtherPath) {
    const auto files = embedded_page_files();
    const auto index = shell::unpack(*shell::find_page_file(files, "/index.html"));
    ASSERT_TRUE(index);
    for (std::string_view path : {"", "/", "/index.html", "/index", "/no/such/file.js"}) {
        auto served = shell::serve_page_file(files, path);
        ASSERT_TRUE(served) << path;
        EXPECT_EQ(served->type, "text/html") << path;
        EXPECT_EQ(served->bytes, *index) << path;
    }
    auto logo = shell::serve_page_file(files, "/assets/logo.png");
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->type, "image/png");
    EXPECT_TRUE(logo->bytes.starts_with("\x89PNG"));
    // An empty span has no start page, so serving anything fails.
    EXPECT_FALSE(shell::serve_page_file(std::span<const PageFile>(kFixture).subspan(1, 0), "/index.html"));
}

// A set is used so that the order in which the build embeds the files does not matter.
TEST(EmbeddedPage, HoldsExactlyThePagesFourFiles) {
    // Sources of the page's pictures live beside them in src/ but are not part of the page.
    std::set<std::string_view> keys;
    for (const PageFile& file : embedded_page_files()) keys.insert(file.key);
    EXPECT_EQ(keys, (std::set<std::string_view>{"/assets/logo.png", "/index.html", "/main.js", "/styles.css"}));
}

}  // namespace
}  // namespace vh
