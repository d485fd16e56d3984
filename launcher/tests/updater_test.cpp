/*
 * Tests vh::emit_download_progress and vh::download_and_install end to end against a local
 * TestServer that serves zip archives built by make_zip. The Installer fixture fixes the umask at
 * 022, records every emitted event under a mutex, and gives each test a fresh install folder under
 * the environment fixture's root. Tests compare the installed tree, file modes, the temporary
 * archive, the sequence of progress events and the exact error texts. Some replies are paced or
 * carry a before_piece step that runs on the server's thread, so a test can act while a download
 * is under way.
 */
#include "updater.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "crypto/sha256.hpp"
#include "platform/platform.hpp"
#include "support/env_fixture.hpp"
#include "support/patience.hpp"
#include "support/test_server.hpp"
#include "zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
using vh::test::make_zip;
using vh::test::Reply;
using vh::test::TestServer;
using vh::test::ZipEntrySpec;

// Digest of the whole string in the form finish_hex returns; tests pass it as the expected
// checksum, sometimes upper-cased or altered.
std::string sha256_hex(std::string_view data) {
    vh::crypto::Sha256 h;
    h.update(data);
    return h.finish_hex();
}

std::string upper(std::string s) {
    // Casting to unsigned char first keeps std::toupper defined for bytes above 127.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

struct Event {
    std::string name;
    vh::json::Value payload;
    // The payload as vh::json::write renders it, so tests can compare exact field order and number
    // formatting.
    std::string text;
};

class Installer : public vh::testing::EnvFixture {
protected:
    void SetUp() override {
        EnvFixture::SetUp();
        // A fixed umask makes the expected file modes predictable; the old value is restored in
        // TearDown.
        old_umask_ = ::umask(022);
        install_dir_ = root() + "/games/varnhold";
        // Guarded by mutex_ because events() is also called from the server's thread inside
        // before_piece steps.
        app_.emit = [this](std::string_view name, const vh::json::Value& payload) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(name), payload, vh::json::write(payload)});
            return {};
        };
    }
    void TearDown() override {
        ::umask(old_umask_);
        EnvFixture::TearDown();
    }

    // Serves `reply` for every request at /build.zip.
    void serve(Reply reply) {
        // The reply is captured by value and copied out for every request, so repeated requests
        // all get the same reply. Assigning server_ destroys any previous server, and the new one
        // listens on a new port, so url() has to be read again afterwards.
        server_ = std::make_unique<TestServer>([reply](const vh::test::RecordedRequest&) { return reply; });
    }
    std::string url() const { return server_->url("/build.zip"); }

    // Needs server_ to be set; the URL follows whichever server is current.
    std::expected<void, std::string> install(const std::string& digest) {
        return vh::download_and_install(app_, url(), digest, install_dir_);
    }
    std::expected<void, std::string> install_archive(const std::string& archive) {
        // The content type does not matter here; json is just a Complete reply with a body.
        serve(Reply::json(200, archive));
        return install(sha256_hex(archive));
    }

    // Sends the body in small pieces, a few milliseconds apart until the installer has sent a download
    // event and at once from then on: however late a busy machine lets the installer read, the
    // download lasts until that event came.
    Reply paced_until_progress(Reply reply) {
        // Small pieces make for many reads, and so many chances for a throttled progress event.
        reply.piece_size = 256;
        // No fixed pause; the pacing comes only from the sleep in before_piece, which stops once
        // it is no longer needed.
        reply.piece_pause = std::chrono::milliseconds(0);
        reply.before_piece = [this] {
            const auto seen = events();
            // Matches the rendered text of a download-phase event. Each piece before the first
            // such event waits 10 ms, so a 200 KB body keeps arriving until one is seen.
            if (std::ranges::none_of(seen, [](const Event& e) { return e.text.ends_with(R"("phase":"download"})"); })) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        };
        return reply;
    }

    std::string temp_archive() const { return tmp_dir() + "/varnhold_update.zip"; }
    std::string target(const std::string& name) const { return install_dir_ + "/" + name; }

    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // Every file below a folder with its content, keyed by its relative path.
    static std::map<std::string, std::string> tree(const std::string& dir) {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            const std::string rel = fs::relative(e.path(), dir).string();
            // Folders show as "<dir>". recursive_directory_iterator does not descend into links to
            // folders by default, so a link's target is not listed as part of the tree.
            out[rel] = e.is_directory() ? "<dir>" : read_file(e.path().string()).value_or("<unreadable>");
        }
        return out;
    }

    vh::App app_;
    std::string install_dir_;
    std::unique_ptr<TestServer> server_;
    mode_t old_umask_ = 022;
    std::mutex mutex_;
    std::vector<Event> events_;
};

std::string filler(std::size_t n, char seed) {
    // Deterministic, so tests can rebuild the expected bytes: n copies of seed, with every 97th
    // byte from 0 set to seed plus i mod 13. Bytes 0, 97 and 194 get seed+0, seed+6 and seed+12,
    // which keeps the data from being all one byte.
    std::string s(n, seed);
    for (std::size_t i = 0; i < n; i += 97) s[i] = static_cast<char>(seed + i % 13);
    return s;
}

TEST(DownloadProgress, IsWrittenAsOneCompactRecordInFieldOrder) {
    vh::App app;
    std::string sent_name, sent_text;
    app.emit = [&](std::string_view name, const vh::json::Value& payload) -> std::expected<void, std::string> {
        sent_name = name;
        sent_text = vh::json::write(payload);
        return {};
    };
    // The five fields in order are downloaded, total, pct, speed and phase; the expected text
    // shows them in that order, without spaces, with doubles always carrying a fraction.
    ASSERT_TRUE(vh::emit_download_progress(app, {250, 500, 50.0, 125.0, "download"}));
    EXPECT_EQ(sent_name, "download-progress");
    EXPECT_EQ(sent_text, R"({"downloaded":250,"total":500,"pct":50.0,"speed":125.0,"phase":"download"})");
    // The largest 64-bit value must come out exactly, not rounded through a double.
    EXPECT_EQ(vh::json::write(vh::to_json({18446744073709551615ull, 0, 97.5, 0.0, "done"})),
              R"({"downloaded":18446744073709551615,"total":0,"pct":97.5,"speed":0.0,"phase":"done"})");

    // An emit failure is passed back unchanged as the result.
    app.emit = [](std::string_view, const vh::json::Value&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("window gone"));
    };
    EXPECT_EQ(vh::emit_download_progress(app, {}), std::unexpected(std::string("window gone")));
}

TEST_F(Installer, DownloadsVerifiesAndUnpacksWithProgressEvents) {
    const std::string exe = filler(200'000, 'x');
    // Mode 0104755 records set-user-ID and run bits; readme.txt records none. The data entries are
    // stored with method 0.
    const std::string archive = make_zip({
        {.name = "Varnhold.exe", .data = exe, .unix_mode = 0104755},
        {.name = "data/", .data = "", .method = 0},
        {.name = "data/levels/one.dat", .data = filler(70'000, 'L'), .method = 0},
        {.name = "readme.txt", .data = "hello"},
    });
    serve(paced_until_progress(Reply::json(200, archive)));

    ASSERT_EQ(install(sha256_hex(archive)), (std::expected<void, std::string>{}));

    EXPECT_EQ(read_file(target("Varnhold.exe")), exe);
    EXPECT_EQ(read_file(target("data/levels/one.dat")), filler(70'000, 'L'));
    EXPECT_EQ(read_file(target("readme.txt")), "hello");
    // A successful install deletes the downloaded archive.
    EXPECT_FALSE(fs::exists(temp_archive()));

    // The run bits the archive records are applied; set-user-ID and write bits for others are not.
    struct stat st {};
    ASSERT_EQ(::stat(target("Varnhold.exe").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(target("readme.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    const auto seen = events();
    ASSERT_GE(seen.size(), 3u);
    const std::string size = std::to_string(archive.size());
    std::uint64_t last = 0;
    // Every event except the last two must be a download event. downloaded never goes down, total
    // is the archive size, and pct is exactly downloaded divided by size times 100.
    for (std::size_t i = 0; i + 2 < seen.size(); ++i) {
        const auto& p = seen[i].payload;
        EXPECT_EQ(seen[i].name, "download-progress");
        EXPECT_EQ(*p.find("phase"), vh::json::Value("download"));
        const std::uint64_t downloaded = *p.find("downloaded")->as_uint();
        EXPECT_GE(downloaded, last);
        EXPECT_LE(downloaded, archive.size());
        last = downloaded;
        EXPECT_EQ(*p.find("total"), vh::json::Value(static_cast<std::uint64_t>(archive.size())));
        EXPECT_EQ(*p.find("pct"), vh::json::Value(static_cast<double>(downloaded) / archive.size() * 100.0));
    }
    // The body keeps coming until a download event was sent.
    EXPECT_EQ(*seen.front().payload.find("phase"), vh::json::Value("download"));
    // The second-to-last event marks extraction with the full size, 100.0 percent and zero speed;
    // the last marks completion with the same numbers.
    EXPECT_EQ(seen[seen.size() - 2].text,
              R"({"downloaded":)" + size + R"(,"total":)" + size + R"(,"pct":100.0,"speed":0.0,"phase":"extract"})");
    EXPECT_EQ(seen.back().text,
              R"({"downloaded":)" + size + R"(,"total":)" + size + R"(,"pct":100.0,"speed":0.0,"phase":"done"})");
}

TEST_F(Installer, ABodyThatArrivesAtOnceSendsNoDownloadEvent) {
    // Head and a small body are written back to back, well inside one throttle interval.
    const std::string archive = make_zip({{.name = "a.txt", .data = "alpha"}});
    ASSERT_TRUE(install_archive(archive));
    const std::string size = std::to_string(archive.size());
    std::vector<std::string> texts;
    for (const auto& e : events()) texts.push_back(e.text);
    // Only the extract and done events, with no download event before them.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         R"({"downloaded":)" + size + R"(,"total":)" + size +
                             R"(,"pct":100.0,"speed":0.0,"phase":"extract"})",
                         R"({"downloaded":)" + size + R"(,"total":)" + size +
                             R"(,"pct":100.0,"speed":0.0,"phase":"done"})",
                     }));
}

TEST_F(Installer, BodyWithoutDeclaredLengthReportsTotalZero) {
    const std::string archive = make_zip({{.name = "a.bin", .data = filler(120'000, 'a'), .method = 0}});
    // A Chunked reply declares no length; paced_until_progress then replaces the 0 piece size with
    // 256.
    serve(paced_until_progress(Reply::chunked(200, archive, 0)));

    ASSERT_TRUE(install(sha256_hex(archive)));
    const auto seen = events();
    ASSERT_GE(seen.size(), 3u);
    for (std::size_t i = 0; i + 2 < seen.size(); ++i) {
        // With no declared total, download events report a total of 0 and a pct of 0.0, while the
        // done event still says 100.0.
        EXPECT_EQ(*seen[i].payload.find("total"), vh::json::Value(std::uint64_t{0}));
        EXPECT_EQ(*seen[i].payload.find("pct"), vh::json::Value(0.0));
    }
    const std::string size = std::to_string(archive.size());
    EXPECT_EQ(seen.back().text, R"({"downloaded":)" + size + R"(,"total":0,"pct":100.0,"speed":0.0,"phase":"done"})");
}

TEST_F(Installer, DownloadEventsAreMoreThan120MillisecondsApart) {
    // A slow body, a small piece every few milliseconds for over a second: a shorter throttle would
    // send its events much closer together.
    using Clock = std::chrono::steady_clock;
    const std::string archive = make_zip({{.name = "slow.bin", .data = filler(150'000, 's'), .method = 0}});
    std::mutex times;
    Clock::time_point asked;  // before the head goes out, so before the installer's clock starts
    std::vector<Clock::time_point> sent;
    // Pieces of 1000 bytes with 8 ms between them spread the roughly 150 KB stored archive over
    // about 150 writes, well over a second.
    server_ = std::make_unique<TestServer>([&](const vh::test::RecordedRequest&) {
        std::lock_guard lock(times);
        asked = Clock::now();
        Reply reply = Reply::json(200, archive);
        reply.piece_size = 1000;
        reply.piece_pause = std::chrono::milliseconds(8);
        return reply;
    });
    // Replaces the fixture's recorder, so events() stays empty here; only the times of download
    // events are kept.
    app_.emit = [&](std::string_view, const vh::json::Value& payload) -> std::expected<void, std::string> {
        std::lock_guard lock(times);
        if (*payload.find("phase") == vh::json::Value("download")) sent.push_back(Clock::now());
        return {};
    };
    ASSERT_EQ(install(sha256_hex(archive)), (std::expected<void, std::string>{}));

    std::lock_guard lock(times);
    ASSERT_GE(sent.size(), 2u);
    // The first gap is measured from the moment the handler ran, which is earlier than anything
    // the installer could time.
    Clock::time_point previous = asked;
    for (const auto& at : sent) {
        EXPECT_GT(std::chrono::duration_cast<std::chrono::milliseconds>(at - previous).count(), 120);
        previous = at;
    }
}

TEST_F(Installer, RefusesUnverifiedOrMismatchedArchives) {
    const std::string archive = make_zip({{.name = "a.txt", .data = "alpha"}});
    const std::string digest = sha256_hex(archive);
    struct Case {
        std::string expected;
        std::string error;
    };
    // The cases cover an empty checksum, a leading space, a trailing space, a digest of zeros and
    // a non-ASCII first character. The error quotes the expected value exactly as given, with its
    // spaces, so the comparison trims nothing.
    const Case cases[] = {
        {"", "no expected checksum provided \u2014 refusing to install an unverified build"},
        {" " + upper(digest), "checksum mismatch (expected  " + upper(digest) + ", got " + digest + ")"},
        {digest + " ", "checksum mismatch (expected " + digest + " , got " + digest + ")"},
        {std::string(64, '0'), "checksum mismatch (expected " + std::string(64, '0') + ", got " + digest + ")"},
        {"\u00c9" + digest.substr(1), "checksum mismatch (expected \u00c9" + digest.substr(1) + ", got " + digest + ")"},
    };
    serve(Reply::json(200, archive));
    for (const auto& c : cases) {
        // Cleared without the lock: no request is in flight between installs.
        events_.clear();
        EXPECT_EQ(install(c.expected), std::unexpected(c.error));
        // The whole archive was fetched before the refusal, then deleted; nothing was unpacked.
        EXPECT_FALSE(fs::exists(temp_archive())) << c.expected;
        EXPECT_FALSE(fs::exists(install_dir_)) << c.expected;
        for (const auto& e : events()) EXPECT_EQ(*e.payload.find("phase"), vh::json::Value("download"));
    }
    // One request per case, so even an empty checksum is refused only after the download.
    EXPECT_EQ(server_->request_count(), std::size(cases));

    // The upper-cased digest is accepted, so letter case in the checksum is ignored.
    EXPECT_TRUE(install(upper(digest)));
    EXPECT_EQ(read_file(target("a.txt")), "alpha");
}

TEST_F(Installer, ReportsHttpAndTransferFailures) {
    const std::string archive = make_zip({{.name = "a.bin", .data = filler(50'000, 'q'), .method = 0}});
    // A one-second stall limit lets the stalled-body case fail quickly.
    app_.http.stall_timeout_s = 1;
    struct Case {
        const char* what;
        Reply reply;
        std::string error;
        bool temp_left;  // a partial archive stays for the next install to truncate
    };
    const Case cases[] = {
        {"not found", Reply::text(404, "<html>gone</html>"), "download failed: HTTP 404 Not Found", false},
        {"odd status", Reply::text(599, "?"), "download failed: HTTP 599 <unknown status code>", false},
        // Not redirects, though they carry a Location: each is the answer (a followed one would loop here).
        {"not modified", Reply::redirect(304, "/build.zip"), "download failed: HTTP 304 Not Modified", false},
        {"multiple choices", Reply::redirect(300, "/build.zip"), "download failed: HTTP 300 Multiple Choices", false},
        {"use proxy", Reply::redirect(305, "/build.zip"), "download failed: HTTP 305 Use Proxy", false},
        {"unused 306", Reply::redirect(306, "/build.zip"), "download failed: HTTP 306 <unknown status code>", false},
        {"broken body", Reply::close_mid_body(200, archive, 1000), "error decoding response body", true},
        {"stalled body", Reply::head_then_stall(200, archive, 1000), "error decoding response body", true},
    };
    for (const auto& c : cases) {
        // Removed first, so the temp_left check reflects only this case.
        fs::remove(temp_archive());
        // Each case gets a fresh server and port, so the leftover connection of a stalled case
        // cannot interfere.
        serve(c.reply);
        EXPECT_EQ(install(sha256_hex(archive)), std::unexpected(c.error)) << c.what;
        EXPECT_EQ(fs::exists(temp_archive()), c.temp_left) << c.what;
        EXPECT_FALSE(fs::exists(install_dir_)) << c.what;
        for (const auto& e : events()) EXPECT_EQ(*e.payload.find("phase"), vh::json::Value("download")) << c.what;
    }

    // No server at all: the request is never answered.
    const std::string gone = url();
    server_.reset();
    auto failed = vh::download_and_install(app_, gone, "x", install_dir_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "download request failed: error sending request for url (" + gone + ")");
    // An unsupported scheme fails before any connection is made.
    EXPECT_TRUE(vh::download_and_install(app_, "ftp://127.0.0.1/x.zip", "x", install_dir_)
                    .error()
                    .starts_with("download request failed: builder error"));
}

TEST_F(Installer, FetchesAnAddressWithSpacesAsABrowserWould) {
    const std::string archive = make_zip({{.name = "readme.txt", .data = "hello"}});
    server_ = std::make_unique<TestServer>([&](const vh::test::RecordedRequest& r) {
        // The client must turn each space into %20 and keep the existing %2B as it is; any other
        // target gets a 404.
        if (r.target == "/builds/game%201.0.zip?name=a%20b&sig=x%2By") return Reply::json(200, archive);
        return Reply::text(404, "no such build");
    });
    const std::string spaced = server_->url("/builds/game 1.0.zip?name=a b&sig=x%2By");
    ASSERT_EQ(vh::download_and_install(app_, spaced, sha256_hex(archive), install_dir_),
              (std::expected<void, std::string>{}));
    EXPECT_EQ(read_file(target("readme.txt")), "hello");
}

TEST_F(Installer, StopsAtTheFirstBadEntryAndKeepsWhatWasWritten) {
    const std::string third = filler(30'000, 't');
    // The third entry records a CRC that does not match its data, and the fourth would come after
    // it.
    const std::string archive = make_zip({
        {.name = "one.txt", .data = "first"},
        {.name = "two.txt", .data = "second", .method = 0},
        {.name = "three.bin", .data = third, .method = 0, .crc = 0xdeadbeef},
        {.name = "four.txt", .data = "never"},
    });
    EXPECT_EQ(install_archive(archive), std::unexpected(std::string("Invalid checksum")));
    EXPECT_EQ(read_file(target("one.txt")), "first");
    EXPECT_EQ(read_file(target("two.txt")), "second");
    EXPECT_EQ(read_file(target("three.bin")), third);  // its data came out whole; only the CRC is wrong
    EXPECT_FALSE(fs::exists(target("four.txt")));
    // The downloaded archive is kept when extraction fails, with its bytes intact.
    EXPECT_EQ(read_file(temp_archive()), archive);
    const auto seen = events();
    ASSERT_FALSE(seen.empty());
    // Extraction started, but no done event followed.
    EXPECT_EQ(*seen.back().payload.find("phase"), vh::json::Value("extract"));
}

TEST_F(Installer, AFileThatCannotBeWrittenStopsTheInstallBeforeAnyLaterEntry) {
    // The folder's side runs behind the reading of the archive; still the first failure in entry
    // order is the one reported, and no entry after it touches the folder.
    fs::create_directories(target("taken"));
    // later.txt must keep this old content, which proves that the entry after the failure never
    // ran.
    write_file(target("later.txt"), "old");
    const std::string archive = make_zip({
        {.name = "first.txt", .data = "first"},
        {.name = "taken", .data = "a file where a folder stands"},
        {.name = "later.txt", .data = "new"},
        {.name = "later/", .data = "", .method = 0},
        {.name = "bad", .data = "x", .compressed = std::string(40, '\xff')},
    });
    EXPECT_EQ(install_archive(archive), std::unexpected(std::string("Is a directory (os error 21)")));
    EXPECT_EQ(tree(install_dir_), (std::map<std::string, std::string>{
                                      {"first.txt", "first"}, {"later.txt", "old"}, {"taken", "<dir>"}}));
}

TEST_F(Installer, APipeWhereAFileGoesFailsTheInstallAtOnce) {
    fs::create_directories(install_dir_);
    ASSERT_EQ(::mkfifo(target("nobody-reads").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(target("someone-reads").c_str(), 0600), 0);
    // A reader that holds the pipe open: writing would then succeed, yet a pipe is still no file.
    const int reader = ::open(target("someone-reads").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // With no reader, the install fails with the system's text for opening the pipe.
    EXPECT_EQ(install_archive(make_zip({{.name = "nobody-reads", .data = "x"}})),
              std::unexpected(std::string("No such device or address (os error 6)")));
    // With a reader present, the install still refuses to use the pipe and reports that something
    // already exists at that name.
    EXPECT_EQ(install_archive(make_zip({{.name = "someone-reads", .data = "x"}})),
              std::unexpected(std::string("File exists (os error 17)")));
    ::close(reader);
}

TEST_F(Installer, ReportsArchiveErrorsWithTheReadersText) {
    struct Case {
        const char* what;
        std::string archive;
        std::string error;
    };
    const Case cases[] = {
        {"not a zip", "this is not an archive at all", "invalid Zip archive: no end of central directory record"},
        {"encrypted", make_zip({{.name = "a", .data = "x", .flags = 1}}),
         "unsupported Zip archive: Password required to decrypt file"},
        // Even an entry the name rule would pass over is opened first.
        {"odd method", make_zip({{.name = "../a", .data = "x", .method = 14}}),
         "unsupported Zip archive: Compression method not supported"},
        {"bad local header", make_zip({{.name = "a", .data = "x", .bad_local_signature = true}}),
         "invalid Zip archive: Invalid local file header"},
        {"bad deflate", make_zip({{.name = "a", .data = "x", .compressed = std::string(40, '\xff')}}),
         "corrupt deflate stream"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(install_archive(c.archive), std::unexpected(c.error)) << c.what;
        // In every case the downloaded archive is left in place with exactly the bytes served.
        EXPECT_EQ(read_file(temp_archive()), c.archive) << c.what;
    }
}

TEST_F(Installer, PassesOverNamesOutsideTheFolder) {
    // Names that climb out of the folder, are absolute, start with a backslash, carry a drive
    // letter or contain a NUL are skipped without failing the install. The NUL name is built with
    // an explicit length of 8 so the byte stays in the string.
    const std::string archive = make_zip({
        {.name = "../escape.txt", .data = "no"},
        {.name = "a/../../escape2.txt", .data = "no"},
        {.name = "/abs.txt", .data = "no"},
        {.name = "\\back.txt", .data = "no"},
        {.name = "C:drive.txt", .data = "no"},
        {.name = std::string("nul\0.txt", 8), .data = "no"},
        {.name = "ok/../kept.txt", .data = "yes"},
    });
    ASSERT_TRUE(install_archive(archive));
    // "ok/../kept.txt" resolves inside the folder and lands as kept.txt.
    EXPECT_EQ(tree(install_dir_), (std::map<std::string, std::string>{{"kept.txt", "yes"}}));
    EXPECT_FALSE(fs::exists(root() + "/games/escape.txt"));
    EXPECT_FALSE(fs::exists(root() + "/escape2.txt"));
}

TEST_F(Installer, UnpacksBackslashNamesIntoNestedFolders) {
    // Backslashes count as folder separators, and the doubled slash in the south path is
    // collapsed.
    ASSERT_TRUE(install_archive(make_zip({
        {.name = "maps\\north\\", .data = "", .method = 0},
        {.name = "maps\\north\\a.map", .data = "A"},
        {.name = "maps/south//b.map", .data = "B"},
    })));
    EXPECT_EQ(tree(install_dir_), (std::map<std::string, std::string>{{"maps", "<dir>"},
                                                                      {"maps/north", "<dir>"},
                                                                      {"maps/north/a.map", "A"},
                                                                      {"maps/south", "<dir>"},
                                                                      {"maps/south/b.map", "B"}}));
}

TEST_F(Installer, OverwritesNamedFilesKeepsOthersAndRepeatsIdentically) {
    // The old file is longer than the new one, so leftover old bytes would show if it were not
    // truncated.
    write_file(target("Varnhold.exe"), std::string(10'000, 'o'));  // longer than the new one
    write_file(target("saves/slot1.sav"), "progress");
    ::chmod(target("Varnhold.exe").c_str(), 0600);
    const std::string archive = make_zip({{.name = "Varnhold.exe", .data = "new build", .unix_mode = 0100775},
                                          {.name = "saves/", .data = "", .method = 0}});
    ASSERT_TRUE(install_archive(archive));
    const auto once = tree(install_dir_);
    EXPECT_EQ(once, (std::map<std::string, std::string>{
                        {"Varnhold.exe", "new build"}, {"saves", "<dir>"}, {"saves/slot1.sav", "progress"}}));
    struct stat st {};
    ASSERT_EQ(::stat(target("Varnhold.exe").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0711u);  // its own bits kept, the recorded run bits (umask 022) added

    ASSERT_TRUE(install_archive(archive));
    // Running the same install again gives the same tree.
    EXPECT_EQ(tree(install_dir_), once);
}

TEST_F(Installer, UnpacksEntriesSpreadOverManyFoldersAndDeepChains) {
    // More folders than stay open at once, each visited again after all the others, names that
    // share prefixes, a chain of folders deeper than that, and data larger than one write.
    std::vector<ZipEntrySpec> entries;
    std::map<std::string, std::string> files;
    auto add = [&](std::string name, std::string data, std::uint16_t method = 8) {
        files[name] = data;
        entries.push_back({.name = std::move(name), .data = std::move(data), .method = method});
    };
    // 200 folders, each with one of three subfolders, each visited once per round, so the second
    // round comes back to every folder after all the others.
    for (int round = 0; round < 2; ++round)
        for (int f = 0; f < 200; ++f)
            add("d" + std::to_string(f) + "/s" + std::to_string(f % 3) + "/r" + std::to_string(round), filler(50, 'a' + f % 20));
    // "a/b", "a/bx" and "ab" share prefixes, so a path must not be taken for a folder that only
    // starts the same way.
    add("a/b/x", "1");
    add("a/bx", "2");
    add("ab/x", "3");
    std::string deep;
    // 300 levels of "z/", 600 characters long; the middle entry below cuts it at 300 characters,
    // which is 150 levels.
    for (int i = 0; i < 300; ++i) deep += "z/";
    add(deep + "bottom.txt", "deep");
    add(deep.substr(0, 300) + "middle.txt", "half way");
    add(deep + "again.txt", "deep again");
    std::string noise(700'000, '\0');
    std::uint32_t x = 99;
    // Each byte comes from a state that is multiplied, added to, and read from bit 23 up, so the
    // data barely compresses. The stored entry holds 700,000 bytes and the deflated one 1,000,000.
    for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 23);
    add("big/stored.bin", noise, 0);
    add("big/deflated.bin", noise + filler(300'000, 'q'));

    ASSERT_EQ(install_archive(make_zip(entries)), (std::expected<void, std::string>{}));
    for (const auto& [name, data] : files) EXPECT_EQ(read_file(target(name)), data) << name;
}

TEST_F(Installer, EmptyArchiveCreatesTheFolderOnly) {
    ASSERT_TRUE(install_archive(make_zip({})));
    EXPECT_TRUE(fs::is_directory(install_dir_));
    EXPECT_TRUE(tree(install_dir_).empty());
    EXPECT_FALSE(fs::exists(temp_archive()));
    // An empty archive still sends at least the extract and done events.
    ASSERT_GE(events().size(), 2u);
}

TEST_F(Installer, NeverWritesThroughSymbolicLinks) {
    const std::string outside = root() + "/outside";
    fs::create_directories(outside);
    write_file(outside + "/victim.txt", "precious");
    fs::create_directories(install_dir_);
    // A link to a folder and a link to a file, both pointing outside the install folder.
    fs::create_directory_symlink(outside, target("linked"));
    fs::create_symlink(outside + "/victim.txt", target("config.ini"));

    const std::string loop = "Too many levels of symbolic links (os error 40)";
    // A directory entry through the link is passed over (its folder is only a convenience); the
    // file entry after it fails the install.
    auto through_dir = install_archive(
        make_zip({{.name = "linked/sub/", .data = "", .method = 0}, {.name = "linked/pwn.txt", .data = "owned"}}));
    ASSERT_FALSE(through_dir);
    EXPECT_EQ(through_dir.error(), loop);
    // A file entry that is itself a link fails with the same error instead of writing to the
    // link's target.
    EXPECT_EQ(install_archive(make_zip({{.name = "config.ini", .data = "owned"}})), std::unexpected(loop));
    EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"victim.txt", "precious"}}));

    // The install folder itself may be a link the player made.
    const std::string real = root() + "/real-games";
    fs::create_directories(real);
    install_dir_ = root() + "/games-link";
    // Unlike links inside it, the install folder itself may be a link, and it is followed.
    fs::create_directory_symlink(real, install_dir_);
    ASSERT_TRUE(install_archive(make_zip({{.name = "a/b.txt", .data = "fine"}})));
    EXPECT_EQ(read_file(real + "/a/b.txt"), "fine");
}

TEST_F(Installer, ReplacesWhateverStandsAtTheArchiveNameAndWritesThroughNothing) {
    const std::string victim = root() + "/home/important.txt";
    const std::string archive = make_zip({{.name = "Varnhold.exe", .data = filler(20'000, 'v')}});
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    // Each case plants something at the archive's path. The install must replace it, write nothing
    // through it, and leave nothing at that path when done.
    const std::vector<Case> cases = {
        {"a symbolic link to a file of the player's", [&] { fs::create_symlink(victim, temp_archive()); }},
        {"a second name of a file of the player's", [&] { fs::create_hard_link(victim, temp_archive()); }},
        {"a named pipe that nobody reads", [&] { ASSERT_EQ(::mkfifo(temp_archive().c_str(), 0600), 0); }},
        {"a file of another user",
         [&] {
             write_file(temp_archive(), "planted");
             // Only root can give the file to another owner; as another user the case is just a
             // plain file that exists.
             if (::geteuid() == 0) {
                 ASSERT_EQ(::lchown(temp_archive().c_str(), 65534, 65534), 0);
             }
         }},
        {"what a broken-off install left", [&] { write_file(temp_archive(), std::string(50'000, 'p')); }},
    };
    for (const auto& c : cases) {
        fs::remove(temp_archive());  // what the case before left: not followed if it is a link
        write_file(victim, "keep me");
        fs::remove_all(install_dir_);
        c.plant();
        // On a thread, so an install that waits on the pipe fails the case instead of hanging it.
        auto running = std::async(std::launch::async, [&] { return install_archive(archive); });
        // kMustHappen bounds the wait, so a hang shows up as a failure of this case.
        if (running.wait_for(vh::test::kMustHappen) == std::future_status::timeout) {
            ADD_FAILURE() << c.what << ": the install waited on what stood there";
            const int reader = ::open(temp_archive().c_str(), O_RDONLY | O_NONBLOCK);  // lets it go on
            (void)running.get();
            ::close(reader);
            fs::remove(temp_archive());
            continue;
        }
        // Each plant must still end in a successful install whose victim file is untouched.
        EXPECT_EQ(running.get(), (std::expected<void, std::string>{})) << c.what;
        EXPECT_EQ(read_file(victim), "keep me") << c.what;
        EXPECT_TRUE(read_file(target("Varnhold.exe")) == filler(20'000, 'v')) << c.what;
        // symlink_status makes a link left behind count even when it dangles.
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp_archive()))) << c.what;
    }
}

// A folder is never removed to make room for the archive: it stays as it is, with what it holds,
// and the install fails with the system's text at the step that creates the archive.
TEST_F(Installer, AFolderAtTheArchiveNameIsLeftAndFailsTheInstall) {
    const std::string archive = make_zip({{.name = "Varnhold.exe", .data = "game"}});
    // Leaves a folder, holding a file, at the archive's path.
    write_file(temp_archive() + "/kept.txt", "the player's");
    EXPECT_EQ(install_archive(archive), std::unexpected(std::string("Is a directory (os error 21)")));
    EXPECT_EQ(read_file(temp_archive() + "/kept.txt"), "the player's");
    EXPECT_FALSE(fs::exists(target("Varnhold.exe")));
}

TEST_F(Installer, RefusesASecondInstallWhileOneRuns) {
    const std::string archive = make_zip({{.name = "a", .data = filler(10'000, 'a')}});
    // The head and 100 bytes go out, then the reply stalls, so the first install stays in its
    // download.
    serve(Reply::head_then_stall(200, archive, 100));
    std::expected<void, std::string> first;
    std::thread running([&] { first = install(sha256_hex(archive)); });
    // Returns once the head is out, so the first install now holds the guard.
    ASSERT_TRUE(server_->wait_for_requests(1));

    EXPECT_EQ(vh::download_and_install(app_, url(), sha256_hex(archive), install_dir_),
              std::unexpected(std::string("another install is already running")));
    // The refused call made no request of its own.
    EXPECT_EQ(server_->request_count(), 1u);

    // The server's destructor shuts the stalled connection, so the first install fails with a body
    // error instead of waiting for its stall timeout.
    server_.reset();  // breaks the stalled body off
    running.join();
    EXPECT_EQ(first, std::unexpected(std::string("error decoding response body")));

    // The guard is released with the call that held it.
    EXPECT_TRUE(install_archive(archive));
}

TEST_F(Installer, UnpacksTheBytesItVerifiedThoughTheArchiveNameIsGivenToAnotherFile) {
    const std::string own = make_zip({{.name = "Varnhold.exe", .data = filler(80'000, 'o'), .method = 0}});
    const std::string other = make_zip({{.name = "Varnhold.exe", .data = "a build nobody verified"}});
    Reply reply = Reply::json(200, own);
    // Two pieces, with before_piece running once between them.
    reply.piece_size = own.size() / 2 + 1;
    bool swapped = false;
    reply.before_piece = [&] {
        // Half the archive is on its way; once the archive is open, its name goes to another file.
        const auto deadline = std::chrono::steady_clock::now() + vh::test::kMustHappen;
        // Waits for the installer to create its archive before moving it aside and writing an
        // unverified archive under its name.
        while (!fs::exists(temp_archive()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::error_code error;
        fs::rename(temp_archive(), temp_archive() + ".aside", error);
        write_file(temp_archive(), other);
        // Written on the server's thread and read only after the install has returned.
        swapped = !error;
    };
    serve(reply);
    ASSERT_EQ(install(sha256_hex(own)), (std::expected<void, std::string>{}));
    EXPECT_TRUE(swapped);
    const auto installed = read_file(target("Varnhold.exe"));
    // Compared with == so a failure prints only the first 40 bytes, not 80,000.
    EXPECT_TRUE(installed == filler(80'000, 'o')) << "installed: " << installed.value_or("nothing").substr(0, 40);
}

TEST_F(Installer, AnInstallOfAnotherLauncherHoldsThisOneOffAtOnce) {
    const std::string archive = make_zip({{.name = "a", .data = "x"}});
    serve(Reply::json(200, archive));
    {
        // What another launcher of the player's holds while it installs.
        auto other = vh::platform::lock_file(temp_archive() + ".lock");
        ASSERT_TRUE(other.has_value()) << other.error();
        EXPECT_EQ(install(sha256_hex(archive)), std::unexpected(std::string("another install is already running")));
        // The refusal comes before any request or event.
        EXPECT_EQ(server_->request_count(), 0u);
        EXPECT_TRUE(events().empty());
    }
    // With the lock released, the same install goes through.
    EXPECT_TRUE(install(sha256_hex(archive)));
    EXPECT_EQ(read_file(target("a")), "x");
}

TEST_F(Installer, InASharedTemporaryFolderTheArchiveLivesInAFolderOfTheUsersOwn) {
    // The per-user folder's name ends with the effective user ID.
    const std::string own_folder = tmp_dir() + "/ua.varnhold.launcher-" + std::to_string(::geteuid());
    const std::string archive = make_zip({{.name = "a.bin", .data = filler(60'000, 'a'), .method = 0}});
    Reply reply = Reply::json(200, archive);
    reply.piece_size = archive.size() / 2 + 1;
    std::string seen;
    reply.before_piece = [&] {
        const auto deadline = std::chrono::steady_clock::now() + vh::test::kMustHappen;
        while (!fs::exists(own_folder + "/varnhold_update.zip") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        struct stat st {};
        // "missing" is 7 characters plus the terminator, and "%04o" of a value masked to 07777 is
        // at most four digits, so 8 bytes is enough.
        char mode[8] = "missing";
        if (::lstat(own_folder.c_str(), &st) == 0) std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
        seen = mode;
        // The expected result is "0700 with the archive": a private folder holding the archive,
        // and nothing at the shared path.
        if (fs::exists(own_folder + "/varnhold_update.zip")) seen += " with the archive";
        if (fs::exists(fs::symlink_status(temp_archive()))) seen += " and one in the shared folder";
    };
    serve(reply);

    // Others may write to the folder, but the sticky bit keeps them from renaming what is not theirs.
    fs::permissions(tmp_dir(), fs::perms(01777));
    ASSERT_EQ(install(sha256_hex(archive)), (std::expected<void, std::string>{}));
    EXPECT_EQ(seen, "0700 with the archive");
    EXPECT_TRUE(read_file(target("a.bin")) == filler(60'000, 'a'));
    // The archive is removed from the user's folder after a successful install.
    EXPECT_FALSE(fs::exists(own_folder + "/varnhold_update.zip"));

    // Without it anyone could rename the user's folder away: no archive is made there at all.
    fs::remove_all(own_folder);
    fs::remove_all(install_dir_);
    serve(Reply::json(200, archive));
    fs::permissions(tmp_dir(), fs::perms(0777));
    // Without the sticky bit the install fails before creating anything in the shared folder or
    // the install folder.
    EXPECT_EQ(install(sha256_hex(archive)), std::unexpected(std::string("Permission denied (os error 13)")));
    EXPECT_TRUE(fs::is_empty(tmp_dir()));
    EXPECT_FALSE(fs::exists(install_dir_));
}

TEST_F(Installer, TheRecordedRunBitsAreMaskedByTheUmask) {
    struct Case {
        mode_t umask;
        std::optional<mode_t> existing;  // the mode of a file of that name already there
        std::uint32_t recorded;
        mode_t expected;
    };
    // A new file gets the recorded permission bits masked by the umask: 0755 under 077 gives 0700,
    // and 0644 gives 0600. An existing file keeps its own bits and gains only the run bits the
    // umask lets through: 0600 with 0775 under 027 gives 0600|0110, which is 0710.
    const Case cases[] = {
        {077, std::nullopt, 0100755, 0700},
        {077, 0600, 0100755, 0700},
        {077, std::nullopt, 0100644, 0600},
        {027, std::nullopt, 0100755, 0750},
        {027, 0600, 0100775, 0710},
    };
    for (const auto& c : cases) {
        char what[80];
        // The label names the case in each failure message.
        std::snprintf(what, sizeof what, "umask %03o, recorded %03o%s", static_cast<unsigned>(c.umask),
                      static_cast<unsigned>(c.recorded & 0777), c.existing ? " over an existing file" : "");
        fs::remove_all(install_dir_);
        if (c.existing) {
            write_file(target("Varnhold.exe"), "old build");
            ASSERT_EQ(::chmod(target("Varnhold.exe").c_str(), *c.existing), 0);
        }
        ::umask(c.umask);
        const auto installed = install_archive(make_zip({{.name = "Varnhold.exe", .data = "new build", .unix_mode = c.recorded}}));
        ::umask(022);
        ASSERT_EQ(installed, (std::expected<void, std::string>{})) << what;
        EXPECT_EQ(read_file(target("Varnhold.exe")), "new build") << what;
        struct stat st {};
        ASSERT_EQ(::stat(target("Varnhold.exe").c_str(), &st), 0) << what;
        EXPECT_EQ(st.st_mode & 07777, c.expected) << what;
    }
}

}  // namespace
