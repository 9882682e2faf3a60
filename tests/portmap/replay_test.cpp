// The repair of journaled mappings: records it cannot use are refused with
// a clear error (the repair then keeps the journal), records of other
// packages are not its business, and a mapping made on another network is
// left to run out.
#include <gtest/gtest.h>

#include "portmap/portmap.hpp"

namespace wux::portmap {
namespace {

// Wraps the arguments in a record whose op is kRecordOp, the one UndoRecord acts on; the number 1
// plays no part in what these tests check.
journal::Record rec(Json args) { return journal::Record{1, kRecordOp, std::move(args)}; }

TEST(PortmapRepair, RefusesRecordsItCannotUse) {
  // Both base records are complete, so each case below fails for the one field it removes or
  // spoils. The nonce is 24 hex digits, 12 bytes, the length of a PCP mapping nonce.
  const Json pcp = {{"proto", "PCP"}, {"gateway", "198.51.100.1"}, {"port", 40000}, {"nonce", "0102030405060708090a0b0c"}};
  const Json upnp = {{"proto", "UPnP"}, {"gateway", "198.51.100.1"}, {"port", 40000}, {"external_port", 40000},
                     {"client", "192.168.1.2"}, {"desc", "wux 1-ab"}};
  // Takes the record by value, so erasing a key leaves the shared base intact for the next case.
  auto without = [](Json j, const char* key) {
    j.erase(key);
    return j;
  };
  // Overwrites the key if it exists and adds it otherwise. Calls nest: the NAT-PMP case first
  // swaps proto in the PCP record, then drops port.
  auto with = [](Json j, const char* key, Json v) {
    j[key] = std::move(v);
    return j;
  };
  struct Case {
    std::string name;
    Json args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"PCP without its nonce", without(pcp, "nonce"), "wux: 日志里的 PCP 端口映射记录不完整"},
      {"PCP nonce not hex", with(pcp, "nonce", "0102030405060708090a0bzz"), "wux: 日志里的 PCP 端口映射记录不完整"},
      {"PCP nonce too short", with(pcp, "nonce", "0102"), "wux: 日志里的 PCP 端口映射记录不完整"},
      {"no gateway", without(pcp, "gateway"), "wux: 日志里的 PCP 端口映射记录不完整"},
      {"gateway not an address", with(pcp, "gateway", "router; reboot"), "wux: 日志里的 PCP 端口映射记录不完整"},
      {"port 0", with(pcp, "port", 0), "wux: 日志里的 PCP 端口映射记录不完整"},
      {"port out of range", with(pcp, "port", 70000), "wux: 日志里的 PCP 端口映射记录不完整"},
      {"port as text", with(pcp, "port", "40000"), "wux: 日志里的 PCP 端口映射记录不完整"},
      {"UPnP without description", without(upnp, "desc"), "wux: 日志里的 UPnP 端口映射记录不完整"},
      {"UPnP without external port", without(upnp, "external_port"), "wux: 日志里的 UPnP 端口映射记录不完整"},
      {"UPnP client not an address", with(upnp, "client", "me"), "wux: 日志里的 UPnP 端口映射记录不完整"},
      {"NAT-PMP without port", without(with(pcp, "proto", "NAT-PMP"), "port"), "wux: 日志里的 NAT-PMP 端口映射记录不完整"},
      {"unknown protocol", with(pcp, "proto", "IGDv9"), "wux: 日志里有不认识的端口映射协议 \"IGDv9\""},
      {"no protocol", without(pcp, "proto"), "wux: 日志里有不认识的端口映射协议 \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = UndoRecord(Context::Background(), rec(c.args));
    // The outer value says the record belongs to this package; without this check the dereference
    // below could touch an empty result.
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), c.want);
  }
}

TEST(PortmapRepair, LeavesOtherRecordsAndOtherNetworksAlone) {
  // Another op gives an empty result, which differs from a set result holding no error.
  EXPECT_FALSE(UndoRecord(Context::Background(), journal::Record{1, "route", {{"dst", "0.0.0.0/1"}}}));
  // 198.51.100.1 is nobody's gateway here: nothing is sent, nothing fails.
  for (const char* proto : {"PCP", "NAT-PMP", "UPnP"}) {
    SCOPED_TRACE(proto);
    // One record carries the fields of all three protocols, so only proto changes between rounds.
    auto err = UndoRecord(Context::Background(),
                          rec({{"proto", proto}, {"gateway", "198.51.100.1"}, {"port", 40000},
                               {"nonce", "0102030405060708090a0b0c"}, {"external_port", 40000},
                               {"client", "192.168.1.2"}, {"desc", "wux 1-ab"}}));
    ASSERT_TRUE(err);
    // The inner error converts to false when there is none: the record was recognised and the
    // repair counts as done.
    EXPECT_FALSE(*err) << err->text();
  }
}

}  // namespace
}  // namespace wux::portmap
