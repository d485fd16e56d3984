#pragma once
// A small, strict JSON value, reader and writer. Knows nothing of the launcher.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vh::json {

struct Value;
using Array = std::vector<Value>;
// Members in stored order. A document read by parse_document keeps the members exactly as written
// (order and repeated keys); a generic value (parse, to_generic) has unique keys in ascending byte order.
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

struct Value {
    // Integers are exact: a non-negative one is held as uint64, a negative one as int64.
    // Every other number (fraction, exponent, out of integer range, "-0") is a double.
    using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;
    Storage data;

    Value() : data(nullptr) {}
    Value(std::nullptr_t) : data(nullptr) {}
    Value(bool b) : data(b) {}
    Value(std::uint64_t u) : data(u) {}
    Value(std::int64_t i);  // non-negative values are stored as uint64
    Value(int i) : Value(static_cast<std::int64_t>(i)) {}
    Value(double d) : data(d) {}
    Value(std::string s) : data(std::move(s)) {}
    Value(std::string_view s) : data(std::string(s)) {}
    Value(const char* s) : data(std::string(s)) {}
    Value(Array a) : data(std::move(a)) {}
    Value(Object o) : data(std::move(o)) {}

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
    bool is_bool() const { return std::holds_alternative<bool>(data); }
    bool is_string() const { return std::holds_alternative<std::string>(data); }
    bool is_array() const { return std::holds_alternative<Array>(data); }
    bool is_object() const { return std::holds_alternative<Object>(data); }
    bool is_number() const;

    const std::string* as_string() const { return std::get_if<std::string>(&data); }
    const Array* as_array() const { return std::get_if<Array>(&data); }
    const Object* as_object() const { return std::get_if<Object>(&data); }
    const bool* as_bool() const { return std::get_if<bool>(&data); }
    const std::uint64_t* as_uint() const { return std::get_if<std::uint64_t>(&data); }

    // The first member with this key when the value is an object, else nullptr.
    const Value* find(std::string_view key) const;

    friend bool operator==(const Value&, const Value&) = default;
};

// Reads exactly one JSON value from raw bytes: white space (space, tab, LF, CR) only around it,
// well-formed UTF-8, escapes decoded, unpaired surrogate escapes refused, nesting at most 127,
// doubles out of range refused. Objects keep their members as written, repeats included.
// The error text is a short description meant for tests and fuzzing, never for the page.
std::expected<Value, std::string> parse_document(std::string_view bytes);

// Reads a document that must be one object and keeps only the members whose key (escapes decoded)
// is one of `keep`, in document order with repeats, each value read as parse_document reads one.
// Every other member is only checked against the JSON grammar and never built: any nesting depth,
// an unpaired surrogate escape or a number of any size passes there, so a reader of a few fields
// neither stumbles on nor spends memory on what it ignores.
std::expected<Object, std::string> parse_object_keeping(std::string_view bytes, std::span<const std::string_view> keep);

// The generic form of a value: in every object a repeated key keeps its last value and keys
// are sorted by their bytes.
Value to_generic(Value v);

// parse_document followed by to_generic.
std::expected<Value, std::string> parse(std::string_view bytes);

// Compact JSON. Objects are written in stored order, so a generic value comes out in byte order
// and a record built in field order comes out in field order.
std::string write(const Value& v);
void write_to(std::string& out, const Value& v);

// A JSON string literal: quote, backslash and controls escaped (b t n f r short forms, others as
// \u00xx lower-case hex), everything else raw UTF-8.
void write_string(std::string& out, std::string_view s);

// Shortest round-trip form, always with a point or an exponent: 1.0, 100.0, 1e16, 1.5e-7, -0.0.
// A value that is not finite is written as null.
std::string write_double(double d);

// How a type-mismatch detail names a value found: "integer `5`", "integer `-3`",
// "floating point `1.5`", "boolean `true`", "string \"abc\"", "null", "sequence", "map".
std::string describe_unexpected(const Value& v);

}  // namespace vh::json
