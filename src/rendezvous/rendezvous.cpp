#include "rendezvous/rendezvous.hpp"

#include "base/netip.hpp"
#include "base/text.hpp"

namespace wux::rendezvous {

namespace {

bool isControl(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Drops U+FFFD, invalid bytes and control characters; keeps at most `max`
// code points and tells whether more were left.
std::string cleanText(std::string_view s, size_t max, bool& cut) {
  std::string out;
  size_t n = 0;
  cut = false;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.cp != 0xFFFD && !isControl(r.cp)) {
      if (n == max) {
        cut = true;
        break;
      }
      out.append(s.substr(i, r.width));
      ++n;
    }
    i += r.width;
  }
  return out;
}

const char* const kEndpointWhere = "Endpoint";

Result<std::string> stringMember(const Json& obj, std::string_view name, std::string_view where) {
  auto v = GetString(obj, name, where);
  if (!v) return v.error();
  return v->value_or("");
}

}  // namespace

bool isURLSafeByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool isBase64Byte(unsigned char c) { return isURLSafeByte(c) || c == '+' || c == '/' || c == '='; }

Error validateToken(std::string_view token) {
  if (token.size() < kTokenMin || token.size() > kTokenMax) {
    return Errorf("{}: 长度必须在 {}..{} 之间,得到 {}", W(ErrInvalidToken), kTokenMin, kTokenMax, token.size());
  }
  for (size_t i = 0; i < token.size(); ++i) {
    if (!isURLSafeByte(static_cast<unsigned char>(token[i]))) {
      return Errorf("{}: 只允许 A-Z a-z 0-9 - _(第 {} 字节非法)", W(ErrInvalidToken), i);
    }
  }
  return {};
}

Error validatePeerID(std::string_view id) {
  if (id.empty()) return Error("为空");
  if (id.size() > kPeerIDMax) return Errorf("长度超过 {}", kPeerIDMax);
  for (size_t i = 0; i < id.size(); ++i) {
    if (!isURLSafeByte(static_cast<unsigned char>(id[i]))) {
      return Errorf("第 {} 字节非法(只允许 A-Z a-z 0-9 - _)", i);
    }
  }
  return {};
}

Error validatePubKey(std::string_view key) {
  if (key.empty()) return Error("为空");
  if (key.size() > kPubKeyMax) return Errorf("长度超过 {}", kPubKeyMax);
  for (size_t i = 0; i < key.size(); ++i) {
    if (!isBase64Byte(static_cast<unsigned char>(key[i]))) return Errorf("第 {} 字节不是 base64 字符", i);
  }
  return {};
}

Error validateCandidate(std::string_view cand) {
  if (cand.empty()) return Error("为空");
  if (cand.size() > kCandidateMax) return Errorf("长度超过 {}", kCandidateMax);
  auto ap = ParseAddrPort(cand);
  if (!ap) return Errorf("不是 ip:port: {}", ap.error());
  if (ap->port() == 0) return Error("端口为 0");
  if (ap->addr().IsUnspecified()) return Error("通配地址(0.0.0.0 / ::)无法连接");
  if (ap->addr().IsMulticast()) return Error("组播地址无法用于打洞");
  return {};
}

Error validateName(std::string_view name) {
  if (RuneCount(name) > kNameMax) return Errorf("显示名超过 {} 个字符", kNameMax);
  for (size_t i = 0; i < name.size();) {
    Rune r = DecodeRune(name, i);
    // An invalid byte decodes as U+FFFD, which is not a control character.
    if (isControl(r.cp)) return Error("显示名含控制字符");
    i += r.width;
  }
  return {};
}

Error validateEndpoint(const Endpoint& ep) {
  if (Error e = validatePeerID(ep.PeerID)) return Errorf("{}: peer_id {}", W(ErrInvalidEndpoint), e);
  if (Error e = validatePubKey(ep.PubKey)) return Errorf("{}: pub_key {}", W(ErrInvalidEndpoint), e);
  const size_t n = ep.Candidates.size();
  if (n < 1 || n > kMaxCandidates) {
    return Errorf("{}: candidates 数量必须在 1..{} 之间,得到 {}", W(ErrInvalidEndpoint), kMaxCandidates, n);
  }
  for (size_t i = 0; i < n; ++i) {
    if (Error e = validateCandidate(ep.Candidates[i])) {
      return Errorf("{}: candidates[{}] {}", W(ErrInvalidEndpoint), i, e);
    }
  }
  if (Error e = validateName(ep.Name)) return Errorf("{}: {}", W(ErrInvalidEndpoint), e);
  return {};
}

Result<Endpoint> sanitizePeer(const Endpoint& ep) {
  if (Error e = validatePeerID(ep.PeerID)) return Errorf("peer_id {}", e);
  if (Error e = validatePubKey(ep.PubKey)) return Errorf("pub_key {}", e);
  Endpoint out{ep.PeerID, ep.PubKey, {}, sanitizeName(ep.Name)};
  for (const std::string& c : ep.Candidates) {
    if (out.Candidates.size() == kMaxCandidates) break;
    if (!validateCandidate(c)) out.Candidates.push_back(c);
  }
  if (out.Candidates.empty()) return Error("没有可用的候选地址");
  return out;
}

std::string sanitizeName(std::string_view name) {
  bool cut;
  return cleanText(name, kNameMax, cut);
}

std::string clip(std::string_view text) {
  bool cut;
  std::string out = cleanText(text, kClipMax, cut);
  if (cut) out += "…";
  return out;
}

std::string serverNote(std::string_view body) {
  auto v = ParseJSON(body);
  if (!v || RequireObject(*v, "note")) return "";
  auto note = GetString(*v, "error", "note");
  if (!note || !note->has_value() || (*note)->empty()) return "";
  return " (" + clip(**note) + ")";
}

OrderedJson endpointJSON(const Endpoint& ep) {
  OrderedJson j = OrderedJson::object();
  j["peer_id"] = ep.PeerID;
  j["pub_key"] = ep.PubKey;
  j["candidates"] = ep.Candidates;
  j["name"] = ep.Name;
  return j;
}

std::string encodePublishRequest(const publishRequest& r) {
  OrderedJson j = OrderedJson::object();
  j["token"] = r.Token;
  j["endpoint"] = endpointJSON(r.endpoint);
  return DumpCompact(j);
}

std::string encodePublishResponse(const publishResponse& r) {
  OrderedJson j = OrderedJson::object();
  j["ok"] = r.OK;
  if (!r.Error.empty()) j["error"] = r.Error;
  return DumpCompact(j);
}

std::string encodeAwaitResponse(const awaitResponse& r) {
  OrderedJson j = OrderedJson::object();
  j["ready"] = r.Ready;
  if (r.Endpoint) j["endpoint"] = endpointJSON(*r.Endpoint);
  if (!r.Error.empty()) j["error"] = r.Error;
  return DumpCompact(j);
}

std::string encodeErrorNote(std::string_view text) {
  OrderedJson j = OrderedJson::object();
  j["error"] = std::string(text);
  return DumpCompact(j);
}

Result<Endpoint> parseEndpoint(const Json& v) {
  if (Error e = RequireObject(v, kEndpointWhere)) return e;
  Endpoint ep;
  if (v.is_null()) return ep;
  auto id = stringMember(v, "peer_id", kEndpointWhere);
  if (!id) return id.error();
  auto key = stringMember(v, "pub_key", kEndpointWhere);
  if (!key) return key.error();
  auto name = stringMember(v, "name", kEndpointWhere);
  if (!name) return name.error();
  ep.PeerID = std::move(*id);
  ep.PubKey = std::move(*key);
  ep.Name = std::move(*name);
  if (const Json* c = Member(v, "candidates"); c && !c->is_null()) {
    if (!c->is_array()) return Error("json: cannot unmarshal " + std::string(c->type_name()) + " into field Endpoint.candidates of type []string");
    for (const Json& item : *c) {
      if (item.is_null()) {
        ep.Candidates.emplace_back();
      } else if (item.is_string()) {
        ep.Candidates.push_back(item.get<std::string>());
      } else {
        return Error("json: cannot unmarshal " + std::string(item.type_name()) + " into field Endpoint.candidates of type string");
      }
    }
  }
  return ep;
}

Result<publishRequest> parsePublishRequest(std::string_view body) {
  auto v = ParseJSON(body);
  if (!v) return v.error();
  if (Error e = RequireObject(*v, "publishRequest")) return e;
  publishRequest r;
  if (v->is_null()) return r;
  auto tok = stringMember(*v, "token", "publishRequest");
  if (!tok) return tok.error();
  r.Token = std::move(*tok);
  if (const Json* ep = Member(*v, "endpoint")) {
    auto parsed = parseEndpoint(*ep);
    if (!parsed) return parsed.error();
    r.endpoint = std::move(*parsed);
  }
  return r;
}

Result<publishResponse> parsePublishResponse(std::string_view body) {
  auto v = ParseJSON(body);
  if (!v) return v.error();
  if (Error e = RequireObject(*v, "publishResponse")) return e;
  publishResponse r;
  if (v->is_null()) return r;
  auto ok = GetBool(*v, "ok", "publishResponse");
  if (!ok) return ok.error();
  r.OK = ok->value_or(false);
  auto err = stringMember(*v, "error", "publishResponse");
  if (!err) return err.error();
  r.Error = std::move(*err);
  return r;
}

Result<awaitResponse> parseAwaitResponse(std::string_view body) {
  auto v = ParseJSON(body);
  if (!v) return v.error();
  if (Error e = RequireObject(*v, "awaitResponse")) return e;
  awaitResponse r;
  if (v->is_null()) return r;
  auto ready = GetBool(*v, "ready", "awaitResponse");
  if (!ready) return ready.error();
  r.Ready = ready->value_or(false);
  if (const Json* ep = Member(*v, "endpoint"); ep && !ep->is_null()) {
    auto parsed = parseEndpoint(*ep);
    if (!parsed) return parsed.error();
    r.Endpoint = std::move(*parsed);
  }
  auto err = stringMember(*v, "error", "awaitResponse");
  if (!err) return err.error();
  r.Error = std::move(*err);
  return r;
}

}  // namespace wux::rendezvous
