#include "base/json.hpp"

namespace wux {

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the first JSON value in s (or s.size() when it never closes).
// Only delimits: the strict parser judges the value afterwards.
size_t firstValueEnd(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isJSONSpace(s[i])) ++i;
  if (i == s.size()) return i;
  if (s[i] == '{' || s[i] == '[' || s[i] == '"') {
    int depth = 0;
    bool inString = false;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (inString) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          inString = false;
          if (depth == 0) return i + 1;
        }
        continue;
      }
      if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth <= 0) return i + 1;
      }
    }
    return s.size();
  }
  while (i < s.size() && !isJSONSpace(s[i]) && std::string_view(",:{}[]\"").find(s[i]) == std::string_view::npos) ++i;
  return i;
}

std::string cleanMessage(const char* what) {
  std::string m = what;
  if (!m.empty() && m[0] == '[') {
    auto p = m.find("] ");
    if (p != std::string::npos) m = m.substr(p + 2);
  }
  return "json: " + m;
}

const char* typeName(const Json& v) {
  if (v.is_number()) return "number";
  return v.type_name();
}

Error typeErr(const Json& v, std::string_view where, std::string_view name, std::string_view want) {
  std::string shown = typeName(v);
  if (v.is_number_float()) shown = "number " + v.dump();
  return Errorf("json: cannot unmarshal {} into field {}.{} of type {}", shown, where, name, want);
}

}  // namespace

Result<Json> ParseJSON(std::string_view in) {
  try {
    return Json::parse(in.begin(), in.end());
  } catch (const Json::exception& e) {
    return Error(cleanMessage(e.what()));
  }
}

Result<Json> ParseFirstJSON(std::string_view in, bool& trailing) {
  size_t end = firstValueEnd(in);
  trailing = false;
  auto v = ParseJSON(in.substr(0, end));
  if (!v) return v;
  for (size_t i = end; i < in.size(); ++i) {
    if (!isJSONSpace(in[i])) trailing = true;
  }
  return v;
}

const Json* Member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
  auto lower = [](std::string_view s) {
    std::string o(s);
    for (char& c : o) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return o;
  };
  const std::string want = lower(name);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (lower(it.key()) == want) return &it.value();
  }
  return nullptr;
}

Result<std::optional<std::string>> GetString(const Json& obj, std::string_view name, std::string_view where) {
  const Json* m = Member(obj, name);
  if (!m || m->is_null()) return std::optional<std::string>();
  if (!m->is_string()) return typeErr(*m, where, name, "string");
  return std::optional<std::string>(m->get<std::string>());
}

Result<std::optional<int64_t>> GetInt(const Json& obj, std::string_view name, std::string_view where) {
  const Json* m = Member(obj, name);
  if (!m || m->is_null()) return std::optional<int64_t>();
  if (m->is_number_integer() && !(m->is_number_unsigned() && m->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
    return std::optional<int64_t>(m->get<int64_t>());
  }
  return typeErr(*m, where, name, "int64");
}

Result<std::optional<uint64_t>> GetUint(const Json& obj, std::string_view name, std::string_view where) {
  const Json* m = Member(obj, name);
  if (!m || m->is_null()) return std::optional<uint64_t>();
  if (m->is_number_unsigned()) return std::optional<uint64_t>(m->get<uint64_t>());
  return typeErr(*m, where, name, "uint64");
}

Result<std::optional<bool>> GetBool(const Json& obj, std::string_view name, std::string_view where) {
  const Json* m = Member(obj, name);
  if (!m || m->is_null()) return std::optional<bool>();
  if (!m->is_boolean()) return typeErr(*m, where, name, "bool");
  return std::optional<bool>(m->get<bool>());
}

Error RequireObject(const Json& v, std::string_view where) {
  if (v.is_object() || v.is_null()) return {};
  return Errorf("json: cannot unmarshal {} into value of type {}", typeName(v), where);
}

std::string DumpCompact(const OrderedJson& v) { return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

std::string DumpIndented(const OrderedJson& v) { return v.dump(2, ' ', false, OrderedJson::error_handler_t::replace); }

}  // namespace wux
