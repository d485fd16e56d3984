/*
 * Tests for a JSON reader and writer. Text goes through parse, parse_document or
 * parse_object_keeping, and results come back through write, write_double, write_string or
 * describe_unexpected. Parameterized suites hold the expected text for each case, and the refusal
 * lists are reused by several suites. A replaced global operator new adds up requested bytes while
 * g_counting is set, so a test can bound what one call allocates by resetting g_allocated, turning
 * counting on, making the call and turning it off.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <optional>
#include <limits>
#include <string>
#include <vector>

// Counts what the tests ask of the allocator while g_counting is set. A sanitizer brings its own
// allocator, whose new and free must pair, so there nothing is counted.
#if defined(__SANITIZE_ADDRESS__)
#define VH_COUNTS_ALLOCATIONS 0
#else
#define VH_COUNTS_ALLOCATIONS 1
#endif

namespace vh::json {
namespace {
// Declared here so the replaced operator new below can reach them; they are defined further down
// in the same unnamed namespace.
extern std::atomic<bool> g_counting;
extern std::atomic<std::size_t> g_allocated;
}  // namespace
}  // namespace vh::json

#if VH_COUNTS_ALLOCATIONS
// Out of line, so the compiler does not pair their malloc and free across an inlined call.
[[gnu::noinline]] void* operator new(std::size_t size) {
    // Adds the requested size before malloc runs, so a request that then fails is still counted.
    if (vh::json::g_counting.load(std::memory_order_relaxed)) vh::json::g_allocated += size;
    // malloc(0) may return null, so a zero-byte request asks for one byte and a null result then
    // means only exhaustion.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Frees with std::free to pair with the malloc in the replaced operator new.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
// The sized form ignores the size and frees the same way, so both delete paths match the single
// allocator.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace vh::json {
namespace {

// Returns an empty string when n is zero or negative.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// For example, depth 3 gives "[[[]]]", which is three arrays counting the outermost.
std::string nested_arrays(int depth) { return repeat("[", depth) + repeat("]", depth); }
// For example, depth 2 gives {"k":{"k":1}}, with the scalar 1 at the bottom.
std::string nested_objects(int depth) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += "{\"k\":";
    out += "1";
    out += repeat("}", depth);
    return out;
}

// Text in, canonical compact text out: what a pass-through answer looks like.
struct PassCase {
    std::string input;
    std::string output;
};

class PassThrough : public ::testing::TestWithParam<PassCase> {};

// ASSERT stops the test before the value is dereferenced on a parse error, and it prints the
// reader's message.
TEST_P(PassThrough, ParsesAndWritesCanonically) {
    const auto v = parse(GetParam().input);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(write(*v), GetParam().output);
}

// parse skips surrounding whitespace and sorts keys. When a key repeats, the last value wins.
// Integers beyond the 64-bit ranges fall back to double, -0 becomes a double, and 1e-400
// underflows to a signed zero. Control bytes are escaped, but 0x7f and valid UTF-8 stay raw.
INSTANTIATE_TEST_SUITE_P(
    Json, PassThrough,
    ::testing::Values(
        PassCase{"null", "null"}, PassCase{"true", "true"}, PassCase{"false", "false"},
        PassCase{" \t\r\n{} \t\r\n", "{}"}, PassCase{"[ 1 , 2 ]", "[1,2]"},
        PassCase{R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
        PassCase{R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        PassCase{R"({"z":{"y":1,"x":[{"d":0,"c":1}]}})", R"({"z":{"x":[{"c":1,"d":0}],"y":1}})"},
        // keys sort by their bytes, so upper case comes before lower and UTF-8 after ASCII
        PassCase{R"({"é":1,"b":2,"B":3})", R"({"B":3,"b":2,"é":1})"},
        PassCase{"18446744073709551615", "18446744073709551615"},
        PassCase{"-9223372036854775808", "-9223372036854775808"},
        PassCase{"18446744073709551616", "1.8446744073709552e19"},
        PassCase{"-9223372036854775809", "-9.223372036854776e18"},
        PassCase{"1e2", "100.0"}, PassCase{"-0", "-0.0"}, PassCase{"-0.0", "-0.0"}, PassCase{"0", "0"},
        PassCase{"1.5", "1.5"}, PassCase{"1E+2", "100.0"}, PassCase{"2.50e-1", "0.25"},
        PassCase{"1e-400", "0.0"}, PassCase{"-1e-400", "-0.0"}, PassCase{"0e999999999999", "0.0"},
        PassCase{"1.7976931348623157e308", "1.7976931348623157e308"},
        PassCase{R"("\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\")", "\"\xC3\xA9\xF0\x9F\x98\x80/\\b\\f\\n\\r\\t\\\"\\\\\""},
        PassCase{R"("\u0001\u001f\u007f")", "\"\\u0001\\u001f\x7f\""},
        PassCase{"\"\xE4\xB8\xAD\xF4\x8F\xBF\xBF\"", "\"\xE4\xB8\xAD\xF4\x8F\xBF\xBF\""}));

class Refused : public ::testing::TestWithParam<std::string> {};

// Uses parse_document, so the same rejections must hold for the order-keeping reader.
TEST_P(Refused, IsAnError) { EXPECT_FALSE(parse_document(GetParam()).has_value()) << GetParam(); }

// The final entry is built with an explicit length so that it holds a real NUL byte after "1"; a
// plain literal would end at the NUL.
const std::vector<std::string> kSyntaxErrors{
    "", " ", "nul", "nulll", "True", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "[1 2]", "{\"a\":1",
    "[", "\"abc", "01", "-01", "1.", ".5", "-", "+1", "1e", "1e+", "0x10", "NaN", "Infinity",
    "1 2", "{} x", "{}{}", "[]]", "\"\t\"", "\"a\nb\"", "\"\\x\"", "\"\\u12\"", "\"\\u12g4\"",
    "\"\\'\"", "{\"a\":1}\x0b", std::string("1\0", 2)};
const std::vector<std::string> kByteErrors{
    "\xEF\xBB\xBF{}",            // byte-order mark
    "\"\x80\"", "\"\xC3\"", "\"\xC3(\"",  // stray continuation, truncated, bad continuation
    "\"\xC0\xAF\"", "\"\xC1\xBF\"", "\"\xE0\x80\xAF\"", "\"\xF0\x80\x80\xAF\"",  // overlongs
    "\"\xED\xA0\x80\"", "\"\xED\xBF\xBF\"",  // surrogates written in UTF-8
    "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\xFF\""};  // beyond U+10FFFF
// Grammatical JSON that no value holds: unpaired surrogate escapes and numbers beyond double range.
const std::vector<std::string> kSurrogateEscapes{"\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"",
                                                  "\"\\ud800x\"", "\"\\ud800\\ud800\""};
// The second largest entry rounds above the largest finite double. The last has an exponent too
// long for any integer type, yet it must still be refused rather than wrap around.
const std::vector<std::string> kOutOfRange{"1e400", "-1e400", "1.7976931348623159e308", "10e308",
                                           "123456789e99999999999999999999"};

// Takes a by value, so the caller's vector is copied and b is appended to the copy.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(Syntax, Refused, ::testing::ValuesIn(kSyntaxErrors));
INSTANTIATE_TEST_SUITE_P(Encoding, Refused, ::testing::ValuesIn(joined(kByteErrors, kSurrogateEscapes)));
INSTANTIATE_TEST_SUITE_P(Range, Refused, ::testing::ValuesIn(kOutOfRange));

// Arrays and objects share the same limit: 127 nested levels pass and 128 fail.
TEST(JsonReader, NestingLimitCountsTheOutermostValue) {
    EXPECT_TRUE(parse(nested_arrays(127)).has_value());
    EXPECT_FALSE(parse(nested_arrays(128)).has_value());
    EXPECT_TRUE(parse(nested_objects(127)).has_value());
    EXPECT_FALSE(parse(nested_objects(128)).has_value());
    // A deep bomb is refused without exhausting the stack.
    EXPECT_FALSE(parse(repeat("[", 1'000'000)).has_value());
}

// Non-negative integers become uint64 and negative ones int64. Any fraction or exponent gives a
// double, even for 1.0 and 1e2. -0 is a double with its sign bit set, and an integer past uint64
// becomes a double.
TEST(JsonReader, NumbersKeepTheirKind) {
    const auto v = parse("[0,18446744073709551615,-1,-9223372036854775808,1.0,1e2,-0,12345678901234567890123]");
    ASSERT_TRUE(v.has_value());
    const Array& a = *v->as_array();
    EXPECT_EQ(std::get<std::uint64_t>(a[0].data), 0u);
    EXPECT_EQ(std::get<std::uint64_t>(a[1].data), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(std::get<std::int64_t>(a[2].data), -1);
    EXPECT_EQ(std::get<std::int64_t>(a[3].data), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(std::get<double>(a[4].data), 1.0);
    EXPECT_EQ(std::get<double>(a[5].data), 100.0);
    ASSERT_TRUE(std::holds_alternative<double>(a[6].data));
    EXPECT_TRUE(std::signbit(std::get<double>(a[6].data)));
    EXPECT_EQ(std::get<double>(a[7].data), 12345678901234567890123.0);
    for (const Value& item : a) EXPECT_TRUE(item.is_number());
}

// parse_document keeps repeated keys in written order and write preserves them. to_generic sorts
// the keys and keeps the last "b".
TEST(JsonReader, DocumentKeepsMembersAsWritten) {
    const auto v = parse_document(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(v.has_value());
    const Object& o = *v->as_object();
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o[0].first, "b");
    EXPECT_EQ(o[1].first, "a");
    EXPECT_EQ(o[2].first, "b");
    EXPECT_EQ(*v->find("b")->as_uint(), 1u);  // find gives the first
    EXPECT_EQ(v->find("c"), nullptr);
    EXPECT_EQ(write(*v), R"({"b":1,"a":2,"b":3})");
    EXPECT_EQ(write(to_generic(*v)), R"({"a":2,"b":3})");
}

TEST(JsonReader, EscapedKeysAreDecoded) {
    const auto v = parse_document(R"({"\u0061":"x","a\u0000b":1})");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v->find("a")->as_string(), "x");
    EXPECT_NE(v->find(std::string_view("a\0b", 3)), nullptr);
}

// Offsets count from zero: '[' is byte 0, '1' byte 1, ',' byte 2, and the unexpected ']' is byte
// 3.
TEST(JsonReader, ErrorsNamePosition) {
    const auto v = parse_document("[1,]");
    ASSERT_FALSE(v.has_value());
    EXPECT_NE(v.error().find("byte 3"), std::string::npos) << v.error();
}

// ---- reading a few members of an object ---------------------------------------------------------

constexpr std::string_view kKeep[] = {"a", "b"};

// Any error from parse_object_keeping becomes nullopt. Otherwise the kept members are written in
// their original order, repeats included.
std::optional<std::string> kept(std::string_view text) {
    const auto members = parse_object_keeping(text, kKeep);
    if (!members) return std::nullopt;
    return write(Value(*members));
}

struct KeepCase {
    std::string name;
    std::string text;
    std::optional<std::string> kept;  // the kept members as compact JSON, or nothing for an error
};

class KeepMembers : public ::testing::TestWithParam<KeepCase> {};

// The test name comes from KeepCase::name through the generator lambda at the end of the
// instantiation.
TEST_P(KeepMembers, KeepsTheNamedOnesAsWritten) { EXPECT_EQ(kept(GetParam().text), GetParam().kept); }

INSTANTIATE_TEST_SUITE_P(
    Json, KeepMembers,
    ::testing::Values(
        KeepCase{"empty", " {} ", "{}"},
        KeepCase{"order_and_repeats_kept", R"({"b":[1],"x":2,"a":"s","b":null})", R"({"b":[1],"a":"s","b":null})"},
        KeepCase{"escaped_key_matches", R"({"\u0061":1,"\u0062\u0063":2})", R"({"a":1})"},
        KeepCase{"key_with_unpaired_surrogate_is_ignored", R"({"\ud800":1,"a\udc00":2,"a":3})", R"({"a":3})"},
        KeepCase{"long_escaped_key_is_ignored", "{\"" + repeat("\\u0061", 50) + "\":1}", "{}"},
        KeepCase{"kept_value_keeps_the_depth_limit", R"({"a":)" + nested_arrays(127) + "}", std::nullopt},
        KeepCase{"kept_value_must_be_a_value", R"({"a":"\ud800"})", std::nullopt},
        KeepCase{"kept_number_keeps_the_range", R"({"a":1e400})", std::nullopt},
        KeepCase{"array", "[]", std::nullopt}, KeepCase{"string", R"("a")", std::nullopt},
        KeepCase{"nothing", "", std::nullopt}, KeepCase{"trailing_text", R"({"a":1} x)", std::nullopt},
        KeepCase{"trailing_comma", R"({"a":1,})", std::nullopt},
        KeepCase{"unterminated", R"({"x":[1,{"y":2}])", std::nullopt},
        KeepCase{"bad_utf8_in_ignored_key", "{\"\xFF\":1}", std::nullopt},
        KeepCase{"mismatched_brackets", R"({"x":[1}],"a":1})", std::nullopt},
        KeepCase{"object_member_without_key", R"({"x":{1:2},"a":1})", std::nullopt}),
    [](const ::testing::TestParamInfo<KeepCase>& param_info) { return param_info.param.name; });

// The lists hold values that parse_document refuses, including nesting 200,000 deep. Under an
// unkept key they only have to parse as grammar. Each value is placed both before and after the
// kept member.
TEST(KeepMembers, IgnoredValuesNeedOnlyBeGrammatical) {
    std::vector<std::string> values = joined(kSurrogateEscapes, kOutOfRange);
    values.push_back(nested_arrays(200'000));
    values.push_back(nested_objects(200'000));
    values.push_back("[{\"k\":[" + nested_objects(300) + ",{}]},[[],{}]," + nested_arrays(300) + "]");
    for (const auto& value : values) {
        // "x" and "y" are unkept, so only "a" survives, whatever those values hold.
        EXPECT_EQ(kept(R"({"x":)" + value + R"(,"a":1,"y":)" + value + "}"), R"({"a":1})") << value;
        EXPECT_FALSE(parse_document(value).has_value()) << value;  // a full reading refuses them all
    }
}

// Syntax and byte errors still fail under an unkept key, both as the member value and as an
// element inside an array.
TEST(KeepMembers, IgnoredValuesMustStillBeWellFormed) {
    for (const auto& value : joined(kSyntaxErrors, kByteErrors)) {
        EXPECT_EQ(kept(R"({"x":)" + value + R"(,"a":1})"), std::nullopt) << value;
        EXPECT_EQ(kept(R"({"x":[0,)" + value + R"(],"a":1})"), std::nullopt) << value;
    }
    // A million unclosed brackets under an unkept key must end in an error rather than a crash.
    EXPECT_EQ(kept(R"({"x":)" + repeat("[", 1'000'000) + "}"), std::nullopt);
}

// Bytes requested from operator new while counting is on, so a test can see what a call builds.
std::atomic<bool> g_counting{false};
// Reset to zero by the test just before counting starts.
std::atomic<std::size_t> g_allocated{0};

// The text is built before counting starts. It is over 8 MiB of skipped string, a million numbers
// and a million levels of nesting, yet the kept call must request under 1 MiB.
TEST(KeepMembers, IgnoredValuesAreNeverBuilt) {
    if (!VH_COUNTS_ALLOCATIONS) GTEST_SKIP() << "the sanitizer's allocator is not counted";
    const std::string big = R"({"x":")" + std::string(8 << 20, 'v') + R"(","y":[)" + repeat("1.5e3,", 1 << 20) +
                            R"(0],"z":)" + nested_arrays(1 << 20) + R"(,"a":"kept"})";
    g_allocated = 0;
    g_counting = true;
    const auto result = kept(big);
    // Counting is turned off before the checks run, so gtest's own allocations are not added.
    g_counting = false;
    EXPECT_EQ(result, R"({"a":"kept"})");
    EXPECT_LT(g_allocated.load(), std::size_t{1} << 20) << "for a text of " << big.size() << " bytes";
}

struct DoubleCase {
    double value;
    std::string text;
};

class DoubleForm : public ::testing::TestWithParam<DoubleCase> {};

// Each finite value must parse back to exactly the same double. Non-finite values are written as
// null, which is not a double, so they are not parsed back.
TEST_P(DoubleForm, ShortestRoundTripLayout) {
    EXPECT_EQ(write_double(GetParam().value), GetParam().text);
    if (std::isfinite(GetParam().value)) {
        const auto back = parse(GetParam().text);
        ASSERT_TRUE(back.has_value()) << GetParam().text;
        EXPECT_EQ(std::get<double>(back->data), GetParam().value);
    }
}

// Numbers print in fixed form with a ".0" for whole values up to 1e15, and switch to an exponent
// at 1e16. Small numbers stay fixed down to 1e-5 and use an exponent from 1e-6. Exponents carry no
// '+' sign and no leading zeros.
INSTANTIATE_TEST_SUITE_P(
    Json, DoubleForm,
    ::testing::Values(DoubleCase{1.0, "1.0"}, DoubleCase{0.0, "0.0"}, DoubleCase{-0.0, "-0.0"},
                      DoubleCase{100.0, "100.0"}, DoubleCase{1e15, "1000000000000000.0"}, DoubleCase{1e16, "1e16"},
                      DoubleCase{1.5e16, "1.5e16"}, DoubleCase{1234567890123456.0, "1234567890123456.0"},
                      DoubleCase{12.34, "12.34"}, DoubleCase{-12.34, "-12.34"}, DoubleCase{0.5, "0.5"},
                      DoubleCase{0.001234, "0.001234"}, DoubleCase{0.0001, "0.0001"}, DoubleCase{1e-5, "0.00001"}, DoubleCase{1e-6, "1e-6"},
                      DoubleCase{1.5e-5, "0.000015"}, DoubleCase{1.5e-6, "1.5e-6"}, DoubleCase{1e-7, "1e-7"}, DoubleCase{1.5e-7, "1.5e-7"},
                      DoubleCase{1e300, "1e300"}, DoubleCase{1.234e33, "1.234e33"}, DoubleCase{0.1 + 0.2, "0.30000000000000004"},
                      DoubleCase{5e-324, "5e-324"}, DoubleCase{1.7976931348623157e308, "1.7976931348623157e308"},
                      DoubleCase{std::numeric_limits<double>::infinity(), "null"},
                      DoubleCase{-std::numeric_limits<double>::infinity(), "null"},
                      DoubleCase{std::numeric_limits<double>::quiet_NaN(), "null"}));

TEST(JsonWriter, StringsEscapeOnlyWhatMust) {
    std::string out;
    write_string(out, std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f \xC3\xA9\0", 18));
    EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f \xC3\xA9\\u0000\"");
}

// Objects built in code are written in insertion order, not sorted as parse output is.
TEST(JsonWriter, ValuesBuiltInCodeKeepFieldOrder) {
    const Value v(Object{{"z", Value(nullptr)}, {"a", Value(std::int64_t{-2})}, {"m", Value(Array{Value(std::int64_t{3}), Value("s")})}});
    EXPECT_EQ(write(v), R"({"z":null,"a":-2,"m":[3,"s"]})");
    // A non-negative signed integer is stored as unsigned so equal numbers compare equal.
    EXPECT_EQ(Value(std::int64_t{3}), Value(std::uint64_t{3}));
}

struct DescribeCase {
    Value value;
    std::string text;
};

class Describe : public ::testing::TestWithParam<DescribeCase> {};

// Both sides get the same prefix and suffix, so the check shows the phrase inside a full message.
TEST_P(Describe, NamesTheValueFound) {
    EXPECT_EQ("invalid type: " + describe_unexpected(GetParam().value) + ", expected a string",
              "invalid type: " + GetParam().text + ", expected a string");
}

INSTANTIATE_TEST_SUITE_P(
    Json, Describe,
    ::testing::Values(DescribeCase{Value(5), "integer `5`"}, DescribeCase{Value(-3), "integer `-3`"},
                      DescribeCase{Value(std::numeric_limits<std::uint64_t>::max()), "integer `18446744073709551615`"},
                      DescribeCase{Value(true), "boolean `true`"}, DescribeCase{Value(false), "boolean `false`"},
                      DescribeCase{Value(nullptr), "null"}, DescribeCase{Value(Array{}), "sequence"},
                      DescribeCase{Value(Object{}), "map"}, DescribeCase{Value(1.5), "floating point `1.5`"},
                      DescribeCase{Value(2.0), "floating point `2.0`"}, DescribeCase{Value(-0.0), "floating point `-0.0`"},
                      DescribeCase{Value(1e300), "floating point `1e300`"},
                      DescribeCase{Value("abc"), "string \"abc\""},
                      DescribeCase{Value("a\"b\\c\n"), "string \"a\\\"b\\\\c\\n\""}));

// The keys in the text are already sorted and every number is in canonical form, so write must
// reproduce it byte for byte. A second parse must then give an equal value.
TEST(JsonRoundTrip, WriteThenParseGivesTheSameValue) {
    const std::string text =
        R"({"a":[1,-1,1.5,-0.0,1e16,1e-7,"x\u0000y",true,null,{}],"b":{"c":18446744073709551615,"d":-9223372036854775808}})";
    const auto v = parse(text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(write(*v), text);
    const auto again = parse(write(*v));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *v);
}

}  // namespace
}  // namespace vh::json
