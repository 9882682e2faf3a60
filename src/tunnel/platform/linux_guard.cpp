// The Linux engine-port guard: an nftables table of its own that drops
// UDP to the engine's port arriving on any interface but loopback.
#include "tunnel/platform/linux.hpp"

namespace wux::tunnel {

std::string nftGuardTable(int port) { return fmt::format("wux_guard_{}", port); }

std::string nftGuardConf(int port) {
  const std::string t = nftGuardTable(port);
  // As for the exit's table: create and delete first, so a table left by a
  // crash is replaced in the same transaction.
  return fmt::format(
      "# wux: 临时规则,还原方式 nft delete table inet {0}\n"
      "table inet {0}\n"
      "delete table inet {0}\n"
      "table inet {0} {{\n"
      "\tchain input {{\n"
      "\t\ttype filter hook input priority filter - 10; policy accept;\n"
      "\t\tiifname != \"lo\" udp dport {1} drop\n"
      "\t}}\n"
      "}}\n",
      t, port);
}

namespace {

class LinuxGuard : public Guard {
 public:
  explicit LinuxGuard(Runner& r) : run_(r) {}
  std::string guardRules(int port) const override { return nftGuardConf(port); }
  Result<UndoFunc> loadGuard(const Context& ctx, int port, journal::Recorder* j) override {
    auto seq = record(j, "port-guard", {{"port", port}});
    if (!seq) return seq.error();
    if (Error e = run_.runInput(ctx, guardRules(port), "nft", {"-f", "-"}).err)
      return wrapOp(fmt::format("加载 WireGuard 端口 {} 的防护规则", port), e);
    return UndoFunc([this, port, j, seq = *seq](const Context& c) -> Error {
      Error e = remove(c, port);
      if (!e) markDone(j, seq);
      return e;
    });
  }
  std::optional<Error> undo(const Context& ctx, const journal::Record& r) override {
    if (r.op != "port-guard") return std::nullopt;
    const uint64_t port = argUint(r, "port");
    if (port == 0 || port > 65535) return Errorf("wux: 日志里的端口防护记录不对: {}", port);
    return remove(ctx, static_cast<int>(port));
  }

 private:
  Error remove(const Context& c, int port) {
    Error e = run_.runQuiet(c, "nft", {"delete", "table", "inet", nftGuardTable(port)});
    return isGone(e) ? Error() : wrapOp(fmt::format("删除 WireGuard 端口 {} 的防护规则", port), e);
  }

  Runner& run_;
};

}  // namespace

std::unique_ptr<Guard> newLinuxGuard(Runner& r) { return std::make_unique<LinuxGuard>(r); }

}  // namespace wux::tunnel
