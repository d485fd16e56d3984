#pragma once
// A tiny ZIP writer for tests: it writes well-formed archives by default and lets a test break
// exactly one thing (a CRC, a signature, a flag, a method, a size) to show how the reader reacts.

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vh::test {

struct ZipEntrySpec {
    std::string name;
    std::string data;
    std::uint16_t method = 8;  // 0 stored, 8 deflate; anything else is written stored but labelled so
    std::uint16_t flags = 0;
    std::optional<std::uint32_t> unix_mode{};         // written with "made by Unix" when set
    std::optional<std::uint32_t> crc{};               // a wrong CRC-32 on purpose
    std::optional<std::uint64_t> uncompressed_size{}; // a wrong declared size on purpose
    std::optional<std::string> compressed{};          // the stored bytes exactly as given
    bool zip64 = false;                              // sizes and offset through the ZIP64 extra field
    bool bad_local_signature = false;
};

struct ZipOptions {
    bool zip64_end = false;  // ZIP64 end record and locator in front of the classic end record
    std::string comment{};
    std::uint16_t disk = 0;  // the end record's disk number (non-zero: a split archive)
    std::string prefix{};     // bytes in front of the first entry
};

inline std::string deflate_raw(const std::string& data) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&z, data.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline std::uint32_t crc_of(const std::string& data) {
    return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

namespace zip_detail {
inline void put16(std::string& s, std::uint64_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>((v >> 8) & 0xff));
}
inline void put32(std::string& s, std::uint64_t v) {
    put16(s, v & 0xffff);
    put16(s, (v >> 16) & 0xffff);
}
inline void put64(std::string& s, std::uint64_t v) {
    put32(s, v & 0xffffffff);
    put32(s, v >> 32);
}
}  // namespace zip_detail

inline std::string make_zip(const std::vector<ZipEntrySpec>& entries, const ZipOptions& options = {}) {
    using namespace zip_detail;
    std::string out = options.prefix;
    std::string central;
    for (const auto& e : entries) {
        const std::string stored = e.compressed ? *e.compressed : (e.method == 8 ? deflate_raw(e.data) : e.data);
        const std::uint32_t crc = e.crc ? *e.crc : crc_of(e.data);
        const std::uint64_t usize = e.uncompressed_size ? *e.uncompressed_size : e.data.size();
        const std::uint64_t offset = out.size();

        out += e.bad_local_signature ? std::string("PK\x07\x08", 4) : std::string("PK\x03\x04", 4);
        put16(out, e.zip64 ? 45 : 20);
        put16(out, e.flags);
        put16(out, e.method);
        put32(out, 0);  // time and date
        put32(out, crc);
        put32(out, e.zip64 ? 0xffffffff : stored.size());
        put32(out, e.zip64 ? 0xffffffff : usize);
        put16(out, e.name.size());
        std::string local_extra;
        if (e.zip64) {
            put16(local_extra, 1);
            put16(local_extra, 16);
            put64(local_extra, usize);
            put64(local_extra, stored.size());
        }
        put16(out, local_extra.size());
        out += e.name;
        out += local_extra;
        out += stored;

        central += std::string("PK\x01\x02", 4);
        put16(central, (e.unix_mode ? (3u << 8) : 0u) | 45u);
        put16(central, e.zip64 ? 45 : 20);
        put16(central, e.flags);
        put16(central, e.method);
        put32(central, 0);
        put32(central, crc);
        put32(central, e.zip64 ? 0xffffffff : stored.size());
        put32(central, e.zip64 ? 0xffffffff : usize);
        put16(central, e.name.size());
        std::string extra;
        if (e.zip64) {
            put16(extra, 1);
            put16(extra, 24);
            put64(extra, usize);
            put64(extra, stored.size());
            put64(extra, offset);
        }
        put16(central, extra.size());
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        put32(central, e.unix_mode ? (static_cast<std::uint64_t>(*e.unix_mode) << 16) : 0);
        put32(central, e.zip64 ? 0xffffffff : offset);
        central += e.name;
        central += extra;
    }
    const std::uint64_t cd_offset = out.size();
    out += central;
    if (options.zip64_end) {
        const std::uint64_t record_offset = out.size();
        out += std::string("PK\x06\x06", 4);
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, options.disk);
        put32(out, 0);
        put64(out, entries.size());
        put64(out, entries.size());
        put64(out, central.size());
        put64(out, cd_offset);
        out += std::string("PK\x06\x07", 4);
        put32(out, 0);
        put64(out, record_offset);
        put32(out, 1);
    }
    out += std::string("PK\x05\x06", 4);
    put16(out, options.zip64_end ? 0xffff : options.disk);
    put16(out, 0);
    put16(out, options.zip64_end ? 0xffff : entries.size());
    put16(out, options.zip64_end ? 0xffff : entries.size());
    put32(out, options.zip64_end ? 0xffffffff : central.size());
    put32(out, options.zip64_end ? 0xffffffff : cd_offset);
    put16(out, options.comment.size());
    out += options.comment;
    return out;
}

}  // namespace vh::test
