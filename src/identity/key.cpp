// Key values, their text form, fingerprints, key generation and the
// lenient base64 decoder shared with invite codes.
#include <sodium.h>

#include <cstring>
#include <mutex>

#include "base/text.hpp"
#include "identity/identity.hpp"

namespace wux::identity {

namespace {

constexpr std::string_view kFingerprintAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// libsodium must be initialised once before its random source is used.
void ensureSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no safe way on without a random source
  });
}

struct DecodeMap {
  uint8_t v[256];
  explicit DecodeMap(std::string_view alphabet) {
    std::memset(v, 0xff, sizeof v);
    for (size_t i = 0; i < alphabet.size(); ++i) v[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  }
};

Error corrupt(size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

bool isNewline(char c) { return c == '\n' || c == '\r'; }

// Decodes one group of up to four characters starting at si, the way Go's
// encoding/base64 does it (non-strict: unused low bits need not be zero).
// Returns the index after the group; appends the decoded bytes to out.
Result<size_t> decodeQuantum(std::string& out, std::string_view src, size_t si, const DecodeMap& map, bool padded) {
  uint8_t dbuf[4] = {0, 0, 0, 0};
  size_t dlen = 4;
  Error trailing;
  for (size_t j = 0; j < 4; ++j) {
    if (si == src.size()) {
      if (j == 0) return si;
      if (j == 1 || padded) return corrupt(si - j);
      dlen = j;
      break;
    }
    const char in = src[si++];
    const uint8_t o = map.v[static_cast<uint8_t>(in)];
    if (o != 0xff) {
      dbuf[j] = o;
      continue;
    }
    if (isNewline(in)) {
      --j;
      continue;
    }
    if (!padded || in != '=') return corrupt(si - 1);
    // Padding: it must come at the third or fourth place and end the input.
    if (j < 2) return corrupt(si - 1);
    if (j == 2) {
      while (si < src.size() && isNewline(src[si])) ++si;
      if (si == src.size()) return corrupt(src.size());
      if (src[si] != '=') return corrupt(si - 1);
      ++si;
    }
    while (si < src.size() && isNewline(src[si])) ++si;
    if (si < src.size()) trailing = corrupt(si);
    dlen = j;
    break;
  }
  const uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 | dbuf[3];
  const char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8), static_cast<char>(val)};
  out.append(bytes, dlen - 1);
  if (trailing) return trailing;
  return si;
}

Result<std::string> decodeBase64(std::string_view src, const DecodeMap& map, bool padded) {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < src.size()) {
    auto next = decodeQuantum(out, src, si, map, padded);
    if (!next) {
      sodium_memzero(out.data(), out.size());
      return next.error();
    }
    si = *next;
  }
  return out;
}

std::string encodeBase64(std::string_view bytes, int variant) {
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

}  // namespace

Result<std::string> decodeBase64Any(std::string_view text) {
  static const DecodeMap stdMap(kStdAlphabet);
  static const DecodeMap urlMap(kURLAlphabet);
  auto first = decodeBase64(text, stdMap, true);
  if (first) return first;
  if (auto r = decodeBase64(text, urlMap, true)) return r;
  if (auto r = decodeBase64(text, stdMap, false)) return r;
  if (auto r = decodeBase64(text, urlMap, false)) return r;
  return first.error();
}

std::string base64Std(std::string_view bytes) { return encodeBase64(bytes, sodium_base64_VARIANT_ORIGINAL); }

std::string base64RawURL(std::string_view bytes) {
  return encodeBase64(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string Key::String() const {
  return base64Std(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

Error Key::UnmarshalText(std::string_view text) {
  auto k = ParseKey(text);
  if (!k) return k.error();
  *this = *k;
  return {};
}

bool Key::IsZero() const { return sodium_is_zero(b.data(), b.size()) == 1; }

void Key::Wipe() { sodium_memzero(b.data(), b.size()); }

std::string groupedBase32(std::string_view bytes, size_t chars, size_t group) {
  std::string out;
  for (size_t i = 0; i < chars && 5 * i + 5 <= 8 * bytes.size(); ++i) {
    if (i > 0 && i % group == 0) out += '-';
    unsigned v = 0;
    for (size_t bit = 5 * i; bit < 5 * i + 5; ++bit) {
      v = v << 1 | ((static_cast<uint8_t>(bytes[bit / 8]) >> (7 - bit % 8)) & 1u);
    }
    out += kFingerprintAlphabet[v];
  }
  return out;
}

std::string fingerprintOfDigest(const std::array<uint8_t, 32>& digest) {
  return groupedBase32(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), 20, 4);
}

std::string Key::Fingerprint() const {
  return fingerprintOfDigest(Sha256(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
}

Result<Key> ParseKey(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return Errorf("{}: 空字符串", W(ErrKeyBase64));
  auto raw = decodeBase64Any(text);
  if (!raw) return Errorf("{}: {}", W(ErrKeyBase64), raw.error());
  Key k;
  if (raw->size() != k.b.size()) {
    const size_t n = raw->size();
    sodium_memzero(raw->data(), raw->size());
    return Errorf("{}: 解出 {} 字节,应当是 {} 字节", W(ErrKeyLength), n, k.b.size());
  }
  std::memcpy(k.b.data(), raw->data(), k.b.size());
  sodium_memzero(raw->data(), raw->size());
  return k;
}

void clamp(Key& k) {
  k.b[0] &= 248;
  k.b[31] &= 127;
  k.b[31] |= 64;
}

Result<Key> publicFromPrivate(const Key& priv) {
  if (priv.IsZero()) return Errorf("{}: 私钥为空", W(ErrZeroKey));
  Key pub;
  // crypto_scalarmult_base clamps the scalar itself and fails on an
  // all-zero result (a low-order point).
  if (crypto_scalarmult_base(pub.b.data(), priv.b.data()) != 0) {
    return Errorf("wux/identity: 由私钥推公钥失败: {}", W(Error("x25519: bad scalar: all-zero output")));
  }
  return pub;
}

std::array<uint8_t, 32> Sha256(std::string_view data) {
  std::array<uint8_t, 32> out;
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return out;
}

Error RandomBytes(uint8_t* buf, size_t n) {
  ensureSodium();
  randombytes_buf(buf, n);
  return {};
}

Result<Identity> Generate(std::string_view name) {
  if (Error err = ValidateName(TrimSpace(name))) return Errorf("wux/identity: 名字不能用: {},请换一个名字", err);
  Identity id;
  if (Error err = RandomBytes(id.Private.b.data(), id.Private.b.size())) {
    return Errorf("wux/identity: 读随机数失败: {}", W(err));
  }
  clamp(id.Private);
  auto pub = publicFromPrivate(id.Private);
  if (!pub) return pub.error();
  id.Public = *pub;
  id.Name = std::string(TrimSpace(name));
  return id;
}

}  // namespace wux::identity
