#include "nat/turn.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace wux::nat {

namespace {

// A server that answers every retry with another stale nonce is refused.
constexpr int kMaxStaleRetries = 3;

void wipe(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Renew a minute early; a short grant (only a test server gives one) at half-time.
Duration refreshIn(Duration lifetime) {
  return lifetime > 2 * kTurnRefreshMargin ? lifetime - kTurnRefreshMargin : lifetime / 2;
}

std::string codeText(const TurnMessage& m) {
  return m.ErrorCode ? m.ErrorCode->String() : "错误应答里没有 ERROR-CODE";
}

int codeOf(const TurnMessage& m) { return m.ErrorCode ? m.ErrorCode->Code : 0; }

bool credentialsRefused(int code) { return code == 401 || code == 441; }

uint16_t methodFor(int purpose) {
  static constexpr uint16_t methods[] = {kTurnAllocate, kTurnRefresh, kTurnRefresh, kTurnCreatePermission,
                                         kTurnChannelBind};
  return methods[purpose];
}

}  // namespace

TurnClient::TurnClient(AddrPort server, TurnCredentials creds, TurnTiming timing)
    : server_(std::move(server)), timing_(timing), active_(creds), fresh_(std::move(creds)) {}

TurnClient::~TurnClient() {
  wipe(active_.Password);
  wipe(fresh_.Password);
  OPENSSL_cleanse(key_.data(), key_.size());
  for (auto& tx : txs_) OPENSSL_cleanse(tx.key.data(), tx.key.size());
}

std::optional<uint16_t> TurnClient::ChannelOf(const AddrPort& peer) const {
  for (const auto& c : channels_) {
    if (c.bound && c.peer == peer) return c.number;
  }
  return std::nullopt;
}

Error TurnClient::Start(TimePoint now) {
  if (state_ != TurnState::Idle) return Error("wux: TURN 分配已经开始过");
  if (!server_.IsValid() || server_.port() == 0) return Errorf("wux: TURN 服务器地址 {} 不可用", server_);
  if (active_.Username.empty() || active_.Username.size() > kTurnMaxUsername) {
    return Errorf("{}: 用户名为空或超过 {} 字节", W(ErrTurnCredentials), kTurnMaxUsername);
  }
  state_ = TurnState::Allocating;
  allocateDeadline_ = now + timing_.AllocateTimeout;
  if (Error e = startTx(now, Transaction{.purpose = Purpose::Allocate})) fail(e);
  return {};
}

// ---- transactions ----

std::vector<uint8_t> TurnClient::buildRequest(Transaction& tx) {
  TurnEncoder enc(methodFor(static_cast<int>(tx.purpose)), TurnClass::Request, tx.id);
  switch (tx.purpose) {
    case Purpose::Allocate: enc.AddRequestedTransport(kTransportUDP); break;
    case Purpose::Refresh: break;  // the server's default lifetime
    case Purpose::Release: enc.AddU32(kTurnAttrLifetime, 0); break;
    case Purpose::Permission: enc.AddXorAddress(kTurnAttrXorPeerAddress, AddrPort(tx.peerIP, 0)); break;
    case Purpose::Channel: enc.AddChannel(tx.channel).AddXorAddress(kTurnAttrXorPeerAddress, tx.peer); break;
  }
  tx.authenticated = challenged_;
  if (!challenged_) return enc.Finish();
  enc.AddText(kTurnAttrUsername, active_.Username).AddText(kTurnAttrRealm, realm_).AddText(kTurnAttrNonce, nonce_);
  tx.key = key_;
  tx.credGen = activeGen_;
  return enc.Finish(tx.key);
}

Error TurnClient::rebuild(TimePoint now, Transaction& tx) {
  auto id = NewTurnTxID();
  if (!id) return id.error();
  tx.id = *id;
  tx.request = buildRequest(tx);
  tx.interval = timing_.FirstRetransmit;
  tx.nextSend = now + tx.interval;
  tx.giveUpAt = now + timing_.TransactionTimeout;
  tx.parked = false;
  out_.push_back(tx.request);
  return {};
}

Error TurnClient::startTx(TimePoint now, Transaction tx) {
  if (Error e = rebuild(now, tx)) return e;
  txs_.push_back(std::move(tx));
  return {};
}

TurnClient::Transaction* TurnClient::findTx(const TurnTxID& id) {
  auto it = std::find_if(txs_.begin(), txs_.end(), [&](const Transaction& t) { return t.id == id; });
  return it == txs_.end() ? nullptr : &*it;
}

void TurnClient::dropTx(const TurnTxID& id) {
  std::erase_if(txs_, [&](const Transaction& t) { return t.id == id; });
}

// ---- datagrams ----

Result<std::optional<TurnPacket>> TurnClient::HandleDatagram(TimePoint now, Bytes d) {
  if (IsChannelData(d)) return onChannelData(d);
  return onMessage(now, d);
}

Result<std::optional<TurnPacket>> TurnClient::onMessage(TimePoint now, Bytes d) {
  auto m = DecodeTurnMessage(d);
  if (!m) return m.error();
  if (m->Class == TurnClass::Indication && m->Method == kTurnData) {
    if (!m->XorPeer || !m->Data) {
      return Errorf("{}: Data 指示缺少 XOR-PEER-ADDRESS 或 DATA", W(ErrTurnMalformed));
    }
    AddrPort peer(m->XorPeer->addr().Unmap(), m->XorPeer->port());
    bool permitted = std::any_of(perms_.begin(), perms_.end(), [&](const Permission& p) { return p.ip == peer.addr(); });
    if (state_ != TurnState::Allocated || !permitted) {
      return Errorf("{}: 来自 {} 的 Data 指示没有许可", W(ErrTurnStray), peer);
    }
    return std::optional<TurnPacket>(TurnPacket{peer, *m->Data});
  }
  if (m->Class != TurnClass::Success && m->Class != TurnClass::Error) {
    return Errorf("{}: 方法 0x{:03x} 的请求或指示", W(ErrTurnStray), m->Method);
  }
  Transaction* tx = findTx(m->ID);
  if (tx == nullptr || tx->parked || m->Method != methodFor(static_cast<int>(tx->purpose))) {
    return Errorf("{}: 不是对进行中请求的应答", W(ErrTurnStray));
  }
  if (Error e = onResponse(now, *tx, *m, d)) return e;
  return std::optional<TurnPacket>();
}

Error TurnClient::onResponse(TimePoint now, Transaction& tx, const TurnMessage& m, Bytes d) {
  // A 401 or 438 cannot be signed with a key the server does not accept;
  // every other answer to a signed request must carry a matching signature
  // (an error may come unsigned).
  bool challenge = m.Class == TurnClass::Error && (codeOf(m) == 401 || codeOf(m) == 438);
  if (tx.authenticated && !challenge) {
    if (m.IntegrityAt != 0 && !CheckTurnIntegrity(d, m, tx.key)) return ErrTurnIntegrity;
    if (m.IntegrityAt == 0 && m.Class == TurnClass::Success) {
      return Errorf("{}: 成功应答没有 MESSAGE-INTEGRITY", W(ErrTurnIntegrity));
    }
  }
  if (m.Class == TurnClass::Error) {
    onError(now, tx, m);
    return {};
  }
  Transaction done = tx;
  dropTx(done.id);
  onSuccess(now, std::move(done), m);
  return {};
}

// ---- answers ----

bool TurnClient::learnChallenge(const TurnMessage& m) {
  if (!m.Nonce || (!challenged_ && !m.Realm)) return false;
  nonce_ = *m.Nonce;
  if (m.Realm) realm_ = *m.Realm;
  challenged_ = true;
  key_ = TurnLongTermKey(active_.Username, realm_, active_.Password);
  return true;
}

void TurnClient::onError(TimePoint now, Transaction& tx, const TurnMessage& m) {
  int code = codeOf(m);
  if (code == 438 && tx.staleRetries < kMaxStaleRetries && learnChallenge(m)) {
    ++tx.staleRetries;
    if (Error e = rebuild(now, tx)) fail(e);
    return;
  }
  if (code == 401) {
    onUnauthorized(now, tx, m);
    return;
  }
  Transaction done = tx;
  dropTx(done.id);
  onTxFailed(now, std::move(done), code, codeText(m));
}

void TurnClient::onUnauthorized(TimePoint now, Transaction& tx, const TurnMessage& m) {
  bool learned = learnChallenge(m);
  auto retry = [&] {
    if (Error e = rebuild(now, tx)) fail(e);
  };
  if (!tx.authenticated) {
    if (learned) return retry();
    Transaction done = tx;
    dropTx(done.id);
    return onTxFailed(now, std::move(done), 401, codeText(m) + "(应答里没有 REALM 或 NONCE)");
  }
  // Signed with credentials that have since been replaced: sign again.
  if (tx.credGen < activeGen_) return retry();
  // Refused credentials: newer ones from the caller first, once.
  if (freshGen_ > activeGen_ && credSwitches_ == 0) {
    useCredentials(fresh_);
    return retry();
  }
  if (state_ == TurnState::Allocated && credSwitches_ == 0) {
    tx.parked = true;
    if (!credentialsDeadline_) {
      credentialsDeadline_ = std::min(now + timing_.CredentialsWait, expiresAt_);
      emit({.Type = TurnEventType::NeedCredentials});
    }
    return;
  }
  Transaction done = tx;
  dropTx(done.id);
  onTxFailed(now, std::move(done), 401, codeText(m));
}

void TurnClient::useCredentials(const TurnCredentials& c) {
  wipe(active_.Password);
  active_ = c;
  activeGen_ = freshGen_;
  ++credSwitches_;
  if (challenged_) key_ = TurnLongTermKey(active_.Username, realm_, active_.Password);
}

void TurnClient::SetCredentials(TimePoint now, TurnCredentials creds) {
  wipe(fresh_.Password);
  fresh_ = std::move(creds);
  ++freshGen_;
  if (!credentialsDeadline_) return;
  credentialsDeadline_.reset();
  useCredentials(fresh_);
  for (auto& tx : txs_) {
    if (!tx.parked) continue;
    if (Error e = rebuild(now, tx)) return fail(e);
  }
}

void TurnClient::onSuccess(TimePoint now, Transaction tx, const TurnMessage& m) {
  if (tx.authenticated) credSwitches_ = 0;
  switch (tx.purpose) {
    case Purpose::Allocate:
    case Purpose::Refresh: {
      if (tx.purpose == Purpose::Allocate && !m.XorRelayed) {
        return fail(Errorf("{}: 分配成功的应答里没有 XOR-RELAYED-ADDRESS", W(ErrTurnMalformed)));
      }
      Duration lifetime = m.Lifetime ? Duration(std::chrono::seconds(*m.Lifetime)) : Duration(kTurnDefaultLifetime);
      if (lifetime <= Duration::zero()) return fail(Errorf("{}: 服务器给的期限是 0", W(ErrTurnLost)));
      expiresAt_ = now + lifetime;
      refreshAt_ = now + refreshIn(lifetime);
      if (tx.purpose == Purpose::Refresh) return emit({.Type = TurnEventType::Refreshed, .Lifetime = lifetime});
      relayed_ = AddrPort(m.XorRelayed->addr().Unmap(), m.XorRelayed->port());
      if (m.XorMapped) mapped_ = *m.XorMapped;
      if (releaseWanted_) return startRelease(now);
      state_ = TurnState::Allocated;
      return emit({.Type = TurnEventType::Allocated, .Relayed = relayed_, .Mapped = mapped_, .Lifetime = lifetime});
    }
    case Purpose::Release: return finishRelease({});
    case Purpose::Permission:
      for (auto& p : perms_) {
        if (p.ip != tx.peerIP) continue;
        bool first = !p.installed;
        p.installed = true;
        p.inFlight = false;
        p.expiresAt = now + kTurnPermissionLifetime;
        p.refreshAt = p.expiresAt - kTurnRefreshMargin;
        if (first) emit({.Type = TurnEventType::Permitted, .PeerIP = p.ip});
      }
      return;
    case Purpose::Channel:
      for (auto& c : channels_) {
        if (c.number != tx.channel) continue;
        bool first = !c.bound;
        c.bound = true;
        c.inFlight = false;
        c.expiresAt = now + kTurnChannelLifetime;
        c.refreshAt = c.expiresAt - kTurnRefreshMargin;
        if (first) emit({.Type = TurnEventType::ChannelBound, .PeerIP = c.peer.addr(), .Peer = c.peer, .Channel = c.number});
      }
      return;
  }
}

void TurnClient::onTxFailed(TimePoint now, Transaction tx, int code, std::string text) {
  (void)now;
  bool creds = credentialsRefused(code);
  switch (tx.purpose) {
    case Purpose::Allocate: return fail(Errorf("{}: {}", W(creds ? ErrTurnCredentials : ErrTurnRefused), text));
    case Purpose::Refresh: return fail(Errorf("{}: {}", W(creds ? ErrTurnCredentials : ErrTurnLost), text));
    // 437: nothing is allocated any more, which is what a release wants.
    case Purpose::Release:
      if (code == 437) return finishRelease({});
      return finishRelease(Errorf("{}: {}", W(creds ? ErrTurnCredentials : ErrTurnRefused), text));
    case Purpose::Permission:
    case Purpose::Channel:
      if (creds) return fail(Errorf("{}: {}", W(ErrTurnCredentials), text));
      return dropPeer(tx.peerIP, tx.peer,
                      Errorf("{}: {}: {}", W(ErrTurnPeerRefused),
                             tx.purpose == Purpose::Channel ? tx.peer.String() : tx.peerIP.String(), text));
  }
}

void TurnClient::onTxTimeout(TimePoint now, Transaction tx) {
  Error silent = Errorf("{}: {}", W(ErrTurnNoAnswer), server_);
  switch (tx.purpose) {
    case Purpose::Allocate: return fail(silent);
    case Purpose::Refresh:
      // The allocation lives until it expires: keep asking until then.
      if (now < expiresAt_) return startRefresh(now);
      return fail(Errorf("{}: {}", W(ErrTurnLost), W(silent)));
    case Purpose::Release: return finishRelease(silent);
    case Purpose::Permission:
      for (auto& p : perms_) {
        if (p.ip == tx.peerIP && p.installed && now < p.expiresAt) return requestPermission(now, p);
      }
      return dropPeer(tx.peerIP, {}, silent);
    case Purpose::Channel:
      for (auto& c : channels_) {
        if (c.number == tx.channel && c.bound && now < c.expiresAt) return requestChannel(now, c);
      }
      return dropPeer(tx.peerIP, tx.peer, silent);
  }
}

// ---- timers ----

void TurnClient::HandleTimeout(TimePoint now) {
  if (state_ == TurnState::Idle || state_ == TurnState::Released || state_ == TurnState::Failed) return;
  Error silent = Errorf("{}: {}", W(ErrTurnNoAnswer), server_);
  if (state_ == TurnState::Allocating && now >= allocateDeadline_) return fail(silent);
  if (state_ == TurnState::Releasing && now >= releaseDeadline_) return finishRelease(silent);
  if (credentialsDeadline_ && now >= *credentialsDeadline_) {
    return fail(Errorf("{}: 401 之后没有等到新的凭据", W(ErrTurnCredentials)));
  }
  if (state_ == TurnState::Allocated && now >= expiresAt_) {
    return fail(Errorf("{}: 到期前没有续上", W(ErrTurnLost)));
  }
  std::vector<TurnTxID> expired;
  for (auto& tx : txs_) {
    if (tx.parked) continue;
    if (now >= tx.giveUpAt) {
      expired.push_back(tx.id);
    } else if (now >= tx.nextSend) {
      out_.push_back(tx.request);
      tx.interval = std::min(2 * tx.interval, timing_.MaxRetransmit);
      tx.nextSend = now + tx.interval;
    }
  }
  for (const auto& id : expired) {
    Transaction* tx = findTx(id);
    if (tx == nullptr) continue;
    Transaction done = *tx;
    dropTx(id);
    onTxTimeout(now, std::move(done));
    if (state_ == TurnState::Released || state_ == TurnState::Failed) return;
  }
  if (state_ == TurnState::Allocated) refreshDue(now);
}

void TurnClient::refreshDue(TimePoint now) {
  bool refreshing = std::any_of(txs_.begin(), txs_.end(), [](const Transaction& t) { return t.purpose == Purpose::Refresh; });
  if (!refreshing && now >= refreshAt_) startRefresh(now);
  for (auto& p : perms_) {
    if (state_ == TurnState::Allocated && p.installed && !p.inFlight && now >= p.refreshAt) requestPermission(now, p);
  }
  for (auto& c : channels_) {
    if (state_ == TurnState::Allocated && c.bound && !c.inFlight && now >= c.refreshAt) requestChannel(now, c);
  }
}

std::optional<TimePoint> TurnClient::PollTimeout() const {
  if (state_ == TurnState::Idle || state_ == TurnState::Released || state_ == TurnState::Failed) return std::nullopt;
  TimePoint t = TimePoint::max();
  auto consider = [&](TimePoint x) { t = std::min(t, x); };
  if (state_ == TurnState::Allocating) consider(allocateDeadline_);
  if (state_ == TurnState::Releasing) consider(releaseDeadline_);
  if (credentialsDeadline_) consider(*credentialsDeadline_);
  if (state_ == TurnState::Allocated) {
    consider(expiresAt_);
    bool refreshing = std::any_of(txs_.begin(), txs_.end(), [](const Transaction& x) { return x.purpose == Purpose::Refresh; });
    if (!refreshing) consider(refreshAt_);
    for (const auto& p : perms_) {
      if (p.installed && !p.inFlight) consider(p.refreshAt);
    }
    for (const auto& c : channels_) {
      if (c.bound && !c.inFlight) consider(c.refreshAt);
    }
  }
  for (const auto& tx : txs_) {
    if (!tx.parked) consider(std::min(tx.nextSend, tx.giveUpAt));
  }
  return t;
}

// ---- requests ----

void TurnClient::startRefresh(TimePoint now) {
  if (Error e = startTx(now, Transaction{.purpose = Purpose::Refresh})) fail(e);
}

// ---- the end ----

void TurnClient::Release(TimePoint now) {
  switch (state_) {
    case TurnState::Idle: return finishRelease({});
    case TurnState::Allocating: releaseWanted_ = true; return;
    case TurnState::Allocated: return startRelease(now);
    default: return;
  }
}

void TurnClient::startRelease(TimePoint now) {
  state_ = TurnState::Releasing;
  releaseDeadline_ = now + timing_.ReleaseTimeout;
  out_.clear();
  txs_.clear();
  perms_.clear();
  channels_.clear();
  credentialsDeadline_.reset();
  if (Error e = startTx(now, Transaction{.purpose = Purpose::Release})) finishRelease(e);
}

void TurnClient::finishRelease(Error err) {
  state_ = TurnState::Released;
  out_.clear();
  txs_.clear();
  perms_.clear();
  channels_.clear();
  credentialsDeadline_.reset();
  emit({.Type = TurnEventType::Released, .Err = std::move(err)});
}

void TurnClient::fail(Error err) {
  if (state_ == TurnState::Released || state_ == TurnState::Failed) return;
  if (releaseWanted_) return finishRelease(std::move(err));
  state_ = TurnState::Failed;
  out_.clear();
  txs_.clear();
  perms_.clear();
  channels_.clear();
  credentialsDeadline_.reset();
  emit({.Type = TurnEventType::Failed, .Err = std::move(err)});
}

std::optional<std::vector<uint8_t>> TurnClient::PollTransmit() {
  if (out_.empty()) return std::nullopt;
  auto d = std::move(out_.front());
  out_.pop_front();
  return d;
}

std::optional<TurnEvent> TurnClient::PollEvent() {
  if (events_.empty()) return std::nullopt;
  auto ev = std::move(events_.front());
  events_.pop_front();
  return ev;
}

}  // namespace wux::nat
