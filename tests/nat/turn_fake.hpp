// A scripted TURN server for the allocation tests: it checks what a real
// one checks (the long-term credentials and nonce, the username an
// allocation was made with, permissions before relaying), keeps the
// allocation, its permissions and channels with their expiries, and answers
// each request as a script says ("answer normally", "stay silent",
// "refuse with 486", "send it truncated", ...). No sockets: datagrams and
// time are passed in.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "nat/turn_codec.hpp"
#include "base/context.hpp"

namespace wux::nat::test {

enum class Answer {
  Normal,     // as a server would: challenge, stale nonce, success, 437 ...
  Stale,      // 438 with a fresh nonce
  Err403,
  Err437,
  Err486,
  Err508,
  Silent,     // no answer at all
  Truncated,  // the normal answer, its last 4 bytes cut off
  Oversized,  // the normal answer with 4 bytes more
  Unsigned,   // the normal answer without MESSAGE-INTEGRITY (a forgery)
  NoRealm,    // a 401 without REALM
};

using Datagram = std::vector<uint8_t>;

class FakeTurn {
 public:
  static inline const AddrPort kAddr = MustParseAddrPort("203.0.113.6:3478");
  static inline const AddrPort kClient = MustParseAddrPort("198.51.100.7:40000");
  static inline const std::string kRealm = "wux.lab";

  // The credentials the server accepts (a username → password table).
  void Accept(const std::string& username, const std::string& password) { users_[username] = password; }
  void Revoke(const std::string& username) { users_.erase(username); }
  // The answers to the next requests, in order; afterwards `then`.
  void Script(std::vector<Answer> answers, Answer then = Answer::Normal) {
    script_.assign(answers.begin(), answers.end());
    then_ = then;
  }
  void Grant(std::chrono::seconds lifetime) { lifetime_ = lifetime; }

  // A datagram from the client; returns the server's answers.
  std::vector<Datagram> Handle(TimePoint now, Bytes datagram);

  // What the relay would send the client when a peer sends payload.
  Datagram FromPeer(TimePoint now, const AddrPort& peer, Bytes payload) const;

  bool Allocated(TimePoint now) const { return allocated_ && now < expires_; }
  bool Permitted(TimePoint now, const Addr& ip) const;
  bool Bound(TimePoint now, const AddrPort& peer) const;
  AddrPort Relayed() const { return relayed_; }

  int Requests(uint16_t method) const;
  // Datagrams the relay sent on to peers, with how they came (Send or ChannelData).
  struct Relayed_ {
    AddrPort peer;
    Datagram payload;
    bool viaChannel = false;
  };
  const std::vector<Relayed_>& Sent() const { return sent_; }

 private:
  Datagram answer(TimePoint now, const TurnMessage& m, Bytes raw);
  Datagram allocate(TimePoint now, const TurnMessage& m);
  Datagram refresh(TimePoint now, const TurnMessage& m);
  Datagram permit(TimePoint now, const TurnMessage& m);
  Datagram bindChannel(TimePoint now, const TurnMessage& m);
  Datagram error(const TurnMessage& m, int code, const std::string& reason, bool challenge = false);
  Datagram success(const TurnMessage& m, TurnEncoder enc);
  void indication(TimePoint now, const TurnMessage& m);
  void channelData(TimePoint now, Bytes d);

  std::map<std::string, std::string> users_;
  std::deque<Answer> script_;
  Answer then_ = Answer::Normal;
  Answer current_ = Answer::Normal;
  std::chrono::seconds lifetime_{600};
  int nonceCounter_ = 0;
  std::string nonce_ = "nonce-0";
  TurnKey key_{};  // of the request being answered
  std::map<uint16_t, int> requests_;

  bool allocated_ = false;
  std::string allocUser_;
  TurnTxID allocTx_{};
  TimePoint expires_;
  AddrPort relayed_;
  int allocations_ = 0;
  std::map<Addr, TimePoint> perms_;
  struct Binding {
    AddrPort peer;
    TimePoint expires;
  };
  std::map<uint16_t, Binding> channels_;
  std::vector<Relayed_> sent_;
};

}  // namespace wux::nat::test
