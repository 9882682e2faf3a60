// A fake TUN interface and WireGuard device for the lifecycle tests: they
// note their steps among the runner's command lines, while the real
// backend `inner` issues the interface commands.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "helpers.hpp"
#include "tunnel/system.hpp"

namespace wux::tunnel::testing {

struct FakeEngine {
  FakeRunner* log;
  Error createErr, applyErr, upErr;
  void note(const std::string& s) { log->runInput(Context::Background(), "", "#" + s, {}); }
};

class FakeTun : public Tun {
 public:
  FakeTun(FakeEngine& e, uint64_t record) : e_(e), record_(record) {}
  Result<std::string> Name() override { return std::string("utun4"); }
  uint64_t Record() const override { return record_; }
  Error Close(const Context&) override {
    e_.note("tun close");
    return {};
  }

 private:
  FakeEngine& e_;
  uint64_t record_;
};

class FakeDevice : public Device {
 public:
  explicit FakeDevice(FakeEngine& e) : e_(e) {}
  Error Apply(const Context&, const std::string&) override {
    e_.note("device apply");
    return e_.applyErr;
  }
  Result<int> Up(const Context&, int port) override {
    e_.note("device up " + std::to_string(port));
    if (e_.upErr) return e_.upErr;
    return port;
  }
  Result<std::string> Get(const Context&) override { return std::string("errno=0\n\n"); }
  void Close(const Context&) override { e_.note("device close"); }

 private:
  FakeEngine& e_;
};

// Interface commands of the real backend `inner`, but a fake TUN and device.
class FakeLinks : public Links {
 public:
  FakeLinks(std::unique_ptr<Links> inner, FakeEngine& e) : in_(std::move(inner)), e_(e) {}
  Error CheckName(const std::string& s) const override { return in_->CheckName(s); }
  Result<std::unique_ptr<Tun>> CreateTun(const Context&, const std::string& req, int,
                                         const EngineOptions& opts) override {
    if (e_.createErr) return e_.createErr;
    e_.note("tun create " + req);
    auto seq = record(opts.journal, "link", {{"dev", "utun4"}, {"key", "link:utun4"}});
    if (!seq) return seq.error();
    return std::unique_ptr<Tun>(new FakeTun(e_, *seq));
  }
  Result<std::unique_ptr<Device>> NewDevice(const Context&, Tun&, const std::string& name,
                                            const EngineOptions&) override {
    e_.note("device start " + name);
    return std::unique_ptr<Device>(new FakeDevice(e_));
  }
  Result<uint64_t> configureInterface(const Context& ctx, const std::string& n, const Prefix& a, int m,
                                      journal::Recorder* j) override {
    return in_->configureInterface(ctx, n, a, m, j);
  }
  Result<uint64_t> addAddress(const Context& ctx, const std::string& n, const Prefix& a,
                              journal::Recorder* j) override {
    return in_->addAddress(ctx, n, a, j);
  }
  std::optional<Error> undo(const Context& ctx, const journal::Record& r) override { return in_->undo(ctx, r); }

 private:
  std::unique_ptr<Links> in_;
  FakeEngine& e_;
};

}  // namespace wux::tunnel::testing
