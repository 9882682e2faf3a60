// The STUN codec against hand-built messages.
#include "nat/stun.hpp"

#include <gtest/gtest.h>


#include "stun_util.hpp"

namespace wux::nat {
namespace {

using test::Attr;
using test::Msg;
using test::operator+;
using Buf = std::vector<uint8_t>;

const stunTxID kID{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const stunTxID kOtherID{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0, 1, 2, 3, 4, 5};

// XOR-MAPPED-ADDRESS for 192.0.2.1:32853 and the plain MAPPED-ADDRESS of 198.51.100.1:1000.
const Buf kXor192{0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43};
const Buf kPlain198{0x00, 0x01, 0x03, 0xE8, 198, 51, 100, 1};
const Buf kXor203{0x00, 0x01, static_cast<uint8_t>(0x1000 >> 8 ^ 0x21), 0x12, 203 ^ 0x21, 0 ^ 0x12, 113 ^ 0xA4, 7 ^ 0x42};

Buf xorV6(const std::array<uint8_t, 16>& addr, uint16_t port, const stunTxID& id) {
  Buf v{0x00, 0x02, static_cast<uint8_t>((port ^ 0x2112) >> 8), static_cast<uint8_t>((port ^ 0x2112) & 0xff)};
  std::array<uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
  std::copy(id.begin(), id.end(), mask.begin() + 4);
  for (size_t i = 0; i < 16; ++i) v.push_back(addr[i] ^ mask[i]);
  return v;
}

TEST(StunCodec, EncodesTheBindingRequest) {
  auto req = encodeBindingRequest(kID);
  Buf want{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(Buf(req.begin(), req.end()), want);
  auto a = newSTUNTxID(), b = newSTUNTxID();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(StunCodec, ParsesBindingResponsesAndRejectsMalformedOnes) {
  std::array<uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 198, mapped[13] = 51, mapped[14] = 100, mapped[15] = 7;
  std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 9;

  Buf twentyFour = Msg(0x0101, kID, Attr(0x0020, kXor192));
  twentyFour.resize(24);  // the length field still says 12
  Buf lenEight = Msg(0x0101, kID, {});
  lenEight[3] = 8;
  lenEight.resize(24);
  Buf lenEightPlus = Msg(0x0101, kID, Attr(0x0001, kPlain198));
  lenEightPlus.insert(lenEightPlus.end(), {9, 9, 9, 9});
  Buf firstByte = Msg(0x0101, kID, {});
  firstByte[0] = 0x80;
  firstByte[4] = 0;  // a bad cookie too: the first byte is looked at first
  Buf noCookie = Msg(0x0101, kID, {});
  noCookie[4] = noCookie[5] = noCookie[6] = noCookie[7] = 0;
  Buf oddLength = Msg(0x0101, kID, {});
  oddLength[3] = 6;
  oddLength.resize(26);
  Buf unknown5 = Attr(0x8022, Buf{1, 2, 3, 4, 5});
  ASSERT_EQ(unknown5.size(), 12u);

  struct Case {
    const char* name;
    Buf msg;
    std::string want;        // an address text, or the error text
    const Kind* kind = nullptr;
  };
  const std::string mal = "wux: STUN 报文不合法: ";
  const std::string srv = "wux: STUN 服务器返回错误: ";
  std::vector<Case> cases = {
      {"no attributes", Msg(0x0101, kID, {}), "wux: STUN 响应里没有映射地址", &ErrSTUNNoAddress},
      {"xor value from the docs", Msg(0x0101, kID, Attr(0x0020, kXor192)), "192.0.2.1:32853"},
      {"plain only", Msg(0x0101, kID, Attr(0x0001, kPlain198)), "198.51.100.1:1000"},
      {"plain then xor", Msg(0x0101, kID, Attr(0x0001, kPlain198) + Attr(0x0020, kXor192)), "192.0.2.1:32853"},
      {"xor then plain", Msg(0x0101, kID, Attr(0x0020, kXor192) + Attr(0x0001, kPlain198)), "192.0.2.1:32853"},
      {"second xor wins", Msg(0x0101, kID, Attr(0x0020, kXor192) + Attr(0x0020, kXor203)), "203.0.113.7:4096"},
      {"mapped v6 becomes v4", Msg(0x0101, kID, Attr(0x0020, xorV6(mapped, 5000, kID))), "198.51.100.7:5000"},
      {"v6 address", Msg(0x0101, kID, Attr(0x0020, xorV6(v6, 5000, kID))), "[2001:db8::9]:5000"},
      {"padding after a 5-byte attribute", Msg(0x0101, kID, unknown5 + Attr(0x0020, kXor192)), "192.0.2.1:32853"},
      {"comprehension-required attribute skipped", Msg(0x0101, kID, Attr(0x0003, Buf{0, 0, 0, 0}) + Attr(0x0020, kXor192)),
       "192.0.2.1:32853"},
      {"trailing bytes after the attribute area", lenEightPlus, "198.51.100.1:1000"},
      {"short header", Buf(19, 0), mal + "只有 19 字节,不足一个头部", &ErrSTUNMalformed},
      {"top bits before cookie", firstByte, mal + "首字节最高两位不为 0", &ErrSTUNMalformed},
      {"zero cookie", noCookie, mal + "magic cookie 是 0x00000000", &ErrSTUNMalformed},
      {"length not multiple of 4", oddLength, mal + "属性区长度 6 不是 4 的倍数", &ErrSTUNMalformed},
      {"declared area too long", lenEight, mal + "声明属性区 8 字节但报文只有 24 字节", &ErrSTUNMalformed},
      {"truncated datagram", twentyFour, mal + "声明属性区 12 字节但报文只有 24 字节", &ErrSTUNMalformed},
      {"error response 401", Msg(0x0111, kID, Attr(0x0009, Buf{0, 0, 4, 1, 'U', 'n', 'a', 'u', 't', 'h', 'o', 'r', 'i', 'z', 'e', 'd'})),
       srv + "401 Unauthorized", &ErrSTUNServer},
      {"error code without reason", Msg(0x0111, kID, Attr(0x0009, Buf{0, 0, 5, 0})), srv + "500", &ErrSTUNServer},
      {"error reason kept verbatim", Msg(0x0111, kID, Attr(0x0009, Buf{0, 0, 0xfc, 199, ' ', 'x', ' '})), srv + "599  x ",
       &ErrSTUNServer},
      {"error response without ERROR-CODE", Msg(0x0111, kID, {}), srv + "未给出 ERROR-CODE", &ErrSTUNServer},
      {"3-byte ERROR-CODE", Msg(0x0111, kID, Attr(0x0009, Buf{0, 0, 4})), srv + "ERROR-CODE 属性不完整", &ErrSTUNServer},
      {"error response with a broken address", Msg(0x0111, kID, Attr(0x0009, Buf{0, 0, 4, 1}) + Attr(0x0001, Buf{0, 1, 0})),
       mal + "地址属性只有 3 字节", &ErrSTUNMalformed},
      {"broken address beside a good one", Msg(0x0101, kID, Attr(0x0020, kXor192) + Attr(0x0001, Buf{0, 1, 0, 1, 1})),
       mal + "IPv4 地址属性只有 5 字节", &ErrSTUNMalformed},
      {"short v6 address", Msg(0x0101, kID, Attr(0x0020, Buf{0, 2, 0, 1, 1, 2, 3, 4})), mal + "IPv6 地址属性只有 8 字节",
       &ErrSTUNMalformed},
      {"unknown family", Msg(0x0101, kID, Attr(0x0020, Buf{0, 3, 0, 1, 1, 2, 3, 4})), mal + "未知地址族 0x03", &ErrSTUNMalformed},
      {"a request is no response", Msg(0x0001, kID, Attr(0x0020, kXor192)), mal + "非预期消息类型 0x0001", &ErrSTUNMalformed},
      {"another transaction", Msg(0x0101, kOtherID, Attr(0x0020, kXor192)),
       "wux: STUN transaction ID 不匹配: 收到 aabbccddeeff000102030405,期望 0102030405060708090a0b0c", &ErrSTUNTxID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseBindingResponse(c.msg, kID);
    if (c.kind == nullptr) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->String(), c.want);
    } else {
      ASSERT_FALSE(got) << got->String();
      EXPECT_EQ(got.error().text(), c.want);
      EXPECT_TRUE(Is(got.error(), *c.kind));
    }
  }
}

TEST(StunCodec, WalkStopsAtTheEndAndReportsOverruns) {
  struct Case {
    const char* name;
    Buf attrs;
    std::vector<uint16_t> types;
    std::string err;
  };
  Buf xorShort = {0x00, 0x20, 0x00, 0x08, 1, 2, 3, 4, 5, 6};
  std::vector<Case> cases = {
      {"last padding missing", {0x80, 0x22, 0x00, 0x05, 1, 2, 3, 4, 5}, {0x8022}, ""},
      {"trailing 3 bytes ignored", {0x80, 0x22, 0x00, 0x00, 7, 7, 7}, {0x8022}, ""},
      {"value runs past the end", xorShort, {}, "wux: STUN 报文不合法: 属性 0x0020 声明 8 字节,但只剩 6 字节"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint16_t> seen;
    Error e = walkSTUNAttrs(c.attrs, [&](uint16_t t, Bytes) -> Error {
      seen.push_back(t);
      return {};
    });
    EXPECT_EQ(seen, c.types);
    EXPECT_EQ(e.text(), c.err);
    if (!c.err.empty()) {
      EXPECT_TRUE(Is(e, ErrSTUNMalformed));
    }
  }
  // A visitor's error ends the walk unchanged.
  Error stop("stop");
  int calls = 0;
  Error e = walkSTUNAttrs(Attr(1, Buf{0, 0, 0, 0}) + Attr(2, Buf{}), [&](uint16_t, Bytes) {
    ++calls;
    return stop;
  });
  EXPECT_TRUE(e.same(stop));
  EXPECT_EQ(calls, 1);
}

TEST(StunCodec, TxIDPrecheck) {
  auto resp = Msg(0x0101, kID, Attr(0x0020, kXor192));
  EXPECT_EQ(stunTxIDOf(resp), kID);
  Buf bad = resp;
  bad[0] = 0x40;
  EXPECT_FALSE(stunTxIDOf(bad));
  bad = resp;
  bad[7] = 0;
  EXPECT_FALSE(stunTxIDOf(bad));
  EXPECT_FALSE(stunTxIDOf(Bytes(resp).first(19)));
  // The pre-check is cheap: a message broken further on still has an ID.
  Buf broken = resp;
  broken[3] = 200;
  EXPECT_EQ(stunTxIDOf(broken), kID);
}

TEST(StunServers, ParsesTheSettingAndRefusesWhatTheSocketCannotUse) {
  EXPECT_EQ(DefaultSTUNServers().size(), 4u);
  struct Case {
    const char* text;
    std::vector<std::string> want;
    const char* err;
  };
  std::vector<Case> cases = {
      {" 203.0.113.3:3478, ,203.0.113.4 ", {"203.0.113.3:3478", "203.0.113.4"}, nullptr},
      {" , ", {}, nullptr},
      {"", {}, nullptr},
      {"stun.example.test:19302,[::ffff:198.51.100.3]:3478", {"stun.example.test:19302", "[::ffff:198.51.100.3]:3478"}, nullptr},
      // The query reports these itself, as before.
      {"203.0.113.3:abc,203.0.113.3:70000", {"203.0.113.3:abc", "203.0.113.3:70000"}, nullptr},
      {"203.0.113.3:3478,203.0.113.4:0", {},
       "wux: STUN 服务器 \"203.0.113.4:0\" 的端口是 0,请写 1 到 65535 之间的端口"},
      {"stun.example.test:00", {}, "wux: STUN 服务器 \"stun.example.test:00\" 的端口是 0,请写 1 到 65535 之间的端口"},
      {"[2001:db8::1]:3478", {},
       "wux: STUN 服务器 \"[2001:db8::1]:3478\" 是 IPv6 地址,而查询用的是 IPv4 socket,请换成 IPv4 地址或主机名"},
      {"2001:db8::1", {}, "wux: STUN 服务器 \"2001:db8::1\" 是 IPv6 地址,而查询用的是 IPv4 socket,请换成 IPv4 地址或主机名"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseSTUNServers(c.text);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.err);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
  // Queries on a dual-stack socket can ask IPv6 servers; port 0 stays wrong.
  auto dual = ParseSTUNServers("[2001:db8::1]:3478, 203.0.113.3", true);
  ASSERT_TRUE(dual) << dual.error().text();
  EXPECT_EQ(*dual, (std::vector<std::string>{"[2001:db8::1]:3478", "203.0.113.3"}));
  EXPECT_FALSE(ParseSTUNServers("[2001:db8::1]:0", true));
}

TEST(StunServers, ResolvesLiteralsWithoutDNSAndDropsRepeats) {
  auto r = resolveSTUNTargets(Context::Background(),
                              {"198.51.100.1", "198.51.100.1:3478", "[2001:db8::1]:19302", "198.51.100.2:", "::ffff:198.51.100.3",
                               "198.51.100.4:abc", "198.51.100.5:70000"});
  ASSERT_EQ(r.targets.size(), 4u);
  EXPECT_EQ(r.targets[0].name, "198.51.100.1");
  EXPECT_EQ(r.targets[0].addr.String(), "198.51.100.1:3478");
  EXPECT_EQ(r.targets[1].addr.String(), "[2001:db8::1]:19302");
  EXPECT_EQ(r.targets[2].addr.String(), "198.51.100.2:3478");
  EXPECT_EQ(r.targets[3].addr.String(), "198.51.100.3:3478");
  // Only the first failure is kept.
  EXPECT_EQ(r.err.text(), "wux: STUN 服务器 \"198.51.100.4:abc\" 端口不合法: parsing \"abc\": invalid syntax");
}

TEST(StunServers, NoUsableServerIsAnError) {
  auto conn = UDPConn::ListenUDP4();
  ASSERT_TRUE(conn);
  auto r = stunQueryAll(Context::Background(), &*conn, {"198.51.100.4:abc", "198.51.100.5:99999"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "wux: 没有可用的 STUN 服务器: wux: STUN 服务器 \"198.51.100.4:abc\" 端口不合法: parsing \"abc\": invalid syntax");
  auto none = stunQueryAll(Context::Background(), nullptr, {"198.51.100.4"});
  EXPECT_TRUE(Is(none.error(), ErrNoUDPConn));
}

TEST(StunServers, NamesAreLookedUpUnderTheContext) {
  // localhost comes from the hosts file: no query leaves the machine.
  auto r = resolveSTUNTargets(Context::Background(), {"localhost"});
  ASSERT_EQ(r.targets.size(), 1u) << r.err.text();
  EXPECT_EQ(r.targets[0].addr.String(), "127.0.0.1:3478");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto gone = resolveSTUNTargets(ctx, {"stun.example.test:3478"});
  EXPECT_TRUE(gone.targets.empty());
  EXPECT_EQ(gone.err.text(), "wux: 解析 STUN 服务器 \"stun.example.test:3478\" 失败: lookup stun.example.test: context canceled");
  EXPECT_TRUE(Is(gone.err, Canceled));
}

}  // namespace
}  // namespace wux::nat
