/*
 * A strict JSON reader and writer over the Value variant. The private Reader moves one byte cursor
 * through the input. It either builds a whole Value tree, or keeps only the named top-level
 * members and checks the rest against the grammar without building them. A failure stores one
 * message, with the byte offset where it happened, and stops the parse. parse then puts every
 * object into canonical form: members sorted by key, with the last repeat of a key kept.
 * WriteVisitor and write_double_to turn a Value back into compact text, and describe_unexpected
 * names a value's kind for mismatch messages.
 */
#include "json/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

namespace vh::json {

// Non-negative values are stored as uint64, as number() does for parsed text, so equal integers
// always share one alternative: Value(5) holds uint64 5, Value(-5) holds int64 -5.
Value::Value(std::int64_t i) {
    if (i >= 0) {
        data = static_cast<std::uint64_t>(i);
    } else {
        data = i;
    }
}

bool Value::is_number() const {
    return std::holds_alternative<std::uint64_t>(data) || std::holds_alternative<std::int64_t>(data) ||
           std::holds_alternative<double>(data);
}

// A linear scan that returns the first member with that key. Before generic_in_place an object can
// hold repeats, and later ones are then never found. Anything as_object does not return an object
// for yields nullptr.
const Value* Value::find(std::string_view key) const {
    const Object* object = as_object();
    if (object == nullptr) {
        return nullptr;
    }
    for (const Member& member : *object) {
        if (member.first == key) {
            return &member.second;
        }
    }
    return nullptr;
}

namespace {

// Counts open containers, with the outermost at depth 1. So 127 nested arrays parse and the 128th
// fails. The limit bounds the recursion of value, array and object.
constexpr int kMaxDepth = 127;

// JSON whitespace is exactly these four bytes, so form feed or vertical tab ends a token and
// causes an error.
constexpr bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Returns -1 for any non-hex byte; hex4 treats that as an invalid escape.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes cp in 1 to 4 bytes. For example, U+00E9 gives 0xC0|(0xE9>>6)=0xC3, then
// 0x80|(0xE9&0x3F)=0xA9. Callers pass at most U+10FFFF, because escape combines surrogate pairs
// before calling.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Length of the well-formed UTF-8 sequence starting at p (lead byte >= 0x80), or 0 when it is
// ill-formed: overlong forms, UTF-16 surrogates and code points above U+10FFFF are refused.
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
    const unsigned char lead = *p;
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // Leads 0x80 to 0xC1 (stray continuation bytes and overlong two-byte forms) and 0xF5 and above
    // fall to the final branch and are refused.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        // Narrowing the second byte does the hard checks. After E0 it must be at least A0 (no
        // overlong form), after ED at most 9F (no surrogates), after F0 at least 90, and after F4
        // at most 8F (nothing above U+10FFFF).
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of input is ill-formed.
    if (static_cast<std::size_t>(end - p) < len) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    // From the third byte on, only the plain 10xxxxxx continuation pattern is required.
    for (std::size_t i = 2; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
    }
    return len;
}

// Holds begin_ (for error offsets), the cursor p_, end_, and the last error message. Every grammar
// method expects p_ on the first byte of its token and leaves it just past the token, or at the
// failure point.
class Reader {
public:
    // Viewing the bytes as unsigned char keeps comparisons such as *p_ >= 0x80 free of sign
    // problems.
    explicit Reader(std::string_view bytes)
        : begin_(reinterpret_cast<const unsigned char*>(bytes.data())), p_(begin_), end_(begin_ + bytes.size()) {}

    // Reads one value and requires nothing but whitespace after it, so "1 2" fails with "trailing
    // characters at byte 2".
    std::expected<Value, std::string> document() {
        skip_ws();
        Value v;
        if (!value(v, 0)) return std::unexpected(error_);
        skip_ws();
        if (p_ != end_) return fail("trailing characters");
        return v;
    }

    // The top level must be an object. Members whose key decodes to an entry of keep are built in
    // document order, repeats included. Each is stored under the keep entry's text. All other
    // values are only checked by skip_value, so they cost no allocation.
    std::expected<Object, std::string> object_keeping(std::span<const std::string_view> keep) {
        skip_ws();
        if (p_ == end_ || *p_ != '{') return fail("expected an object");
        Object kept;
        const bool read = read_members([&] {
            // read_members has already confirmed that p_ is on the key's opening quote, so the raw
            // key span starts here.
            const unsigned char* key_begin = p_;
            if (!skip_string()) return false;
            const auto matched = match_key(key_begin, p_, keep);
            if (!colon()) return false;
            // The kept value is parsed at depth 1, so the enclosing object counts toward kMaxDepth
            // just as it does in document().
            if (!matched) return skip_value();
            // The entry is added before its value is read. If the read fails, the whole call
            // returns the error and the partial entry is discarded with kept.
            kept.emplace_back(std::string(*matched), Value{});
            return value(kept.back().second, 1);
        });
        if (!read) return std::unexpected(error_);
        skip_ws();
        if (p_ != end_) return fail("trailing characters");
        return kept;
    }

private:
    // The offset is taken from p_ at the moment of failure. Some callers step p_ back first so
    // that the offset points at the offending escape letter or number.
    std::unexpected<std::string> fail(std::string_view what) {
        error_ = std::string(what) + " at byte " + std::to_string(p_ - begin_);
        return std::unexpected(error_);
    }
    // The bool form lets grammar steps chain with && and stop at the first failure, while error_
    // keeps the message.
    bool error(std::string_view what) {
        (void)fail(what);
        return false;
    }

    void skip_ws() {
        while (p_ != end_ && is_ws(*p_)) ++p_;
    }

    // The whole word must be present: "tru" at the end fails here. "truex" passes, and the extra
    // letters fail at the next separator check.
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0) {
            return error("invalid literal");
        }
        p_ += word.size();
        return true;
    }

    // value skips no leading whitespace; callers do that, through colon or skip_ws. The first byte
    // picks the branch. Containers get depth + 1, which they check before reading anything.
    bool value(Value& out, int depth) {
        if (p_ == end_) return error("expected a value");
        switch (*p_) {
            case '{': return object(out, depth + 1);
            case '[': return array(out, depth + 1);
            case '"': {
                std::string s;
                if (!string(s)) return false;
                out.data = std::move(s);
                return true;
            }
            case 't':
                if (!literal("true")) return false;
                out.data = true;
                return true;
            case 'f':
                if (!literal("false")) return false;
                out.data = false;
                return true;
            case 'n':
                if (!literal("null")) return false;
                out.data = nullptr;
                return true;
            default:
                if (*p_ == '-' || is_digit(*p_)) return number(out);
                return error("expected a value");
        }
    }

    // Items are built locally and moved into out only on success. "[1,]" fails because the value
    // after the comma starts with ']' ("expected a value").
    bool array(Value& out, int depth) {
        if (depth > kMaxDepth) return error("nesting too deep");
        ++p_;
        Array items;
        skip_ws();
        // Whitespace is allowed inside an empty array: "[ ]" returns here.
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            out.data = std::move(items);
            return true;
        }
        for (;;) {
            skip_ws();
            items.emplace_back();
            if (!value(items.back(), depth)) return false;
            skip_ws();
            if (p_ == end_) return error("unterminated array");
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ == ']') {
                ++p_;
                break;
            }
            return error("expected ',' or ']'");
        }
        out.data = std::move(items);
        return true;
    }

    // Repeated keys are all kept here, in document order; only generic_in_place removes repeats.
    bool object(Value& out, int depth) {
        if (depth > kMaxDepth) return error("nesting too deep");
        Object members;
        const bool read = read_members([&] {
            // The member is added first and its key and value are decoded in place, which avoids a
            // later move.
            Member& member = members.emplace_back();
            return string(member.first) && colon() && value(member.second, depth);
        });
        if (!read) return false;
        out.data = std::move(members);
        return true;
    }

    // The members of an object, p_ on its '{'; `member` reads one from its key's opening quote to
    // the end of its value.
    template <typename ReadMember>
    bool read_members(ReadMember&& member) {
        // Shared by object and object_keeping so that both accept the same separators. "{,}" and a
        // trailing comma, as in {"a":1,}, both fail with "expected a key".
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            skip_ws();
            if (p_ == end_ || *p_ != '"') return error("expected a key");
            if (!member()) return false;
            skip_ws();
            if (p_ == end_) return error("unterminated object");
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ == '}') {
                ++p_;
                return true;
            }
            return error("expected ',' or '}'");
        }
    }

    // Skipping whitespace after the colon leaves p_ on the value's first byte, which value and
    // skip_value need.
    bool colon() {
        skip_ws();
        if (p_ == end_ || *p_ != ':') return error("expected ':'");
        ++p_;
        skip_ws();
        return true;
    }

    // The entry of `keep` that a key (its raw text, quotes included, already checked) decodes to.
    // A key holding an unpaired surrogate escape has no text form and so matches none.
    static std::optional<std::string_view> match_key(const unsigned char* begin, const unsigned char* end,
                                                     std::span<const std::string_view> keep) {
        // Both quotes are dropped from the raw span. A key without backslashes is compared byte
        // for byte, which is valid because scan_string has already checked its UTF-8.
        const std::string_view raw(reinterpret_cast<const char*>(begin + 1), static_cast<std::size_t>(end - begin - 2));
        std::string decoded;
        std::string_view key = raw;
        // Only keys with escapes are decoded. For example, with "name" as the longest keep entry,
        // a raw key over 24 characters decodes to at least 5 bytes and is rejected without
        // decoding.
        if (raw.find('\\') != std::string_view::npos) {
            std::size_t longest = 0;
            for (const auto k : keep) longest = std::max(longest, k.size());
            // An escape stands for at least one byte per six characters, so a longer key matches nothing.
            if (raw.size() > 6 * longest) return std::nullopt;
            // A second Reader over just the quoted span decodes it. Its string() refuses lone
            // surrogates that skip_string accepted, so such keys match nothing.
            Reader whole(std::string_view(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)));
            if (!whole.string(decoded)) return std::nullopt;
            key = decoded;
        }
        for (const auto k : keep) {
            if (k == key) return k;
        }
        return std::nullopt;
    }

    // Checks one value against the grammar and builds nothing. The open containers are kept one bit
    // each, so nesting of any depth costs no stack.
    bool skip_value() {
        // Each entry records an open container: true for an object, false for an array. The
        // innermost is at the back.
        std::vector<bool> open;  // true for an object
        for (;;) {
            skip_ws();
            if (p_ == end_) return error("expected a value");
            bool opened = false;
            switch (*p_) {
                case '{':
                case '[': {
                    const bool object = *p_ == '{';
                    ++p_;
                    skip_ws();
                    // An empty container completes at once and goes to the closing loop below,
                    // like a scalar.
                    if (p_ != end_ && *p_ == (object ? '}' : ']')) {
                        ++p_;
                        break;
                    }
                    open.push_back(object);
                    // For a non-empty object, the first key and colon are read now, so the next
                    // pass of the loop reads that member's value.
                    if (object && !skip_key_and_colon()) return false;
                    opened = true;
                    break;
                }
                case '"':
                    if (!skip_string()) return false;
                    break;
                case 't':
                    if (!literal("true")) return false;
                    break;
                case 'f':
                    if (!literal("false")) return false;
                    break;
                case 'n':
                    if (!literal("null")) return false;
                    break;
                default: {
                    // Only the grammar is checked here. No conversion happens, so a number that
                    // number() would reject as out of range is accepted when skipped.
                    NumberText text;
                    if (!(*p_ == '-' || is_digit(*p_))) return error("expected a value");
                    if (!scan_number(text)) return false;
                }
            }
            // After an opening bracket, a value must follow, so the closing loop is skipped.
            if (opened) continue;
            // A value ended: close what it completes, or go on after a comma.
            for (;;) {
                if (open.empty()) return true;
                const bool object = open.back();
                skip_ws();
                if (p_ == end_) return error(object ? "unterminated object" : "unterminated array");
                // After a comma inside an object, the next key and colon are read before looping
                // back for the value. "[1,]" then fails at ']' as "expected a value".
                if (*p_ == ',') {
                    ++p_;
                    if (object && !skip_key_and_colon()) return false;
                    break;
                }
                // A closing bracket pops its container and keeps closing. For example, in [[1]]
                // both brackets close here. A wrong closer, as in "[1}", fails.
                if (*p_ == (object ? '}' : ']')) {
                    ++p_;
                    open.pop_back();
                    continue;
                }
                return error(object ? "expected ',' or '}'" : "expected ',' or ']'");
            }
        }
    }

    // Used at the start of an object and after each comma inside one, so every object value in
    // skip_value is reached through a checked key.
    bool skip_key_and_colon() {
        skip_ws();
        if (p_ == end_ || *p_ != '"') return error("expected a key");
        return skip_string() && colon();
    }

    // A string checked against the grammar and built nowhere: an unpaired surrogate escape is
    // grammatical, so only its four hex digits are checked.
    bool skip_string() { return scan_string<false>(nullptr); }

    bool skip_escape() {
        // p_ is just past the backslash.
        if (p_ == end_) return error("unterminated string");
        const unsigned char e = *p_++;
        if (e == 'u') {
            std::uint32_t ignored = 0;
            return hex4(ignored);
        }
        // The e == 0 test is needed because strchr also finds the set's terminating NUL, which
        // would let a backslash followed by a NUL byte pass.
        if (e == 0 || std::strchr("\"\\/bfnrt", e) == nullptr) {
            // Stepping back makes the error offset point at the bad escape letter, not past it.
            --p_;
            return error("invalid escape");
        }
        return true;
    }

    // Reads four hex digits, most significant first: "00e9" gives 0xE9. p_ moves only on success,
    // so errors point at the first digit.
    bool hex4(std::uint32_t& out) {
        if (end_ - p_ < 4) return error("truncated escape");
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hex_value(p_[i]);
            if (h < 0) return error("invalid escape");
            v = (v << 4) | static_cast<std::uint32_t>(h);
        }
        p_ += 4;
        out = v;
        return true;
    }

    bool escape(std::string& out) {
        // p_ is just past the backslash.
        if (p_ == end_) return error("unterminated string");
        const unsigned char c = *p_++;
        switch (c) {
            case '"': out.push_back('"'); return true;
            case '\\': out.push_back('\\'); return true;
            case '/': out.push_back('/'); return true;
            case 'b': out.push_back('\b'); return true;
            case 'f': out.push_back('\f'); return true;
            case 'n': out.push_back('\n'); return true;
            case 'r': out.push_back('\r'); return true;
            case 't': out.push_back('\t'); return true;
            case 'u': break;
            default: --p_; return error("invalid escape");
        }
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        // A low surrogate with no high surrogate before it has no code point.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error("unpaired surrogate escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return error("unpaired surrogate escape");
            p_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return error("unpaired surrogate escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        return true;
    }

    bool string(std::string& out) { return scan_string<true>(&out); }

    // A string from its opening quote: raw control characters and ill-formed UTF-8 are refused;
    // with kBuild the decoded text is appended to out.
    template <bool kBuild>
    bool scan_string(std::string* out) {
        // Plain printable ASCII (0x7F included) is taken in runs and, when building, appended in
        // one call. Other bytes are dispatched below. With kBuild false, out is never touched, so
        // nullptr is accepted.
        ++p_;  // opening quote
        for (;;) {
            const unsigned char* run = p_;
            while (p_ != end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
            if constexpr (kBuild) out->append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
            if (p_ == end_) return error("unterminated string");
            const unsigned char c = *p_;
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c == '\\') {
                ++p_;
                if (!(kBuild ? escape(*out) : skip_escape())) return false;
            } else if (c < 0x20) {
                return error("control character in string");
            } else {
                // Bytes from 0x80 up must start a complete, well-formed sequence. The whole
                // sequence is copied unchanged.
                const std::size_t len = utf8_sequence_length(p_, end_);
                if (len == 0) return error("invalid UTF-8");
                if constexpr (kBuild) out->append(reinterpret_cast<const char*>(p_), len);
                p_ += len;
            }
        }
    }

    // Where the parts of a number lie; the exponent is capped, which cannot change the outcome.
    struct NumberText {
        // Pointers into the input. frac_end equals int_end when there is no fraction. start
        // includes any minus sign.
        const unsigned char* start = nullptr;
        const unsigned char* int_begin = nullptr;
        const unsigned char* int_end = nullptr;
        const unsigned char* frac_end = nullptr;
        // Digits stop accumulating once the value reaches 1e9, so this long long cannot overflow.
        // A number with so large an exponent overflows or underflows whatever digits follow.
        long long exponent = 0;
        bool negative = false;
        bool integral = true;
    };

    // Checks one number against the grammar and records where its parts lie. p_ ends just past the
    // number.
    bool scan_number(NumberText& n) {
        n.start = p_;
        n.negative = *p_ == '-';
        if (n.negative) ++p_;
        if (p_ == end_ || !is_digit(*p_)) return error("invalid number");
        n.int_begin = p_;
        // A leading zero stands alone: for "01" only the "0" is consumed. The '1' then fails at
        // the caller's next check, for example as "trailing characters".
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && is_digit(*p_)) ++p_;
        }
        n.int_end = p_;
        if (p_ != end_ && *p_ == '.') {
            n.integral = false;
            ++p_;
            if (p_ == end_ || !is_digit(*p_)) return error("invalid number");
            while (p_ != end_ && is_digit(*p_)) ++p_;
        }
        n.frac_end = p_;
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            n.integral = false;
            ++p_;
            bool exp_negative = false;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
                exp_negative = *p_ == '-';
                ++p_;
            }
            if (p_ == end_ || !is_digit(*p_)) return error("invalid number");
            while (p_ != end_ && is_digit(*p_)) {
                if (n.exponent < 1'000'000'000) n.exponent = n.exponent * 10 + (*p_ - '0');
                ++p_;
            }
            if (exp_negative) n.exponent = -n.exponent;
        }
        return true;
    }

    // Non-negative integer text becomes uint64 and negative integer text becomes int64. Text that
    // does not fit, "-0", and anything with a fraction or exponent become double.
    bool number(Value& out) {
        NumberText n;
        if (!scan_number(n)) return false;
        const unsigned char* start = n.start;
        const unsigned char* int_begin = n.int_begin;
        const unsigned char* int_end = n.int_end;
        const bool negative = n.negative;
        const bool integral = n.integral;
        const char* first = reinterpret_cast<const char*>(start);
        const char* last = reinterpret_cast<const char*>(p_);

        // For example, "18446744073709551616" overflows uint64, and "-9223372036854775809"
        // overflows int64; both drop to the double path below.
        if (integral) {
            if (!negative) {
                std::uint64_t u = 0;
                const auto r = std::from_chars(first, last, u);
                if (r.ec == std::errc{} && r.ptr == last) {
                    out.data = u;
                    return true;
                }
            } else if (int_end - int_begin != 1 || *int_begin != '0') {
                std::int64_t i = 0;
                const auto r = std::from_chars(first, last, i);
                if (r.ec == std::errc{} && r.ptr == last) {
                    out.data = i;
                    return true;
                }
            }
            // "-0" and integers beyond 64 bits fall through to a double.
        }

        double d = 0.0;
        const auto r = std::from_chars(first, last, d);
        // from_chars must consume exactly the text scan_number accepted, sign included.
        if (r.ptr != last) return error("invalid number");
        if (r.ec == std::errc::result_out_of_range) {
            // from_chars reports underflow and overflow alike; only overflow is an error, a value too
            // small to represent is zero.
            if (decimal_magnitude(int_begin, int_end, n.frac_end, n.exponent) > 0) {
                // Moving p_ back makes the error offset point at the start of the number. For
                // example, "1e400" has magnitude 1 + 400 = 401 > 0, so it fails, while "1e-400"
                // has magnitude -399 and becomes zero.
                p_ = start;
                return error("number out of range");
            }
            d = negative ? -0.0 : 0.0;
        } else if (r.ec != std::errc{}) {
            return error("invalid number");
        }
        out.data = d;
        return true;
    }

    // Position of the leading significant digit relative to the decimal point (1 for 1.5, -2 for
    // 0.001), or 0 when every digit is zero.
    static long long decimal_magnitude(const unsigned char* int_begin, const unsigned char* int_end,
                                       const unsigned char* frac_end, long long exponent) {
        // The result m satisfies 10^(m-1) <= |v| < 10^m. A positive m therefore means |v| >= 1, so
        // an out-of-range result can only be overflow. For example, "12.5e3" gives 2 + 3 = 5.
        const unsigned char* p = int_begin;
        while (p != int_end && *p == '0') ++p;
        if (p != int_end) return static_cast<long long>(int_end - p) + exponent;
        // With no fraction and an all-zero integer part, the value is zero.
        if (frac_end == int_end) return 0;
        // Skips the '.' that scan_number guarantees sits at int_end when a fraction exists.
        p = int_end + 1;
        long long zeros = 0;
        while (p != frac_end && *p == '0') {
            ++p;
            ++zeros;
        }
        if (p == frac_end) return 0;
        return exponent - zeros;
    }

    const unsigned char* begin_;
    const unsigned char* p_;
    const unsigned char* end_;
    std::string error_;
};

// Recursively sorts every object's members by key, stably, then keeps only the last member for
// each key. For example, {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}. Arrays keep their order.
void generic_in_place(Value& v) {
    if (Array* items = std::get_if<Array>(&v.data)) {
        for (Value& item : *items) generic_in_place(item);
        return;
    }
    Object* members = std::get_if<Object>(&v.data);
    if (members == nullptr) return;
    for (Member& member : *members) generic_in_place(member.second);
    // The sort must be stable: it leaves repeats of a key in document order, which is what makes
    // "keep the last" mean the later one in the text.
    std::stable_sort(members->begin(), members->end(),
                     [](const Member& a, const Member& b) { return a.first < b.first; });
    // After a stable sort the repeats of a key stand together in document order; keep the last.
    auto out = members->begin();
    // Compacts in place. A member is dropped when the next member has the same key, so only the
    // final member of each run is moved to out.
    for (auto it = members->begin(); it != members->end(); ++it) {
        auto next = it + 1;
        if (next != members->end() && next->first == it->first) continue;
        // The check avoids move-assigning a member onto itself.
        if (out != it) *out = std::move(*it);
        ++out;
    }
    members->erase(out, members->end());
}

// The shortest round-trip digits of a finite, non-negative double and the decimal exponent kk
// with 10^(kk-1) <= v < 10^kk.
struct Digits {
    // Holds at most 17 significant digits, which a double's shortest form never exceeds. There is
    // no terminator; n gives the length.
    char buf[32];
    int n = 0;
    int kk = 0;
};

Digits shortest_digits(double v) {
    char tmp[64];
    // With no precision, to_chars in scientific form gives the shortest digits that read back to
    // the same double. For example, 1234.5 gives "1.2345e+03", which is split here into "12345"
    // and e = 3, so kk = 4.
    const auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific);
    Digits d;
    const char* p = tmp;
    while (p != r.ptr && *p != 'e') {
        if (*p != '.') d.buf[d.n++] = *p;
        ++p;
    }
    int e = 0;
    if (p != r.ptr) {
        ++p;
        // The plus sign is stepped over because integer from_chars does not accept a leading '+'.
        std::from_chars(*p == '+' ? p + 1 : p, r.ptr, e);
    }
    d.kk = e + 1;
    return d;
}

void append_exponent(std::string& out, int e) { out += std::to_string(e); }

// Non-finite values are written as null. signbit also catches -0.0, which is written as "-0.0".
void write_double_to(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    if (std::signbit(v)) {
        out.push_back('-');
        v = -v;
    }
    const Digits d = shortest_digits(v);
    const std::string_view digits(d.buf, static_cast<std::size_t>(d.n));
    const int n = d.n;
    const int kk = d.kk;
    // An integral value with up to 16 digits is padded with zeros and gets ".0". For example, 1e15
    // gives "1" followed by fifteen zeros and ".0", while 1e16 (kk = 17) falls through to "1e16".
    if (n <= kk && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - n), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (n == 1) {
        out += digits;
        out.push_back('e');
        append_exponent(out, kk - 1);
    } else {
        out.push_back(digits[0]);
        out.push_back('.');
        out += digits.substr(1);
        out.push_back('e');
        append_exponent(out, kk - 1);
    }
}

// Rust-style debug quoting, the form a type-mismatch detail shows a string in.
void append_debug_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 0x10) out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                    out.push_back('}');
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

// Writes compact JSON with no whitespace and with members in stored order. Containers recurse
// through write_to.
struct WriteVisitor {
    std::string& out;
    void operator()(std::nullptr_t) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::uint64_t u) const { append_integer(u); }
    void operator()(std::int64_t i) const { append_integer(i); }
    void operator()(double d) const { write_double_to(out, d); }
    void operator()(const std::string& s) const { write_string(out, s); }
    void operator()(const Array& items) const {
        out.push_back('[');
        bool first = true;
        for (const Value& item : items) {
            if (!first) out.push_back(',');
            first = false;
            write_to(out, item);
        }
        out.push_back(']');
    }
    void operator()(const Object& members) const {
        out.push_back('{');
        bool first = true;
        for (const Member& member : members) {
            if (!first) out.push_back(',');
            first = false;
            write_string(out, member.first);
            out.push_back(':');
            write_to(out, member.second);
        }
        out.push_back('}');
    }
    template <typename T>
    void append_integer(T value) const {
        // 24 bytes cover the longest case: 20 digits of uint64 max, or a minus sign plus 19 digits
        // for int64 min.
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, value);
        out.append(buf, r.ptr);
    }
};

}  // namespace

// The tree keeps repeated keys and document order. Use parse for the sorted, de-duplicated form.
std::expected<Value, std::string> parse_document(std::string_view bytes) { return Reader(bytes).document(); }

std::expected<Object, std::string> parse_object_keeping(std::string_view bytes, std::span<const std::string_view> keep) {
    return Reader(bytes).object_keeping(keep);
}

Value to_generic(Value v) {
    generic_in_place(v);
    return v;
}

// The canonical form is applied only on success; an error passes through unchanged.
std::expected<Value, std::string> parse(std::string_view bytes) {
    auto v = parse_document(bytes);
    if (v) generic_in_place(*v);
    return v;
}

// Runs of bytes that need no escape are copied with one append each. Quote, backslash and the five
// named controls get short escapes. Bytes from 0x80 up, and DEL, pass through as they are.
void write_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

std::string write_double(double d) {
    std::string out;
    write_double_to(out, d);
    return out;
}

void write_to(std::string& out, const Value& v) { std::visit(WriteVisitor{out}, v.data); }

std::string write(const Value& v) {
    std::string out;
    write_to(out, v);
    return out;
}

// Gives the kind and, for scalars, the value, such as "integer `5`", "floating point `1.0`" or
// "string \"a\"". Arrays and objects give only "sequence" or "map".
std::string describe_unexpected(const Value& v) {
    struct Visitor {
        std::string operator()(std::nullptr_t) const { return "null"; }
        std::string operator()(bool b) const { return b ? "boolean `true`" : "boolean `false`"; }
        std::string operator()(std::uint64_t u) const { return "integer `" + std::to_string(u) + "`"; }
        std::string operator()(std::int64_t i) const { return "integer `" + std::to_string(i) + "`"; }
        // NaN and infinities are spelled out here because write_double_to would print them as
        // null.
        std::string operator()(double d) const {
            std::string shown;
            if (std::isnan(d)) {
                shown = "NaN";
            } else if (std::isinf(d)) {
                shown = d < 0 ? "-inf" : "inf";
            } else {
                write_double_to(shown, d);
            }
            return "floating point `" + shown + "`";
        }
        std::string operator()(const std::string& s) const {
            std::string out = "string ";
            append_debug_string(out, s);
            return out;
        }
        std::string operator()(const Array&) const { return "sequence"; }
        std::string operator()(const Object&) const { return "map"; }
    };
    return std::visit(Visitor{}, v.data);
}

}  // namespace vh::json
