#pragma once
// A small, strict ZIP reader: opened by its central directory (ZIP64 included, single disk only),
// stored and deflate entries streamed through fixed buffers, CRC-32 checked at each entry's end.
// Every size the archive declares is bounded by the real length of the file before it is used.
// Knows nothing of the launcher.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vh::zip {

// Random access to the archive's bytes.
class Source {
public:
    virtual ~Source() = default;
    virtual std::uint64_t size() const = 0;
    // Fills `out` from `offset`; callers keep the range within size(). Error: the OS text.
    virtual std::expected<void, std::string> read_at(std::uint64_t offset, std::span<char> out) = 0;
};

class FileSource final : public Source {
public:
    // Error: os_error_text of the failed open.
    static std::expected<std::unique_ptr<FileSource>, std::string> open(const std::string& path);
    // A file descriptor, or a HANDLE on Windows.
    using NativeFile = std::intptr_t;
    // Takes over an open, readable regular file. Error: os_error_text.
    static std::expected<std::unique_ptr<FileSource>, std::string> adopt(NativeFile file);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    std::uint64_t size() const override { return size_; }
    std::expected<void, std::string> read_at(std::uint64_t offset, std::span<char> out) override;

private:
    FileSource(NativeFile file, std::uint64_t size) : file_(file), size_(size) {}
    NativeFile file_;
    std::uint64_t size_;
};

class MemorySource final : public Source {
public:
    explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::expected<void, std::string> read_at(std::uint64_t offset, std::span<char> out) override;

private:
    std::string bytes_;
};

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;
inline constexpr std::uint16_t kFlagEncrypted = 1u << 0;
inline constexpr std::uint16_t kFlagUtf8 = 1u << 11;

// One central-directory record, ZIP64 values already applied.
struct Entry {
    std::string name;  // UTF-8: as stored when flag bit 11 is set (bad sequences as U+FFFD), else from code page 437
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;
    // st_mode bits from the external attributes, when the archive was made on Unix.
    std::optional<std::uint32_t> unix_mode;

    // A directory entry's name ends with a slash or a backslash.
    bool is_dir() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }
};

// The CRC-32 check of one entry's data, taken off its reader (EntryReader::detach_check) so that
// it can run on another thread. Every byte the reader returns goes through add(), in order.
class EntryCheck {
public:
    explicit EntryCheck(std::uint32_t expected);
    void add(std::span<const char> data);
    // Error: "Invalid checksum" when the data's CRC-32 differs from the directory's.
    std::expected<void, std::string> finish() const;

private:
    std::uint32_t expected_;
    unsigned long crc_;
};

// Streams one entry's data. The archive it came from must outlive it.
class EntryReader {
public:
    EntryReader(EntryReader&&) noexcept;
    EntryReader& operator=(EntryReader&&) noexcept;
    ~EntryReader();

    // Fills the front of `out` (which must not be empty) with the next data and returns its length;
    // 0 means the data has ended and its length and CRC-32 matched the directory. Deflate data
    // fills `out` whole unless the entry ends, so a large `out` (a few hundred KiB) means few calls.
    // Error: "Invalid checksum" (wrong CRC-32 or length, or data that ends early),
    // "corrupt deflate stream", or the OS text of a failed read.
    std::expected<std::size_t, std::string> read(std::span<char> out);

    // Hands the CRC-32 check to the caller: read() goes on checking the length and the end of
    // the data, and the returned check must see every byte read() gives from then on. Call it
    // before the first read().
    EntryCheck detach_check();

private:
    friend class Archive;
    struct State;
    explicit EntryReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Errors of open() and open_entry() are the reader's error texts: "i/o error: " + OS text,
// "invalid Zip archive: " + detail or "unsupported Zip archive: " + detail.
class Archive {
public:
    static std::expected<Archive, std::string> open(std::unique_ptr<Source> source);

    std::size_t size() const { return entries_.size(); }
    const Entry& entry(std::size_t index) const { return entries_.at(index); }

    // Checks the entry can be read (not encrypted, stored or deflate, a valid local header).
    std::expected<EntryReader, std::string> open_entry(std::size_t index) const;

private:
    Archive(std::unique_ptr<Source> source, std::vector<Entry> entries)
        : source_(std::move(source)), entries_(std::move(entries)) {}
    std::unique_ptr<Source> source_;
    std::vector<Entry> entries_;
};

// Name decodings used for entry names.
std::string decode_cp437(std::string_view bytes);
std::string decode_utf8_lossy(std::string_view bytes);

// Which system the unpacked names must be safe on. Windows reads more into a name than other
// systems do: a device name reaches the device, a colon names a stream of another file.
enum class NameRules { posix, windows };
#ifdef _WIN32
inline constexpr NameRules kNativeNameRules = NameRules::windows;
#else
inline constexpr NameRules kNativeNameRules = NameRules::posix;
#endif

// The components of an entry name below the folder it unpacks into, "." dropped and ".." applied;
// nothing when the name holds a NUL, starts at a root ("/" or "\") or a drive ("C:"), or climbs
// above the folder. Slashes and backslashes both separate; repeated separators count as one.
// Under the Windows rules also nothing when a component is a Windows device or stream name
// (windows_reserved_name), and every component loses the trailing dots and blanks that Windows
// drops from the names it creates; a component that this leaves empty (such as "..." or " .")
// makes the name unsafe too.
std::optional<std::vector<std::string>> enclosed_components(std::string_view name,
                                                            NameRules rules = kNativeNameRules);

// Whether Windows would take a name component for something other than a file of that name: a
// device (CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9, COM and LPT also with a superscript 1, 2
// or 3), in any letter case, also with an extension or trailing dots or blanks; or a name holding a
// colon (an alternate data stream, or a drive).
bool windows_reserved_name(std::string_view component);

}  // namespace vh::zip
