// Entry points on the native backends: Open, EnableExit, CheckExit, ParseSettings.
#include "base/text.hpp"
#include "tunnel/system.hpp"

namespace wux::tunnel {

Result<std::unique_ptr<Tunnel>> Open(const Config& c) { return openWith(nativeBackends(), c); }

Result<RestoreFunc> EnableExit(const Context& ctx, const std::string& name) {
  return EnableExitWith(nativeBackends(), ctx, name);
}

Result<RestoreFunc> EnableExit(const std::string& name) { return EnableExit(Context::Background(), name); }

Result<RestoreFunc> EnableExit(const Context& ctx, const std::string& name, std::shared_ptr<journal::Recorder> j) {
  return EnableExitWith(nativeBackends(), ctx, name, std::move(j));
}

Result<RestoreFunc> EnableExit(const Context& ctx, const std::string& name, std::shared_ptr<journal::Recorder> j,
                               const Prefix& overlay6) {
  return EnableExitWith(nativeBackends(), ctx, name, std::move(j), ExitOptions{overlay6});
}

Result<RestoreFunc> EnableExit(const Context& ctx, const std::string& name, std::shared_ptr<journal::Recorder> j,
                               const ExitOptions& o) {
  return EnableExitWith(nativeBackends(), ctx, name, std::move(j), o);
}

bool HaveIPv6Exit(const Context& ctx) {
  auto up = nativeBackends().exit->ipv6Uplink(ctx);
  return up && !up->empty();
}

Result<RestoreFunc> OpenIPv6Forwarding(const Context& ctx, const std::string& name, const std::string& exitIf,
                                       const Prefix& overlay6, std::shared_ptr<journal::Recorder> j) {
  auto a = nativeBackends().exit->openForward6(ctx, name, exitIf, overlay6, j.get());
  if (!a) return a.error();
  // The journal lives as long as the restore may still need it.
  RestoreFunc r = onceRestore([undo = a->undo, j](const Context& c) { return undo(c); });
  return RestoreFunc([r](const Context& c) { return r(c); }, a->status);
}

Result<ExitCheck> CheckExit(const Context& ctx) { return checkExitWith(nativeBackends(), ctx); }

Result<Settings> ParseSettings(std::string_view tunName, std::string_view debug) {
  Settings s;
  s.TunName = std::string(TrimSpace(tunName));
  if (s.TunName.empty()) s.TunName = "utun";
  if (Error e = nativeBackends().links->CheckName(s.TunName)) return e;
  if (debug == "1" || ToLower(debug) == "true") s.LogLevel = 2;
  return s;
}

}  // namespace wux::tunnel
