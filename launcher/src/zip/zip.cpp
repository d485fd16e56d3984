// The ZIP container is parsed here; zlib does only raw inflate and CRC-32.

#include "zip/zip.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/platform.hpp"

namespace vh::zip {

namespace {

// Record signatures, compared against a little-endian u32 read of each record's first four bytes.
constexpr std::uint32_t kSigLocal = 0x04034b50;
constexpr std::uint32_t kSigCentral = 0x02014b50;
constexpr std::uint32_t kSigEnd = 0x06054b50;
constexpr std::uint32_t kSigEnd64 = 0x06064b50;
constexpr std::uint32_t kSigLocator64 = 0x07064b50;

// Fixed lengths of each record before its variable-length name, extra field or comment.
// kMaxComment is the longest comment a 16-bit length field can declare.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kMaxComment = 0xffff;
// Compressed input is read in blocks this large: few reads, and small enough to stay in cache
// while inflate consumes it. Below glibc's usual 128 KiB mapping threshold, so the block of
// each entry comes from the heap instead of a fresh mapping.
constexpr std::size_t kInputBlock = 64 * 1024;

// Upper byte of the central record's "made by" field. Only this value makes the upper 16 bits of
// the external attributes be read as a Unix mode.
constexpr std::uint8_t kMadeByUnix = 3;

// Every archive failure is reported as one of these prefixed texts, or with the OS text wrapped by
// io_error.
std::string invalid(std::string_view detail) { return "invalid Zip archive: " + std::string(detail); }
std::string unsupported(std::string_view detail) { return "unsupported Zip archive: " + std::string(detail); }
std::string io_error(const std::string& os_text) { return "i/o error: " + os_text; }

// Little-endian reads from unaligned memory; the caller must make sure the bytes exist. The cast
// to unsigned char stops high bytes from sign-extending: bytes 0x50 0x4b give 0x4b50.
std::uint16_t u16(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
std::uint32_t u32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}
// The low 32-bit half comes first, so bytes 01 00 00 00 02 00 00 00 give 0x0000000200000001.
std::uint64_t u64(const char* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

// True when [offset, offset + length) lies inside a file of `size` bytes, without overflow.
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    // The offset is checked first so the subtraction cannot wrap: offset 10, length UINT64_MAX,
    // size 100 gives false instead of a wrapped sum passing.
    return offset <= size && length <= size - offset;
}

// Emits one to four bytes by code point range. For example, 0xE9 becomes 0xC0|(0xE9>>6)=0xC3, then
// 0x80|(0xE9&0x3f)=0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

// Indexed by byte minus 0x80. Every value is at least 0x80 and below 0x10000, so each high byte
// becomes two or three UTF-8 bytes.
constexpr std::array<std::uint16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Replaces the 0xFFFFFFFF / 0xFFFF markers of a central record with the ZIP64 extra field's values.
std::expected<void, std::string> apply_zip64_extra(std::string_view extra, Entry& e, bool need_usize,
                                                   bool need_csize, bool need_offset) {
    // The extra field is a run of blocks, each a 16-bit id, a 16-bit length and a body. One to
    // three trailing bytes too short for a block header are ignored.
    while (extra.size() >= 4) {
        const std::uint16_t id = u16(extra.data());
        const std::uint16_t length = u16(extra.data() + 2);
        // extra.size() is at least 4 here, so the subtraction cannot wrap.
        if (length > extra.size() - 4) return std::unexpected(invalid("extra field overruns its record"));
        std::string_view body = extra.substr(4, length);
        extra.remove_prefix(4 + std::size_t{length});
        // Only block id 1 is consulted, and the first one found ends the walk.
        if (id != 0x0001) continue;
        // Consumes the next 8 bytes of the body, or fails if fewer remain.
        auto take = [&](std::uint64_t& field) -> bool {
            if (body.size() < 8) return false;
            field = u64(body.data());
            body.remove_prefix(8);
            return true;
        };
        // The block holds only the marked fields, in the order uncompressed, compressed, offset.
        // The short-circuit keeps that order, so if only the offset is marked, the first 8 bytes
        // are taken as the offset.
        if ((need_usize && !take(e.uncompressed_size)) || (need_csize && !take(e.compressed_size)) ||
            (need_offset && !take(e.local_header_offset)))
            return std::unexpected(invalid("ZIP64 extra field is too short"));
        return {};
    }
    // Without a ZIP64 block, any marked field keeps its 0xFFFFFFFF value.
    return {};
}

}  // namespace

// ---- sources ---------------------------------------------------------------------------------

#ifdef _WIN32

std::expected<std::unique_ptr<FileSource>, std::string> FileSource::open(const std::string& path) {
    // The share flags let other processes read, write, rename or delete the file while it stays
    // open here.
    HANDLE h = ::CreateFileW(platform::to_wide(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(platform::last_os_error_text());
    // adopt takes over the handle, including closing it if the size query fails.
    return adopt(reinterpret_cast<NativeFile>(h));
}

// Takes ownership of the handle. On failure it is already closed, so the caller must not use or
// close it again.
std::expected<std::unique_ptr<FileSource>, std::string> FileSource::adopt(NativeFile file) {
    HANDLE h = reinterpret_cast<HANDLE>(file);
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(h, &size)) {
        std::string text = platform::last_os_error_text();
        ::CloseHandle(h);
        return std::unexpected(std::move(text));
    }
    // The size is taken once; if the file later shrinks, read_at reports it as a short read.
    return std::unique_ptr<FileSource>(new FileSource(file, static_cast<std::uint64_t>(size.QuadPart)));
}

FileSource::~FileSource() { ::CloseHandle(reinterpret_cast<HANDLE>(file_)); }

// Each ReadFile moves at most 1 GiB because its count is a DWORD. The 64-bit position is split
// into the OVERLAPPED offset halves, so every chunk reads at an explicit position rather than a
// shared file pointer.
std::expected<void, std::string> FileSource::read_at(std::uint64_t offset, std::span<char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - done, 1u << 30));
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>((offset + done) & 0xffffffffu);
        at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
        DWORD got = 0;
        if (!::ReadFile(reinterpret_cast<HANDLE>(file_), out.data() + done, want, &got, &at)) {
            // End-of-file gets the same text as a zero-byte read, so both platforms report a short
            // read identically.
            if (::GetLastError() == ERROR_HANDLE_EOF) return std::unexpected(std::string("failed to fill whole buffer"));
            return std::unexpected(platform::last_os_error_text());
        }
        if (got == 0) return std::unexpected(std::string("failed to fill whole buffer"));
        done += got;
    }
    return {};
}

#else

std::expected<std::unique_ptr<FileSource>, std::string> FileSource::open(const std::string& path) {
    // O_CLOEXEC keeps the descriptor from passing to programs started through exec.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(platform::last_os_error_text());
    return adopt(fd);
}

// Takes ownership of the descriptor and closes it on failure. Anything but a regular file is
// refused, with EISDIR text for a directory and EINVAL text otherwise.
std::expected<std::unique_ptr<FileSource>, std::string> FileSource::adopt(NativeFile file) {
    const int fd = static_cast<int>(file);
    struct stat st {};
    const bool stat_ok = ::fstat(fd, &st) == 0;
    if (!stat_ok || !S_ISREG(st.st_mode)) {
        std::string text = !stat_ok ? platform::last_os_error_text()
                                    : platform::os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        ::close(fd);
        return std::unexpected(std::move(text));
    }
    // Entries are read front to back: let the kernel read ahead generously.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // The size is fixed here; if the file later shrinks, read_at reports it as a short read.
    return std::unique_ptr<FileSource>(new FileSource(file, static_cast<std::uint64_t>(st.st_size)));
}

FileSource::~FileSource() { ::close(static_cast<int>(file_)); }

// pread can return fewer bytes than asked, so the loop continues from where it stopped. A call
// interrupted by a signal (EINTR) is simply retried.
std::expected<void, std::string> FileSource::read_at(std::uint64_t offset, std::span<char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = ::pread(static_cast<int>(file_), out.data() + done, out.size() - done,
                                    static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(platform::last_os_error_text());
        // The file shrank under us after its length was taken.
        if (got == 0) return std::unexpected(std::string("failed to fill whole buffer"));
        done += static_cast<std::size_t>(got);
    }
    return {};
}

#endif

std::expected<void, std::string> MemorySource::read_at(std::uint64_t offset, std::span<char> out) {
    // Out-of-range requests get the same short-read text as the file sources.
    if (!fits(offset, out.size(), bytes_.size())) return std::unexpected(std::string("failed to fill whole buffer"));
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return {};
}

// ---- names -----------------------------------------------------------------------------------

std::string decode_cp437(std::string_view bytes) {
    std::string out;
    // Every byte yields at least one output byte, so the input size is a lower bound on the output
    // size.
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // Bytes below 0x80 pass through unchanged; byte 0x82, for example, looks up index 2 of the
        // table.
        append_utf8(out, b < 0x80 ? b : kCp437High[b - 0x80]);
    }
    return out;
}

// Valid sequences are copied as they are. Only the ill-formed bytes are replaced, so surrounding
// text is kept.
std::string decode_utf8_lossy(std::string_view bytes) {
    // Each maximal ill-formed subpart becomes one U+FFFD, as the Unicode standard recommends.
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // lo and hi bound only the first continuation byte. The narrowed ranges reject overlong
        // forms, surrogates and code points above U+10FFFF; for example, E0 80 80 fails because 80
        // is below A0.
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xbf;
        if (b >= 0xc2 && b <= 0xdf) {
            need = 1;
        } else if (b >= 0xe0 && b <= 0xef) {
            need = 2;
            if (b == 0xe0) lo = 0xa0;
            if (b == 0xed) hi = 0x9f;
        } else if (b >= 0xf0 && b <= 0xf4) {
            need = 3;
            if (b == 0xf0) lo = 0x90;
            if (b == 0xf4) hi = 0x8f;
        }
        // Bytes 80 to C1 and F5 to FF cannot start any sequence, so each becomes one U+FFFD.
        if (need == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (std::size_t k = 0; k < need; ++k, ++j) {
            const unsigned char lower = k == 0 ? lo : 0x80;
            const unsigned char upper = k == 0 ? hi : 0xbf;
            // The scan stops at the first byte out of range or at the end of input, leaving j on
            // that byte.
            if (j >= n || s[j] < lower || s[j] > upper) {
                ok = false;
                break;
            }
        }
        if (ok) {
            out.append(bytes.substr(i, j - i));
        } else {
            out += "\xEF\xBF\xBD";
        }
        // After a failure, j points at the offending byte, which is not consumed and starts the
        // next scan. For example, E2 82 41 gives one U+FFFD and then 'A'.
        i = j;
    }
    return out;
}

namespace {

// Only A to Z are folded; other bytes must match exactly, and strings of different length are
// unequal.
bool ascii_iequal(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::string_view drop_trailing(std::string_view text, std::string_view chars) {
    const std::size_t end = text.find_last_not_of(chars);
    // A text made only of the given characters trims to empty.
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

}  // namespace

bool windows_reserved_name(std::string_view component) {
    if (component.find(':') != std::string_view::npos) return true;
    // Windows finds the device through any extension and the blanks before it.
    const std::string_view base = drop_trailing(component.substr(0, component.find('.')), " ");
    // A three-letter base can only match CON, PRN, AUX or NUL; anything else is allowed.
    if (base.size() == 3) {
        for (const std::string_view device : {"CON", "PRN", "AUX", "NUL"})
            if (ascii_iequal(base, device)) return true;
        return false;
    }
    const std::string_view port = base.substr(0, 3);
    // "COM" or "LPT" must be followed by exactly one digit or one superscript digit. "COM" alone
    // and "COM10" are allowed.
    if (!ascii_iequal(port, "COM") && !ascii_iequal(port, "LPT")) return false;
    const std::string_view number = base.substr(3);
    // An ASCII 0 counts too, so "com0" is rejected.
    if (number.size() == 1) return number[0] >= '0' && number[0] <= '9';
    // Windows counts the superscript digits one to three (UTF-8 C2 B9, C2 B2, C2 B3) as digits here.
    return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

// Returns nullopt for NUL bytes, a leading slash or backslash, and a drive prefix. "." and ".."
// are resolved without touching the disk: "a/./b//c" gives {a, b, c}, while "a/../../b" climbs
// above the root and is refused.
std::optional<std::vector<std::string>> enclosed_components(std::string_view name, NameRules rules) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return std::nullopt;
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return std::nullopt;
    const bool windows = rules == NameRules::windows;
    std::vector<std::string> parts;
    std::size_t at = 0;
    // Using <= lets the text after the last separator be handled, and at moves to size + 1 to
    // stop. An empty name yields an empty vector.
    while (at <= name.size()) {
        // With no further separator, find_first_of returns npos, which min turns into the end of
        // the name.
        const std::size_t end = std::min(name.find_first_of("/\\", at), name.size());
        std::string_view part = name.substr(at, end - at);
        at = end + 1;
        // Empty parts from doubled separators are skipped, as are ".".
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // ".." is checked before trimming, so "..." is not a parent step. Under windows rules
            // it trims to empty and is refused; otherwise it is kept as a name.
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
            continue;
        }
        if (windows) {
            if (windows_reserved_name(part)) return std::nullopt;
            // Names are taken as Windows keeps them, so a later look-up of the file finds it. One
            // left empty names no file of its own (Windows would take the folder, or refuse it).
            part = drop_trailing(part, ". ");
            if (part.empty()) return std::nullopt;
        }
        parts.emplace_back(part);
    }
    return parts;
}

// ---- the archive -----------------------------------------------------------------------------

std::expected<Archive, std::string> Archive::open(std::unique_ptr<Source> source) {
    const std::uint64_t size = source->size();
    // A file shorter than one end record cannot hold one.
    if (size < kEndSize) return std::unexpected(invalid("no end of central directory record"));

    // The end record sits within the last 64 KiB + 22 bytes (its comment is at most 64 KiB long).
    const std::uint64_t tail_len = std::min<std::uint64_t>(size, kMaxComment + kEndSize);
    const std::uint64_t tail_start = size - tail_len;
    std::string tail(static_cast<std::size_t>(tail_len), '\0');
    // The whole tail is read in one call; a short read surfaces as an i/o error.
    if (auto r = source->read_at(tail_start, tail); !r) return std::unexpected(io_error(r.error()));

    std::optional<std::size_t> found;
    // The scan goes backwards from the last position where a 22-byte record fits, so the match
    // nearest the file's end is taken. A 22-byte tail tries only position 0.
    for (std::size_t p = tail.size() - kEndSize + 1; p-- > 0;) {
        if (u32(tail.data() + p) != kSigEnd) continue;
        // A comment that runs past the end of the file marks a false match inside other data.
        if (p + kEndSize + u16(tail.data() + p + 20) > tail.size()) continue;
        found = p;
        break;
    }
    if (!found) return std::unexpected(invalid("no end of central directory record"));
    const char* end = tail.data() + *found;
    // The record's position in the whole file, used to bound everything before it.
    const std::uint64_t end_offset = tail_start + *found;

    // Values from the classic record; a ZIP64 record below replaces them all.
    std::uint64_t disk = u16(end + 4);
    std::uint64_t cd_disk = u16(end + 6);
    std::uint64_t entries_here = u16(end + 8);
    std::uint64_t entries_total = u16(end + 10);
    std::uint64_t cd_size = u32(end + 12);
    std::uint64_t cd_offset = u32(end + 16);
    std::uint64_t cd_limit = end_offset;  // the directory must end before its end record

    // The ZIP64 locator, if present, occupies the 20 bytes just before the end record.
    if (end_offset >= kLocatorSize) {
        std::array<char, kLocatorSize> locator{};
        if (auto r = source->read_at(end_offset - kLocatorSize, locator); !r)
            return std::unexpected(io_error(r.error()));
        if (u32(locator.data()) == kSigLocator64) {
            const std::uint32_t record_disk = u32(locator.data() + 4);
            const std::uint64_t record_offset = u64(locator.data() + 8);
            const std::uint32_t disks = u32(locator.data() + 16);
            // Both a nonzero disk of the ZIP64 record and a disk count above one are refused.
            if (record_disk != 0 || disks > 1) return std::unexpected(unsupported("multi-disk archives are not supported"));
            const std::uint64_t locator_offset = end_offset - kLocatorSize;
            // The ZIP64 record must lie wholly before its locator.
            if (!fits(record_offset, kEnd64Size, locator_offset))
                return std::unexpected(invalid("ZIP64 end of central directory record out of bounds"));
            std::array<char, kEnd64Size> record{};
            if (auto r = source->read_at(record_offset, record); !r) return std::unexpected(io_error(r.error()));
            if (u32(record.data()) != kSigEnd64)
                return std::unexpected(invalid("invalid ZIP64 end of central directory record"));
            disk = u32(record.data() + 16);
            cd_disk = u32(record.data() + 20);
            entries_here = u64(record.data() + 24);
            entries_total = u64(record.data() + 32);
            cd_size = u64(record.data() + 40);
            cd_offset = u64(record.data() + 48);
            // The directory must then end before the ZIP64 record instead.
            cd_limit = record_offset;
        }
    }

    // An entry count on this disk that differs from the total is also taken as a multi-disk
    // archive.
    if (disk != 0 || cd_disk != 0 || entries_here != entries_total)
        return std::unexpected(unsupported("multi-disk archives are not supported"));
    if (!fits(cd_offset, cd_size, cd_limit)) return std::unexpected(invalid("central directory out of bounds"));
    // Each central record is at least 46 bytes, so a size of 460 allows at most 10 entries. This
    // caps the reserve below against an inflated count.
    if (entries_total > cd_size / kCentralSize)
        return std::unexpected(invalid("entry count does not fit the central directory"));

    // The whole directory is held in memory and parsed from this copy.
    std::string cd(static_cast<std::size_t>(cd_size), '\0');
    if (auto r = source->read_at(cd_offset, cd); !r) return std::unexpected(io_error(r.error()));

    std::vector<Entry> entries;
    entries.reserve(static_cast<std::size_t>(entries_total));
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < entries_total; ++i) {
        // at never passes cd.size(), because of the overrun check below, so the subtraction cannot
        // wrap.
        if (cd.size() - at < kCentralSize || u32(cd.data() + at) != kSigCentral)
            return std::unexpected(invalid("invalid central directory header"));
        const char* h = cd.data() + at;
        const std::size_t name_len = u16(h + 28);
        const std::size_t extra_len = u16(h + 30);
        const std::size_t comment_len = u16(h + 32);
        // The three lengths are 16-bit, so their sum cannot overflow.
        if (cd.size() - at - kCentralSize < name_len + extra_len + comment_len)
            return std::unexpected(invalid("central directory record overruns the directory"));

        Entry e;
        const std::uint16_t made_by = u16(h + 4);
        e.flags = u16(h + 8);
        e.method = u16(h + 10);
        e.crc32 = u32(h + 16);
        e.compressed_size = u32(h + 20);
        e.uncompressed_size = u32(h + 24);
        e.local_header_offset = u32(h + 42);
        // The mode sits in the upper 16 bits of the external attributes.
        if ((made_by >> 8) == kMadeByUnix) e.unix_mode = u32(h + 38) >> 16;

        const std::string_view raw_name(h + kCentralSize, name_len);
        // The UTF-8 flag picks the decoding; both paths always yield UTF-8 text.
        e.name = (e.flags & kFlagUtf8) ? decode_utf8_lossy(raw_name) : decode_cp437(raw_name);

        // A 32-bit field equal to this marker means its real value is in the ZIP64 extra block.
        constexpr std::uint32_t kMarker = 0xffffffff;
        const std::string_view extra(h + kCentralSize + name_len, extra_len);
        if (auto r = apply_zip64_extra(extra, e, e.uncompressed_size == kMarker, e.compressed_size == kMarker,
                                       e.local_header_offset == kMarker);
            !r)
            return std::unexpected(r.error());

        entries.push_back(std::move(e));
        // The comment is skipped; only its length is used, to reach the next record.
        at += kCentralSize + name_len + extra_len + comment_len;
    }
    return Archive(std::move(source), std::move(entries));
}

// Lives behind a unique_ptr, so moving an EntryReader leaves the z_stream at one address. Copying
// is deleted because the destructor's inflateEnd must run once.
struct EntryReader::State {
    Source* source = nullptr;
    std::uint16_t method = kMethodStored;
    std::uint32_t expected_crc = 0;
    std::uint64_t expected_size = 0;
    std::uint64_t next_offset = 0;  // where the next compressed bytes are read
    std::uint64_t input_left = 0;   // compressed bytes still to read, bounded by the file
    bool input_short = false;       // the file ends before the declared compressed size
    std::uint64_t produced = 0;
    // Running CRC-32 of the bytes handed to the caller.
    uLong crc = 0;
    bool stream_ended = false;
    bool check_detached = false;  // the caller runs the CRC-32 check (EntryCheck)
    bool done = false;
    // Set only after inflateInit2 succeeds, so the destructor ends only an initialised stream.
    bool inflating = false;
    z_stream stream{};
    std::unique_ptr<char[]> input;  // kInputBlock bytes, deflate entries only; left uninitialised

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (inflating) inflateEnd(&stream);
    }

    // Setting done makes every later read return 0.
    std::unexpected<std::string> bad_checksum() {
        done = true;
        return std::unexpected(std::string("Invalid checksum"));
    }

    // Runs once the data is exhausted. The byte count must match the declared size, and the CRC is
    // compared unless EntryCheck owns it. Returning 0 signals the end to the caller.
    std::expected<std::size_t, std::string> finish() {
        if (produced != expected_size || (!check_detached && crc != expected_crc)) return bad_checksum();
        // A stored entry cut off by the end of the file fails even if the byte count matches.
        if (method == kMethodStored && input_short) return bad_checksum();
        done = true;
        return 0;
    }

    // Fills out until it is full, the stream ends or the input runs out, refilling the block from
    // the file each time inflate drains it. Returns the bytes written in this call.
    std::expected<std::size_t, std::string> inflate_into(std::span<char> out) {
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        while (stream.avail_out > 0) {
            if (stream.avail_in == 0 && input_left > 0) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(input_left, kInputBlock));
                if (auto r = source->read_at(next_offset, std::span<char>(input.get(), n)); !r) {
                    done = true;
                    return std::unexpected(r.error());
                }
                next_offset += n;
                input_left -= n;
                stream.next_in = reinterpret_cast<Bytef*>(input.get());
                stream.avail_in = static_cast<uInt>(n);
            }
            const int rc = inflate(&stream, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                stream_ended = true;
                break;
            }
            // If nothing was written in this call, the entry is truncated. Otherwise the partial
            // output is returned, and the next call comes back here with nothing written and
            // fails.
            if (rc == Z_BUF_ERROR && stream.avail_in == 0 && input_left == 0) {
                // The compressed data has run out before the stream's end.
                if (stream.avail_out == out.size()) return bad_checksum();
                break;
            }
            if (rc == Z_MEM_ERROR) {
                done = true;
                return std::unexpected(std::string("out of memory"));
            }
            // Any other code, including Z_DATA_ERROR, counts as corrupt data.
            if (rc != Z_OK) {
                done = true;
                return std::unexpected(std::string("corrupt deflate stream"));
            }
        }
        return out.size() - stream.avail_out;
    }
};

EntryReader::EntryReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

// Returns the bytes written, 0 once the entry is complete, or an error. After the entry is done,
// every call returns 0.
std::expected<std::size_t, std::string> EntryReader::read(std::span<char> out) {
    State& s = *state_;
    if (s.done) return 0;
    // One byte more than the declared size is enough to catch an archive that lies about it,
    // without ever writing a byte beyond what it declared.
    const std::uint64_t room = s.expected_size - s.produced;
    const auto cap = static_cast<std::size_t>(
        std::min<std::uint64_t>({out.size(), room + 1, std::uint64_t{UINT_MAX}}));
    std::size_t got = 0;
    if (s.method == kMethodStored) {
        // A stored entry is complete once all its compressed bytes have been copied.
        if (s.input_left == 0) return s.finish();
        got = static_cast<std::size_t>(std::min<std::uint64_t>(s.input_left, cap));
        if (auto r = s.source->read_at(s.next_offset, out.first(got)); !r) {
            s.done = true;
            return std::unexpected(r.error());
        }
        s.next_offset += got;
        s.input_left -= got;
    } else {
        if (s.stream_ended) return s.finish();
        auto n = s.inflate_into(out.first(cap));
        if (!n) return n;
        got = *n;
        // Zero bytes here means the stream ended during this call.
        if (got == 0) return s.finish();
    }
    // For example, with expected 10 and produced 10, room is 0 and cap is 1. One more byte from
    // the data makes got exceed room, and the entry fails.
    if (got > room) return s.bad_checksum();
    s.produced += got;
    // The CRC is updated only with bytes actually delivered, in order.
    if (!s.check_detached) s.crc = crc32_z(s.crc, reinterpret_cast<const Bytef*>(out.data()), got);
    return got;
}

// Afterwards the reader checks only the byte count. The caller must pass every byte it reads to
// EntryCheck::add and then call finish.
EntryCheck EntryReader::detach_check() {
    state_->check_detached = true;
    return EntryCheck(state_->expected_crc);
}

// crc32_z with a null buffer returns zlib's initial CRC value.
EntryCheck::EntryCheck(std::uint32_t expected) : expected_(expected), crc_(crc32_z(0, nullptr, 0)) {}

void EntryCheck::add(std::span<const char> data) {
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(data.data()), data.size());
}

std::expected<void, std::string> EntryCheck::finish() const {
    if (crc_ != expected_) return std::unexpected(std::string("Invalid checksum"));
    return {};
}

std::expected<EntryReader, std::string> Archive::open_entry(std::size_t index) const {
    // at() throws std::out_of_range for an index past the entry list.
    const Entry& e = entries_.at(index);
    if (e.flags & kFlagEncrypted) return std::unexpected(unsupported("Password required to decrypt file"));
    if (e.method != kMethodStored && e.method != kMethodDeflate)
        return std::unexpected(unsupported("Compression method not supported"));

    const std::uint64_t size = source_->size();
    // The 30 fixed bytes must lie inside the file before they are read.
    if (!fits(e.local_header_offset, kLocalSize, size)) return std::unexpected(invalid("Invalid local file header"));
    std::array<char, kLocalSize> local{};
    if (auto r = source_->read_at(e.local_header_offset, local); !r) return std::unexpected(io_error(r.error()));
    if (u32(local.data()) != kSigLocal) return std::unexpected(invalid("Invalid local file header"));
    // The data starts after the local record's own name and extra lengths (offsets 26 and 28),
    // which may differ from the central record's. For example, offset 1000 with name 8 and extra 4
    // gives 1042.
    const std::uint64_t data_offset =
        e.local_header_offset + kLocalSize + u16(local.data() + 26) + u16(local.data() + 28);

    auto state = std::make_unique<EntryReader::State>();
    state->source = source_.get();
    state->method = e.method;
    state->expected_crc = e.crc32;
    state->expected_size = e.uncompressed_size;
    state->next_offset = data_offset;
    // data_offset can lie past the end of the file; then no input is available and the entry fails
    // at its end.
    const std::uint64_t available = data_offset <= size ? size - data_offset : 0;
    state->input_left = std::min(e.compressed_size, available);
    state->input_short = e.compressed_size > available;
    state->crc = crc32_z(0, nullptr, 0);
    if (e.method == kMethodDeflate) {
        // Negative window bits select raw deflate with no zlib header. Any init failure is
        // reported as out of memory.
        if (inflateInit2(&state->stream, -MAX_WBITS) != Z_OK) return std::unexpected(std::string("out of memory"));
        state->inflating = true;
        // Only deflate entries get an input block; stored entries read straight into the caller's
        // buffer.
        state->input.reset(new char[kInputBlock]);
    }
    return EntryReader(std::move(state));
}

}  // namespace vh::zip
