/*
 * Tests the vh::zip reader against archives that make_zip builds in memory. Each archive is
 * well-formed unless one spec field breaks exactly one thing. Each test opens the bytes through a
 * MemorySource, a FailingSource or a FileSource, inspects the central directory entries, then
 * drains entries through read_all and compares either the data or the exact error text. Errors
 * surface at three stages: Archive::open for the archive as a whole, open_entry for a single
 * entry, and read for the data, where the CRC-32 check runs at the end unless detach_check hands
 * it to the caller. The last tests cover name decoding by the UTF-8 flag and the two rule sets of
 * enclosed_components.
 */
#include "zip/zip.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "zip_writer.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using vh::test::make_zip;
using vh::test::ZipEntrySpec;
using vh::test::ZipOptions;
using vh::zip::Archive;

// Wraps the bytes in a MemorySource so each test can feed hand-patched archives to the same
// Archive::open path that real sources take.
std::expected<Archive, std::string> open_bytes(std::string bytes) {
    return Archive::open(std::make_unique<vh::zip::MemorySource>(std::move(bytes)));
}

// The whole data of one entry, read through a small buffer so every path crosses many reads.
std::expected<std::string, std::string> read_all(const Archive& archive, std::size_t index, std::size_t buffer = 8192) {
    auto reader = archive.open_entry(index);
    // The "open: " prefix keeps open_entry failures apart from read failures, which come back
    // unprefixed, so tests can tell which stage failed.
    if (!reader) return std::unexpected("open: " + reader.error());
    std::string out;
    std::vector<char> buf(buffer);
    for (;;) {
        auto n = reader->read(buf);
        if (!n) return std::unexpected(n.error());
        // A zero-length read marks the end of the entry; any error stops the loop, and whatever
        // data came before that error is discarded.
        if (*n == 0) return out;
        out.append(buf.data(), *n);
    }
}

std::string noisy(std::size_t n) {
    std::string s(n, '\0');
    std::uint32_t x = 12345;
    for (auto& c : s) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>((x >> 16) % 7 == 0 ? (x >> 8) : 'a' + (x >> 24) % 4);
    }
    return s;
}

TEST(ZipReader, ReadsStoredAndDeflateEntriesInDirectoryOrder) {
    const std::string big = noisy(300'000);
    // Entries 0 and 1 are empty and stored, the two big entries hold the same data stored and
    // deflated, and "tiny" is a one-byte deflate entry. The indexes used below follow this order.
    auto archive = open_bytes(make_zip({
        {.name = "empty.txt", .data = "", .method = 0},
        {.name = "dir/", .data = "", .method = 0},
        {.name = "dir/stored.bin", .data = big, .method = 0},
        {.name = "dir/deflated.bin", .data = big},
        {.name = "tiny", .data = "x"},
    }));
    ASSERT_TRUE(archive) << archive.error();
    ASSERT_EQ(archive->size(), 5u);
    EXPECT_EQ(archive->entry(1).name, "dir/");
    EXPECT_TRUE(archive->entry(1).is_dir());
    EXPECT_FALSE(archive->entry(2).is_dir());
    EXPECT_EQ(archive->entry(3).method, vh::zip::kMethodDeflate);
    EXPECT_EQ(archive->entry(3).uncompressed_size, big.size());

    // A one-byte buffer forces every read to end mid-stream, and 7 bytes never lines up with any
    // block size. At 256 KiB the buffer is still smaller than the 300,000-byte entries, so even
    // the largest buffer needs more than one read.
    for (std::size_t buffer : {std::size_t{1}, std::size_t{7}, std::size_t{8192}, std::size_t{256 * 1024}}) {
        EXPECT_EQ(read_all(*archive, 0, buffer), "");
        EXPECT_EQ(read_all(*archive, 2, buffer), big);
        EXPECT_EQ(read_all(*archive, 3, buffer), big);
        EXPECT_EQ(read_all(*archive, 4, buffer), "x");
    }
}

TEST(ZipReader, FindsTheEndRecordBehindACommentAndPrefixedData) {
    // A comment that itself holds an end-record signature must not be taken for the record.
    std::string comment = "release build PK\x05\x06 not a record";
    auto archive = open_bytes(make_zip({{.name = "a", .data = "alpha"}}, {.comment = comment}));
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(read_all(*archive, 0), "alpha");

    // At 65,535 bytes the comment is the longest one the 16-bit comment length field can declare,
    // so the search for the end record has to reach back across all of it.
    auto long_comment = open_bytes(make_zip({{.name = "a", .data = "alpha"}}, {.comment = std::string(65535, 'c')}));
    ASSERT_TRUE(long_comment) << long_comment.error();
    EXPECT_EQ(read_all(*long_comment, 0), "alpha");
}

TEST(ZipReader, ReadsZip64RecordsAndExtraFields) {
    // With zip64 set, the header size and offset fields are written as all-ones, and the real
    // values sit in the extra field: 16 bytes in the local header, and 24 bytes in the central
    // directory, which adds the offset. zip64_end puts a ZIP64 end record and locator in front of
    // an end record whose counts are also all-ones.
    auto archive = open_bytes(make_zip({{.name = "a.bin", .data = "sixty-four", .zip64 = true},
                                        {.name = "b.bin", .data = noisy(20000), .method = 0, .zip64 = true}},
                                       {.zip64_end = true}));
    ASSERT_TRUE(archive) << archive.error();
    ASSERT_EQ(archive->size(), 2u);
    // Ten is the length of "sixty-four", read from the ZIP64 extra field because the header field
    // holds only the all-ones marker.
    EXPECT_EQ(archive->entry(0).uncompressed_size, 10u);
    EXPECT_EQ(read_all(*archive, 0), "sixty-four");
    EXPECT_EQ(read_all(*archive, 1), noisy(20000));
}

TEST(ZipReader, RefusesBrokenOrUnsupportedArchives) {
    const std::string good = make_zip({{.name = "a", .data = "alpha"}});
    // With no comment, the classic end record is the final 22 bytes. Relative to its start, offset
    // 8 holds the two 16-bit entry counts and offset 16 holds the central directory offset; the
    // cases below patch those spots.
    const std::size_t end = good.size() - 22;  // the end record of `good`
    // Overwrites bytes in a copy of good without changing its length, so every other offset in the
    // archive stays valid.
    auto patched = [&](std::size_t at, std::string bytes) {
        std::string s = good;
        s.replace(at, bytes.size(), bytes);
        return s;
    };
    std::string zip64_short = make_zip({{.name = "a", .data = "alpha", .zip64 = true}});
    // Shrink the central ZIP64 extra field's declared length from 24 to 8 bytes.
    const std::size_t cd = zip64_short.find(std::string("PK\x01\x02", 4));
    // The central header's fixed part is 46 bytes, the name "a" adds 1, and the extra field's
    // 2-byte id comes next. That lands on the extra's length field, whose low and high bytes
    // become 8 and 0.
    zip64_short[cd + 46 + 1 + 2] = 8;
    zip64_short[cd + 46 + 1 + 2 + 1] = 0;

    struct Case {
        const char* what;
        std::string bytes;
        std::string error;
    };
    const Case cases[] = {
        {"empty file", "", "invalid Zip archive: no end of central directory record"},
        {"plain text", std::string(500, 'x'), "invalid Zip archive: no end of central directory record"},
        {"split archive", make_zip({{.name = "a", .data = "alpha"}}, {.disk = 1}),
         "unsupported Zip archive: multi-disk archives are not supported"},
        {"split ZIP64 archive", make_zip({{.name = "a", .data = "alpha"}}, {.zip64_end = true, .disk = 2}),
         "unsupported Zip archive: multi-disk archives are not supported"},
        {"directory beyond the file", patched(end + 16, std::string("\xff\xff\x00\x00", 4)),
         "invalid Zip archive: central directory out of bounds"},
        {"huge entry count", patched(end + 8, std::string("\xff\x7f\xff\x7f", 4)),
         "invalid Zip archive: entry count does not fit the central directory"},
        {"bad central signature", patched(good.find(std::string("PK\x01\x02", 4)), "PK\x01\x09"),
         "invalid Zip archive: invalid central directory header"},
        {"ZIP64 extra too short", zip64_short, "invalid Zip archive: ZIP64 extra field is too short"},
    };
    // Every case must fail in Archive::open itself, with the exact message; no case reaches
    // open_entry.
    for (const auto& c : cases) {
        auto archive = open_bytes(c.bytes);
        ASSERT_FALSE(archive) << c.what;
        EXPECT_EQ(archive.error(), c.error) << c.what;
    }
}

TEST(ZipReader, RefusesEntriesItCannotRead) {
    // The first three entries are each broken in one way: an encryption flag, method 12 (written
    // stored but labelled so), and a wrong local header signature. The central directory stays
    // intact, so the archive still opens.
    auto archive = open_bytes(make_zip({
        {.name = "locked", .data = "secret", .flags = vh::zip::kFlagEncrypted},
        {.name = "bzip2", .data = "data", .method = 12},
        {.name = "nolocal", .data = "data", .bad_local_signature = true},
        {.name = "fine", .data = "ok"},
    }));
    ASSERT_TRUE(archive) << archive.error();
    const char* expected[] = {
        "unsupported Zip archive: Password required to decrypt file",
        "unsupported Zip archive: Compression method not supported",
        "invalid Zip archive: Invalid local file header",
    };
    for (std::size_t i = 0; i < 3; ++i) {
        auto reader = archive->open_entry(i);
        ASSERT_FALSE(reader) << i;
        EXPECT_EQ(reader.error(), expected[i]);
    }
    EXPECT_EQ(read_all(*archive, 3), "ok");
}

TEST(ZipReader, VerifiesDataAtTheEndOfEachEntry) {
    const std::string data = noisy(50'000);
    // The raw deflate stream is produced here so that one case can cut it in half.
    const std::string deflated = vh::test::deflate_raw(data);
    struct Case {
        const char* what;
        ZipEntrySpec spec;
        std::string error;
    };
    // A declared size of 1,000 against 50,000 real bytes, or one byte more than the real data,
    // makes the delivered bytes disagree with the CRC. Garbage input instead fails inside the
    // inflater before any checksum is reached.
    const Case cases[] = {
        {"stored, wrong crc", {.name = "f", .data = data, .method = 0, .crc = 1}, "Invalid checksum"},
        {"deflate, wrong crc", {.name = "f", .data = data, .crc = 1}, "Invalid checksum"},
        {"deflate cut short", {.name = "f", .data = data, .compressed = deflated.substr(0, deflated.size() / 2)},
         "Invalid checksum"},
        {"deflate garbage", {.name = "f", .data = data, .compressed = std::string(64, '\xff')}, "corrupt deflate stream"},
        {"deflate larger than declared", {.name = "f", .data = data, .uncompressed_size = 1000}, "Invalid checksum"},
        {"stored larger than declared", {.name = "f", .data = data, .method = 0, .uncompressed_size = 1000},
         "Invalid checksum"},
        {"deflate smaller than declared", {.name = "f", .data = data, .uncompressed_size = data.size() + 1},
         "Invalid checksum"},
    };
    // With its CRC-32 check handed to the caller, the reader and the check together catch the same.
    for (const bool detached : {false, true})
        for (const auto& c : cases) {
            const std::string what = std::string(c.what) + (detached ? ", check detached" : "");
            auto archive = open_bytes(make_zip({c.spec}));
            ASSERT_TRUE(archive) << what << ": " << archive.error();
            auto reader = archive->open_entry(0);
            ASSERT_TRUE(reader) << what;
            std::optional<vh::zip::EntryCheck> check;
            // Once the check is detached, the reader no longer reports the checksum itself; the
            // loop feeds every delivered chunk to add and calls finish at end of data, so either
            // way the same error text must come out.
            if (detached) check = reader->detach_check();
            std::vector<char> buf(8192);
            std::uint64_t delivered = 0;
            std::string error;
            for (;;) {
                auto n = reader->read(buf);
                if (!n) {
                    error = n.error();
                    break;
                }
                if (*n == 0) {
                    // Without a detached check, a default expected<void> stands for success, so
                    // only a detached finish can set the error here.
                    if (auto checked = check ? check->finish() : std::expected<void, std::string>{}; !checked)
                        error = checked.error();
                    break;
                }
                if (check) check->add(std::span(buf.data(), *n));
                delivered += *n;
            }
            EXPECT_EQ(error, c.error) << what;
            // Never more than the archive declared reaches the caller.
            EXPECT_LE(delivered, archive->entry(0).uncompressed_size) << what;
            // After an error or after the end of data, the reader stays finished: a further read
            // succeeds and returns zero bytes.
            auto again = reader->read(buf);
            ASSERT_TRUE(again) << what;
            EXPECT_EQ(*again, 0u) << what;
        }
}

TEST(ZipReader, DataThatRunsPastTheFileEndsEarly) {
    // A stored entry whose declared sizes reach beyond the file: the reader stops at the file's end.
    std::string bytes = make_zip({{.name = "f", .data = "0123456789", .method = 0}});
    const std::size_t cd = bytes.find(std::string("PK\x01\x02", 4));
    // Offsets 20 and 24 of the central header are the compressed and uncompressed sizes, following
    // the layout written by make_zip.
    for (std::size_t field : {20u, 24u}) bytes.replace(cd + field, 4, std::string("\x00\x00\x00\x40", 4));
    auto archive = open_bytes(bytes);
    ASSERT_TRUE(archive) << archive.error();
    // The reader ends at the file's end with fewer bytes than declared, which shows up as a
    // checksum mismatch rather than an I/O error.
    EXPECT_EQ(read_all(*archive, 0), std::unexpected(std::string("Invalid checksum")));
}

// A source whose reads fail when they touch one bad byte, as a failing disk would.
class FailingSource : public vh::zip::Source {
public:
    FailingSource(std::string bytes, std::uint64_t bad_byte) : bytes_(std::move(bytes)), bad_(bad_byte) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::expected<void, std::string> read_at(std::uint64_t offset, std::span<char> out) override {
        // A read fails only when its range [offset, offset + size) covers the bad byte; reads on
        // either side of it succeed.
        if (offset <= bad_ && bad_ < offset + out.size()) return std::unexpected(std::string("Input/output error (os error 5)"));
        std::copy_n(bytes_.data() + offset, out.size(), out.data());
        return {};
    }

private:
    std::string bytes_;
    std::uint64_t bad_;
};

TEST(ZipReader, ReportsReadFailuresAsIoErrors) {
    const std::string bytes = make_zip({{.name = "f", .data = noisy(120'000), .method = 0}});
    // The last byte belongs to the end record, so the directory search itself fails, and
    // Archive::open adds the "i/o error: " prefix to the source's text.
    auto whole = Archive::open(std::make_unique<FailingSource>(bytes, bytes.size() - 1));
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error(), "i/o error: Input/output error (os error 5)");

    // Failing inside the entry's data: the directory opens, the data read reports the OS text alone.
    auto archive = Archive::open(std::make_unique<FailingSource>(bytes, 20'000));
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(read_all(*archive, 0), std::unexpected(std::string("Input/output error (os error 5)")));
}

TEST(ZipReader, OpensFilesAndReportsOsErrors) {
    const std::string path = (std::filesystem::temp_directory_path() / "zip_test_open.zip").string();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << make_zip({{.name = "f", .data = "from disk"}});
    }
    auto source = vh::zip::FileSource::open(path);
    ASSERT_TRUE(source) << source.error();
    {
        auto archive = Archive::open(std::move(*source));
        ASSERT_TRUE(archive) << archive.error();
        EXPECT_EQ(read_all(*archive, 0), "from disk");
    }
    std::filesystem::remove(path);

    auto missing = vh::zip::FileSource::open(path);
    ASSERT_FALSE(missing);
#ifdef _WIN32
    // On Windows the expected text comes from the platform's own formatter, not from a fixed
    // string.
    EXPECT_EQ(missing.error(), vh::platform::os_error_text(ERROR_FILE_NOT_FOUND));
#else
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
#endif
}

TEST(ZipReader, DecodesNamesByTheirFlag) {
    struct Case {
        std::string raw;
        std::uint16_t flags;
        std::string name;
    };
    const Case cases[] = {
        {"plain/ascii.txt", 0, "plain/ascii.txt"},
        {"\x80\x81\xe1\xff", 0, "\u00c7\u00fc\u00df\u00a0"},  // code page 437
        {"\x9e\xb0\xdb\xec\xf4", 0, "\u20a7\u2591\u2588\u221e\u2320"},
        {"\xd0\x92\xd0\xb0\xd1\x80\xd0\xbd.exe", vh::zip::kFlagUtf8, "\u0412\u0430\u0440\u043d.exe"},
        {"\xf0\x9f\x8e\xae", vh::zip::kFlagUtf8, "\U0001f3ae"},
        {"a\xff" "b", vh::zip::kFlagUtf8, "a\ufffdb"},
        {"\xc0\xaf", vh::zip::kFlagUtf8, "\ufffd\ufffd"},            // overlong form
        {"\xed\xa0\x80", vh::zip::kFlagUtf8, "\ufffd\ufffd\ufffd"},  // a surrogate
        {"\xe2\x82", vh::zip::kFlagUtf8, "\ufffd"},                  // cut short
        {"\xe2\x82x", vh::zip::kFlagUtf8, "\ufffdx"},
        {std::string("a\0b", 3), vh::zip::kFlagUtf8, std::string("a\0b", 3)},
    };
    std::vector<ZipEntrySpec> specs;
    // Every name goes into an empty stored entry with its case's flags, so each entry index
    // matches its case index.
    for (const auto& c : cases) specs.push_back({.name = c.raw, .data = "", .method = 0, .flags = c.flags});
    auto archive = open_bytes(make_zip(specs));
    ASSERT_TRUE(archive) << archive.error();
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(archive->entry(i).name, cases[i].name) << i;
}

TEST(ZipReader, FullCodePage437UpperHalfIsDistinctUtf8) {
    std::string all;
    // All 128 bytes of the upper half go through decode_cp437 in a single string.
    for (int b = 0x80; b <= 0xff; ++b) all.push_back(static_cast<char>(b));
    const std::string decoded = vh::zip::decode_cp437(all);
    EXPECT_EQ(vh::zip::decode_utf8_lossy(decoded), decoded);  // well-formed UTF-8 throughout
    EXPECT_EQ(decoded.find("\ufffd"), std::string::npos);
    // Bytes below 0x80 pass through unchanged.
    EXPECT_EQ(vh::zip::decode_cp437("Az09 ~"), "Az09 ~");
}

TEST(ZipReader, ExposesUnixModeOnlyForUnixArchives) {
    // A mode on the first entry is written into the high 16 bits of the external attributes,
    // together with the Unix "made by" value; the second entry has neither, so the reader reports
    // no mode.
    auto archive = open_bytes(make_zip({{.name = "Varnhold.exe", .data = "#!", .unix_mode = 0100755},
                                        {.name = "readme", .data = "r"}}));
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(archive->entry(0).unix_mode, 0100755u);
    EXPECT_EQ(archive->entry(1).unix_mode, std::nullopt);
}

// One table for both rule sets, run on every build; the rules the build uses by default are
// checked against their own column.
TEST(EnclosedComponents, KeepsNamesInsideTheFolder) {
    using Parts = std::optional<std::vector<std::string>>;
    using P = std::vector<std::string>;
    // no marks a name that enclosed_components rejects as escaping or unsafe under that rule set.
    const Parts no = std::nullopt;
    struct Case {
        std::string name;
        Parts posix;
        Parts windows;
    };
    const Case cases[] = {
        {"a.txt", P{"a.txt"}, P{"a.txt"}},
        {"dir/sub/file", P{"dir", "sub", "file"}, P{"dir", "sub", "file"}},
        {"dir\\sub\\file", P{"dir", "sub", "file"}, P{"dir", "sub", "file"}},
        {"dir//sub\\/file", P{"dir", "sub", "file"}, P{"dir", "sub", "file"}},
        {"a/./b", P{"a", "b"}, P{"a", "b"}},
        {"a/../b", P{"b"}, P{"b"}},
        {"a/b/../../c", P{"c"}, P{"c"}},
        {"dir/", P{"dir"}, P{"dir"}},
        {"a/..", P{}, P{}},
        {"c:", no, no},
        {"C:\\Windows\\x", no, no},
        {"z:rel", no, no},
        {"/etc/passwd", no, no},
        {"\\\\server\\share", no, no},
        {"../b", no, no},
        {"..\\b", no, no},
        {"a/../../b", no, no},
        {"..", no, no},
        {std::string("a\0b", 3), no, no},
        // Devices, in any letter case, with an extension, trailing dots or blanks, at any depth.
        {"NUL", P{"NUL"}, no},
        {"con.txt", P{"con.txt"}, no},
        {"sub/COM1", P{"sub", "COM1"}, no},
        {"Aux.tar.gz", P{"Aux.tar.gz"}, no},
        {"lpt9", P{"lpt9"}, no},
        {"prn/x.txt", P{"prn", "x.txt"}, no},
        {"COM1.", P{"COM1."}, no},
        {"nul ", P{"nul "}, no},
        {"CON .txt", P{"CON .txt"}, no},
        {"Com0", P{"Com0"}, no},
        {"lPt0.log", P{"lPt0.log"}, no},
        {"COM\xC2\xB9", P{"COM\xC2\xB9"}, no},
        {"data/lpt\xC2\xB3.bin", P{"data", "lpt\xC2\xB3.bin"}, no},
        // Streams and drives: a colon anywhere.
        {"f.txt:stream", P{"f.txt:stream"}, no},
        {"dir/f.txt::$DATA", P{"dir", "f.txt::$DATA"}, no},
        {"1:x", P{"1:x"}, no},
        // Names that only look like devices are ordinary files.
        {"CONSOLE", P{"CONSOLE"}, P{"CONSOLE"}},
        {"com10", P{"com10"}, P{"com10"}},
        {"lpt", P{"lpt"}, P{"lpt"}},
        {"COM", P{"COM"}, P{"COM"}},
        {"nul_", P{"nul_"}, P{"nul_"}},
        {"xaux.txt", P{"xaux.txt"}, P{"xaux.txt"}},
        {"auxiliary.txt", P{"auxiliary.txt"}, P{"auxiliary.txt"}},
        {"COM\xC2\xB4", P{"COM\xC2\xB4"}, P{"COM\xC2\xB4"}},
        {"data/conin/x", P{"data", "conin", "x"}, P{"data", "conin", "x"}},
        // Windows drops trailing dots and blanks from the names it creates.
        {"notes.", P{"notes."}, P{"notes"}},
        {"dir. /file ", P{"dir. ", "file "}, P{"dir", "file"}},
        // A component that those drops leave empty names no file of its own: passed over as unsafe.
        {"...", P{"..."}, no},
        {"a/. ./b", P{"a", ". .", "b"}, no},
        {"sub/ .", P{"sub", " ."}, no},
        {" ./x", P{" .", "x"}, no},
        {"a/.. /b", P{"a", ".. ", "b"}, no},
        {"a/ /b", P{"a", " ", "b"}, no},
        {"dir/.../", P{"dir", "..."}, no},
        {"..a", P{"..a"}, P{"..a"}},
        {".hidden", P{".hidden"}, P{".hidden"}},
    };
    // The call without a rules argument must agree with the column of the build's native rules,
    // and both explicit rule sets are checked on every platform.
    const bool windows_build = vh::zip::kNativeNameRules == vh::zip::NameRules::windows;
    for (const auto& c : cases) {
        // POSIX rules accept device names, colons and trailing dots or blanks, so the columns
        // differ only for those.
        EXPECT_EQ(vh::zip::enclosed_components(c.name, vh::zip::NameRules::posix), c.posix) << c.name;
        EXPECT_EQ(vh::zip::enclosed_components(c.name, vh::zip::NameRules::windows), c.windows) << c.name;
        EXPECT_EQ(vh::zip::enclosed_components(c.name), windows_build ? c.windows : c.posix) << c.name;
    }
}

}  // namespace
