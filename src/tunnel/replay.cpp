// Recording changes in the run's journal, and replaying the journal of a
// run that is gone: last first, each record by the backend role it
// belongs to.
#include <set>

#include "base/text.hpp"
#include "tunnel/engine.hpp"
#include "tunnel/system.hpp"

namespace wux::tunnel {

Result<uint64_t> record(journal::Recorder* j, const std::string& op, Json args) {
  if (!j) return uint64_t{0};
  auto seq = j->Add(op, std::move(args));
  if (!seq) return wrapOp("写系统变更日志", seq.error());
  return *seq;
}

void markDone(journal::Recorder* j, uint64_t seq) {
  if (j && seq) (void)j->Done(seq);
}

std::string argString(const journal::Record& r, const char* name) {
  auto it = r.args.find(name);
  return it != r.args.end() && it->is_string() ? it->get<std::string>() : "";
}

uint64_t argUint(const journal::Record& r, const char* name) {
  auto it = r.args.find(name);
  return it != r.args.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

Error undoControlSocket(const journal::Record& r, const std::string& controlDir) {
  const std::string path = argString(r, "path");
  const size_t slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? "" : path.substr(slash + 1);
  const std::string name = base.ends_with(".sock") ? base.substr(0, base.size() - 5) : "";
  if (!tunNameOK(name) || path != socketPath(controlDir, name))
    return Errorf("wux: 日志里的控制 socket 不是 wux 的: {}", Quote(path));
  return removeStaleSocket(path);
}

namespace {

// Records of things that live outside any network namespace.
bool isGlobal(const std::string& op) { return op == "uapi-socket"; }

std::string keyOf(const journal::Record& r) { return argString(r, "key"); }

Error replayOne(Backends& b, const Context& ctx, const journal::Record& r, const std::string& dir,
                const std::string& self, const RecordUndo& others) {
  if (r.op == "sysctl") return releaseShared(*b.runner, ctx, r, dir, self);
  if (auto e = b.links->undo(ctx, r)) return *e;
  if (auto e = b.routes->undo(ctx, r)) return *e;
  if (auto e = b.exit->undo(ctx, r)) return *e;
  if (b.guard) {
    if (auto e = b.guard->undo(ctx, r)) return *e;
  }
  if (others) {
    if (auto e = others(ctx, r)) return *e;
  }
  return Errorf("wux: 日志里有不认识的记录 {}", r.op);
}

}  // namespace

Error replayWith(Backends& b, const Context& ctx, journal::Leftover& l, const std::string& dir, bool globalOnly,
                 const RecordUndo& others) {
  // What live runs of this namespace hold now is theirs, whatever an
  // older journal says about the same name.
  std::set<std::string> held;
  if (auto live = journal::LiveRecords(dir, "", l.path())) {
    for (const auto& r : *live)
      if (std::string k = keyOf(r); !k.empty()) held.insert(k);
  }
  std::vector<Error> errs;
  const auto& pending = l.pending();
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    if (globalOnly && !isGlobal(it->op)) continue;
    if (std::string k = keyOf(*it); k.empty() || !held.contains(k)) {
      if (Error e = replayOne(b, ctx, *it, dir, l.path(), others)) {
        errs.push_back(e);
        continue;
      }
    }
    if (Error e = l.Done(it->seq)) errs.push_back(e);
  }
  return Join(std::move(errs));
}

Error ReplayLeftover(const Context& ctx, journal::Leftover& l, const std::string& dir, bool globalOnly,
                     const RecordUndo& others) {
  return replayWith(nativeBackends(), ctx, l, dir, globalOnly, others);
}

}  // namespace wux::tunnel
