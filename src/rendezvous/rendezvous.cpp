#include "rendezvous/rendezvous.hpp"

#include <algorithm>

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

// A list of texts; a missing or null member is an empty list, a null item an
// empty text.
Result<std::vector<std::string>> stringList(const Json& obj, std::string_view name, std::string_view where) {
  std::vector<std::string> out;
  const Json* c = Member(obj, name);
  if (!c || c->is_null()) return out;
  if (!c->is_array()) {
    return Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type []string", c->type_name(), where, name));
  }
  for (const Json& item : *c) {
    if (item.is_null()) {
      out.emplace_back();
    } else if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      return Error(
          fmt::format("json: cannot unmarshal {} into field {}.{} of type string", item.type_name(), where, name));
    }
  }
  return out;
}

void putU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void putField(std::string& out, std::string_view f) {
  putU32(out, static_cast<uint32_t>(f.size()));
  out.append(f);
}

void putList(std::string& out, const std::vector<std::string>& items) {
  putU32(out, static_cast<uint32_t>(items.size()));
  for (const std::string& i : items) putField(out, i);
}

// Entries of a list of addresses (candidates, relay) that pass validateCandidate,
// at most `max` of them.
std::vector<std::string> usableAddrs(const std::vector<std::string>& in, size_t max) {
  std::vector<std::string> out;
  for (const std::string& c : in) {
    if (out.size() == max) break;
    if (!validateCandidate(c)) out.push_back(c);
  }
  return out;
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

Error validateWord(std::string_view word) {
  if (word.empty()) return Error("为空");
  if (word.size() > kWordMax) return Errorf("长度超过 {}", kWordMax);
  for (size_t i = 0; i < word.size(); ++i) {
    const auto c = static_cast<unsigned char>(word[i]);
    if (!isURLSafeByte(c) && c != '.') return Errorf("第 {} 字节非法(只允许 A-Z a-z 0-9 . - _)", i);
  }
  return {};
}

Error validateNonce(std::string_view nonce) {
  if (nonce.size() < kNonceMin || nonce.size() > kNonceMax) {
    return Errorf("长度必须在 {}..{} 之间,得到 {}", kNonceMin, kNonceMax, nonce.size());
  }
  for (size_t i = 0; i < nonce.size(); ++i) {
    if (!isURLSafeByte(static_cast<unsigned char>(nonce[i]))) return Errorf("第 {} 字节非法(只允许 A-Z a-z 0-9 - _)", i);
  }
  return {};
}

namespace {

// The members that original publishers leave out.
Error validateExtensions(const Endpoint& ep) {
  if (ep.Version < 0) return Errorf("{}: version 必须大于 0,得到 {}", W(ErrInvalidEndpoint), ep.Version);
  if (ep.Relay.size() > kMaxRelay) {
    return Errorf("{}: relay 数量最多 {} 个,得到 {}", W(ErrInvalidEndpoint), kMaxRelay, ep.Relay.size());
  }
  for (size_t i = 0; i < ep.Relay.size(); ++i) {
    if (Error e = validateCandidate(ep.Relay[i])) return Errorf("{}: relay[{}] {}", W(ErrInvalidEndpoint), i, e);
  }
  if (!ep.Status.empty()) {
    if (Error e = validateWord(ep.Status)) return Errorf("{}: status {}", W(ErrInvalidEndpoint), e);
  }
  if (ep.Caps.size() > kMaxCaps) {
    return Errorf("{}: caps 数量最多 {} 个,得到 {}", W(ErrInvalidEndpoint), kMaxCaps, ep.Caps.size());
  }
  for (size_t i = 0; i < ep.Caps.size(); ++i) {
    if (Error e = validateWord(ep.Caps[i])) return Errorf("{}: caps[{}] {}", W(ErrInvalidEndpoint), i, e);
  }
  if (!ep.Nonce.empty()) {
    if (Error e = validateNonce(ep.Nonce)) return Errorf("{}: nonce {}", W(ErrInvalidEndpoint), e);
  }
  if (!ep.PeerNonce.empty()) {
    if (Error e = validateNonce(ep.PeerNonce)) return Errorf("{}: peer_nonce {}", W(ErrInvalidEndpoint), e);
  }
  if (!ep.MAC.empty()) {
    bool ok = ep.MAC.size() == kMACLen;
    for (char c : ep.MAC) ok = ok && isURLSafeByte(static_cast<unsigned char>(c));
    if (!ok) return Errorf("{}: mac 必须是 {} 个 base64url 字符", W(ErrInvalidEndpoint), kMACLen);
  }
  return {};
}

}  // namespace

Error validateEndpoint(const Endpoint& ep) {
  if (Error e = validatePeerID(ep.PeerID)) return Errorf("{}: peer_id {}", W(ErrInvalidEndpoint), e);
  if (Error e = validatePubKey(ep.PubKey)) return Errorf("{}: pub_key {}", W(ErrInvalidEndpoint), e);
  const size_t n = ep.Candidates.size();
  const size_t least = ep.Nonce.empty() ? 1 : 0;
  if (n < least || n > kMaxCandidates) {
    return Errorf("{}: candidates 数量必须在 {}..{} 之间,得到 {}", W(ErrInvalidEndpoint), least, kMaxCandidates, n);
  }
  for (size_t i = 0; i < n; ++i) {
    if (Error e = validateCandidate(ep.Candidates[i])) {
      return Errorf("{}: candidates[{}] {}", W(ErrInvalidEndpoint), i, e);
    }
  }
  if (Error e = validateName(ep.Name)) return Errorf("{}: {}", W(ErrInvalidEndpoint), e);
  return validateExtensions(ep);
}

Result<Endpoint> sanitizePeer(const Endpoint& ep) {
  if (Error e = validatePeerID(ep.PeerID)) return Errorf("peer_id {}", e);
  if (Error e = validatePubKey(ep.PubKey)) return Errorf("pub_key {}", e);
  Endpoint out{ep.PeerID, ep.PubKey, usableAddrs(ep.Candidates, kMaxCandidates), sanitizeName(ep.Name)};
  // A door record carries a nonce instead of addresses.
  if (out.Candidates.empty() && validateNonce(ep.Nonce)) return Error("没有可用的候选地址");
  // The newer members are kept where they are well-formed and dropped
  // otherwise; a record changed here no longer matches its MAC.
  out.Version = std::max<int64_t>(ep.Version, 0);
  out.Relay = usableAddrs(ep.Relay, kMaxRelay);
  if (!validateWord(ep.Status)) out.Status = ep.Status;
  for (const std::string& c : ep.Caps) {
    if (out.Caps.size() < kMaxCaps && !validateWord(c)) out.Caps.push_back(c);
  }
  if (!validateNonce(ep.Nonce)) out.Nonce = ep.Nonce;
  if (!validateNonce(ep.PeerNonce)) out.PeerNonce = ep.PeerNonce;
  Endpoint macOnly;
  macOnly.MAC = ep.MAC;
  if (!validateExtensions(macOnly)) out.MAC = ep.MAC;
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

std::string recordCanonical(std::string_view token, std::string_view role, const Endpoint& ep) {
  std::string out;
  putField(out, "wux-record-v1");
  putField(out, token);
  putField(out, role);
  putField(out, ep.PeerID);
  putField(out, ep.PubKey);
  putField(out, ep.Name);
  putList(out, ep.Candidates);
  putList(out, ep.Relay);
  const auto v = static_cast<uint64_t>(ep.Version);
  putU32(out, static_cast<uint32_t>(v >> 32));
  putU32(out, static_cast<uint32_t>(v));
  putField(out, ep.Status);
  putList(out, ep.Caps);
  if (!ep.Nonce.empty() || !ep.PeerNonce.empty()) {
    putField(out, ep.Nonce);
    putField(out, ep.PeerNonce);
  }
  return out;
}

OrderedJson endpointJSON(const Endpoint& ep) {
  OrderedJson j = OrderedJson::object();
  j["peer_id"] = ep.PeerID;
  j["pub_key"] = ep.PubKey;
  j["candidates"] = ep.Candidates;
  j["name"] = ep.Name;
  if (ep.Version != 0) j["version"] = ep.Version;
  if (!ep.Relay.empty()) j["relay"] = ep.Relay;
  if (!ep.Status.empty()) j["status"] = ep.Status;
  if (!ep.Caps.empty()) j["caps"] = ep.Caps;
  if (!ep.Nonce.empty()) j["nonce"] = ep.Nonce;
  if (!ep.PeerNonce.empty()) j["peer_nonce"] = ep.PeerNonce;
  if (!ep.MAC.empty()) j["mac"] = ep.MAC;
  return j;
}

OrderedJson turnJSON(const TurnCredentials& t) {
  OrderedJson j = OrderedJson::object();
  j["username"] = t.Username;
  j["password"] = t.Password;
  j["ttl"] = t.TTL;
  j["servers"] = t.Servers;
  if (!t.Transports.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const TurnServer& s : t.Transports) {
      OrderedJson e = OrderedJson::object();
      e["transport"] = s.Transport;
      e["server"] = s.Address;
      if (!s.Name.empty()) e["name"] = s.Name;
      list.push_back(std::move(e));
    }
    j["transports"] = std::move(list);
  }
  return j;
}

std::string encodePublishRequest(const publishRequest& r) {
  OrderedJson j = OrderedJson::object();
  j["token"] = r.Token;
  j["endpoint"] = endpointJSON(r.endpoint);
  if (!r.WriteKey.empty()) j["write_key"] = r.WriteKey;
  return DumpCompact(j);
}

std::string encodePublishResponse(const publishResponse& r) {
  OrderedJson j = OrderedJson::object();
  j["ok"] = r.OK;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (!r.WriteKey.empty()) j["write_key"] = r.WriteKey;
  if (r.Turn) j["turn"] = turnJSON(*r.Turn);
  return DumpCompact(j);
}

std::string encodeAwaitResponse(const awaitResponse& r) {
  OrderedJson j = OrderedJson::object();
  j["ready"] = r.Ready;
  if (r.Endpoint) j["endpoint"] = endpointJSON(*r.Endpoint);
  if (!r.Others.empty()) {
    OrderedJson others = OrderedJson::array();
    for (const Endpoint& ep : r.Others) others.push_back(endpointJSON(ep));
    j["others"] = std::move(others);
  }
  if (!r.Error.empty()) j["error"] = r.Error;
  if (r.Registered) j["registered"] = *r.Registered;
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
  auto cands = stringList(v, "candidates", kEndpointWhere);
  if (!cands) return cands.error();
  ep.Candidates = std::move(*cands);
  auto version = GetInt(v, "version", kEndpointWhere);
  if (!version) return version.error();
  ep.Version = version->value_or(0);
  auto relay = stringList(v, "relay", kEndpointWhere);
  if (!relay) return relay.error();
  ep.Relay = std::move(*relay);
  auto status = stringMember(v, "status", kEndpointWhere);
  if (!status) return status.error();
  ep.Status = std::move(*status);
  auto caps = stringList(v, "caps", kEndpointWhere);
  if (!caps) return caps.error();
  ep.Caps = std::move(*caps);
  auto nonce = stringMember(v, "nonce", kEndpointWhere);
  if (!nonce) return nonce.error();
  ep.Nonce = std::move(*nonce);
  auto peerNonce = stringMember(v, "peer_nonce", kEndpointWhere);
  if (!peerNonce) return peerNonce.error();
  ep.PeerNonce = std::move(*peerNonce);
  auto mac = stringMember(v, "mac", kEndpointWhere);
  if (!mac) return mac.error();
  ep.MAC = std::move(*mac);
  return ep;
}

namespace {

// The "transports" entries that can be used; anything else (a transport
// not known here, a missing server, a member of the wrong type) is
// skipped, so a service that adds kinds later costs nobody the others.
std::vector<TurnServer> turnTransports(const Json& v) {
  constexpr std::string_view where = "TurnServer";
  std::vector<TurnServer> out;
  const Json* list = Member(v, "transports");
  if (!list || !list->is_array()) return out;
  for (const Json& item : *list) {
    if (out.size() == kMaxTurnServers) break;
    if (!item.is_object()) continue;
    auto transport = GetString(item, "transport", where);
    auto server = GetString(item, "server", where);
    auto name = GetString(item, "name", where);
    if (!transport || !*transport || !server || !*server || (*server)->empty() || !name) continue;
    const std::string& tr = **transport;
    if (tr != "udp" && tr != "tcp" && tr != "tls") continue;
    out.push_back({tr, **server, name->value_or("")});
  }
  return out;
}

}  // namespace

Result<TurnCredentials> parseTurn(const Json& v) {
  constexpr std::string_view where = "TurnCredentials";
  if (Error e = RequireObject(v, where)) return e;
  TurnCredentials t;
  if (v.is_null()) return t;
  auto user = stringMember(v, "username", where);
  if (!user) return user.error();
  auto pass = stringMember(v, "password", where);
  if (!pass) return pass.error();
  auto ttl = GetInt(v, "ttl", where);
  if (!ttl) return ttl.error();
  auto servers = stringList(v, "servers", where);
  if (!servers) return servers.error();
  t.Username = std::move(*user);
  t.Password = std::move(*pass);
  t.TTL = ttl->value_or(0);
  t.Servers = std::move(*servers);
  t.Transports = turnTransports(v);
  return t;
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
  auto key = stringMember(*v, "write_key", "publishRequest");
  if (!key) return key.error();
  r.WriteKey = std::move(*key);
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
  auto key = stringMember(*v, "write_key", "publishResponse");
  if (!key) return key.error();
  r.WriteKey = std::move(*key);
  if (const Json* t = Member(*v, "turn"); t && !t->is_null()) {
    auto turn = parseTurn(*t);
    if (!turn) return turn.error();
    r.Turn = std::move(*turn);
  }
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
  if (const Json* others = Member(*v, "others"); others && !others->is_null()) {
    if (!others->is_array()) {
      return Error(fmt::format("json: cannot unmarshal {} into field awaitResponse.others of type []Endpoint",
                               others->type_name()));
    }
    for (const Json& item : *others) {
      auto parsed = parseEndpoint(item);
      if (!parsed) return parsed.error();
      r.Others.push_back(std::move(*parsed));
    }
  }
  auto err = stringMember(*v, "error", "awaitResponse");
  if (!err) return err.error();
  r.Error = std::move(*err);
  auto registered = GetBool(*v, "registered", "awaitResponse");
  if (!registered) return registered.error();
  r.Registered = *registered;
  return r;
}

std::string encodeWatchRequest(const watchRequest& r) {
  OrderedJson j = OrderedJson::object();
  j["self"] = r.Self;
  j["wait"] = r.Wait;
  OrderedJson items = OrderedJson::array();
  for (const WatchItem& it : r.Items) {
    OrderedJson o = OrderedJson::object();
    o["token"] = it.Token;
    if (it.Since != 0) o["since"] = it.Since;
    items.push_back(std::move(o));
  }
  j["tokens"] = std::move(items);
  return DumpCompact(j);
}

std::string encodeWatchResponse(const watchResponse& r) {
  OrderedJson j = OrderedJson::object();
  OrderedJson news = OrderedJson::array();
  for (const WatchNews& n : r.News) {
    OrderedJson o = OrderedJson::object();
    o["token"] = n.Token;
    OrderedJson recs = OrderedJson::array();
    for (const Endpoint& ep : n.Records) recs.push_back(endpointJSON(ep));
    o["records"] = std::move(recs);
    news.push_back(std::move(o));
  }
  j["news"] = std::move(news);
  if (!r.Unregistered.empty()) j["unregistered"] = r.Unregistered;
  if (!r.Error.empty()) j["error"] = r.Error;
  return DumpCompact(j);
}

namespace {

// A member that must be an array of objects (missing or null: none).
Result<std::vector<const Json*>> objectList(const Json& v, std::string_view name, std::string_view where) {
  std::vector<const Json*> out;
  const Json* list = Member(v, name);
  if (!list || list->is_null()) return out;
  if (!list->is_array()) {
    return Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type []object", list->type_name(), where,
                             name));
  }
  for (const Json& item : *list) {
    if (Error e = RequireObject(item, where)) return e;
    out.push_back(&item);
  }
  return out;
}

}  // namespace

Result<watchRequest> parseWatchRequest(std::string_view body) {
  constexpr std::string_view where = "watchRequest";
  auto v = ParseJSON(body);
  if (!v) return v.error();
  if (Error e = RequireObject(*v, where)) return e;
  watchRequest r;
  if (v->is_null()) return r;
  auto self = stringMember(*v, "self", where);
  if (!self) return self.error();
  r.Self = std::move(*self);
  auto wait = GetInt(*v, "wait", where);
  if (!wait) return wait.error();
  r.Wait = wait->value_or(0);
  auto items = objectList(*v, "tokens", where);
  if (!items) return items.error();
  for (const Json* o : *items) {
    WatchItem it;
    auto tok = stringMember(*o, "token", where);
    if (!tok) return tok.error();
    auto since = GetInt(*o, "since", where);
    if (!since) return since.error();
    it.Token = std::move(*tok);
    it.Since = since->value_or(0);
    r.Items.push_back(std::move(it));
  }
  return r;
}

Result<watchResponse> parseWatchResponse(std::string_view body) {
  constexpr std::string_view where = "watchResponse";
  auto v = ParseJSON(body);
  if (!v) return v.error();
  if (Error e = RequireObject(*v, where)) return e;
  watchResponse r;
  if (v->is_null()) return r;
  auto news = objectList(*v, "news", where);
  if (!news) return news.error();
  for (const Json* o : *news) {
    WatchNews n;
    auto tok = stringMember(*o, "token", where);
    if (!tok) return tok.error();
    n.Token = std::move(*tok);
    auto recs = objectList(*o, "records", where);
    if (!recs) return recs.error();
    for (const Json* rec : *recs) {
      auto ep = parseEndpoint(*rec);
      if (!ep) return ep.error();
      n.Records.push_back(std::move(*ep));
    }
    r.News.push_back(std::move(n));
  }
  auto unreg = stringList(*v, "unregistered", where);
  if (!unreg) return unreg.error();
  r.Unregistered = std::move(*unreg);
  auto err = stringMember(*v, "error", where);
  if (!err) return err.error();
  r.Error = std::move(*err);
  return r;
}

Error validateWatch(const watchRequest& r, size_t maxTokens) {
  if (Error e = validatePeerID(r.Self)) return Errorf("self {}", e);
  if (r.Items.empty() || r.Items.size() > maxTokens) {
    return Errorf("tokens 数量必须在 1..{} 之间,得到 {}", maxTokens, r.Items.size());
  }
  for (size_t i = 0; i < r.Items.size(); ++i) {
    if (Error e = validateToken(r.Items[i].Token)) return Errorf("tokens[{}]: {}", i, e);
    if (r.Items[i].Since < 0) return Errorf("tokens[{}]: since 不能是负数", i);
    for (size_t j = 0; j < i; ++j) {
      if (r.Items[j].Token == r.Items[i].Token) return Errorf("tokens[{}] 和 tokens[{}] 重复", j, i);
    }
  }
  return {};
}

}  // namespace wux::rendezvous
