#include "portmap/client.hpp"

namespace wux::portmap {

namespace {
constexpr auto kFirstGap = std::chrono::milliseconds(250);
}

void Client::Forget() {
  if (a_.journal) {
    for (uint64_t seq : seqs_) (void)a_.journal->Done(seq);
  }
  seqs_.clear();
}

Error Client::journal(Json args) {
  if (!a_.journal) return {};
  args["proto"] = Name(Proto());
  auto seq = a_.journal->Add(kRecordOp, std::move(args));
  if (!seq) return Errorf("wux: 记录端口映射失败: {}", W(seq.error()));
  seqs_.push_back(*seq);
  return {};
}

void Retry::Start(TimePoint now) {
  sent_ = 0;
  gap_ = Duration::zero();
  next_ = now;
}

bool Retry::SendDue(TimePoint now) {
  if (sent_ >= tries_ || now < next_) return false;
  ++sent_;
  gap_ = sent_ == 1 ? Duration(kFirstGap) : gap_ * 2;
  next_ = now + (sent_ < tries_ ? gap_ : wait_);
  return true;
}

bool Retry::Over(TimePoint now) const { return sent_ >= tries_ && now >= next_; }

void Client::deliver(Error err, std::optional<Grant> g, const char* failed) {
  if (auto cb = std::move(onGrant_)) {
    onGrant_ = nullptr;
    if (g) {
      cb(*g);
    } else {
      cb(err ? err : Error(failed));
    }
  } else if (auto cb = std::move(onDeleted_)) {
    onDeleted_ = nullptr;
    cb(err);
  }
}

}  // namespace wux::portmap
