// JSON reading with the rules the stored files and wire records rely on:
// member names match exactly or, failing that, ignoring ASCII case; a
// missing member is told apart from null; integers refuse fractions and
// exponents; data after the first value can be detected. Writing uses
// ordered_json so members keep the order they were added in.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace wux {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses the whole input as one JSON value (surrounding white space allowed).
Result<Json> ParseJSON(std::string_view in);
// Parses the first JSON value of the input; `trailing` tells whether
// anything but white space follows it.
Result<Json> ParseFirstJSON(std::string_view in, bool& trailing);

// The member `name` of an object: an exact match first, else the first
// member whose name equals it ignoring ASCII case. Null when missing.
const Json* Member(const Json& obj, std::string_view name);

// Typed member reads: nullopt when the member is missing or JSON null; an
// error when it has another JSON type. `where` names the record in errors.
Result<std::optional<std::string>> GetString(const Json& obj, std::string_view name, std::string_view where);
Result<std::optional<int64_t>> GetInt(const Json& obj, std::string_view name, std::string_view where);
Result<std::optional<uint64_t>> GetUint(const Json& obj, std::string_view name, std::string_view where);
Result<std::optional<bool>> GetBool(const Json& obj, std::string_view name, std::string_view where);
// Checks that a decoded value can fill a record: an object (or null).
Error RequireObject(const Json& v, std::string_view where);

// Compact and indented (two spaces) text; invalid UTF-8 is replaced.
std::string DumpCompact(const OrderedJson& v);
std::string DumpIndented(const OrderedJson& v);

}  // namespace wux
