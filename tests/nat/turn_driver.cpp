// Runs a TURN allocation or a plain UDP peer inside a lab namespace, for the
// lab test of the relay. Prints results as "key value" lines.
//
//   turn_driver relay --server ADDR --secret S --peer-ip IP --echoes N --timeout SECS
//     allocates, permits the peer's IP, answers every datagram that comes
//     through the relay with "echo:" + the datagram (binding a channel to
//     the sender's exact address on its first datagram), releases after N.
//   turn_driver ping --to ADDR --count N --timeout SECS
//     sends "ping I" from one socket until N answers came back.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "nat/turn.hpp"
#include "turn_pump.hpp"

using namespace wux;
using namespace wux::nat;
using namespace std::chrono_literals;

namespace {

std::map<std::string, std::string> flags(int argc, char** argv) {
  std::map<std::string, std::string> f;
  for (int i = 2; i + 1 < argc; i += 2) f[argv[i]] = argv[i + 1];
  return f;
}

void line(const std::string& key, const std::string& value) {
  std::printf("%s %s\n", key.c_str(), value.c_str());
  std::fflush(stdout);
}

int relay(std::map<std::string, std::string> f) {
  test::UdpSocket sock("0.0.0.0:0");
  test::TurnPump pump(sock);
  auto expiry = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()) + 1h;
  std::string user = std::to_string(expiry.count()) + ":lab";
  TurnClient client(MustParseAddrPort(f["--server"]), {user, TurnSecretPassword(f["--secret"], user)});
  Duration limit = std::chrono::seconds(std::stoi(f["--timeout"]));
  if (Error e = client.Start(pump.Now())) return line("failed", e.text()), 1;
  pump.Run(client, [&] { return client.State() != TurnState::Allocating; }, limit);
  if (client.State() != TurnState::Allocated) {
    const TurnEvent* ev = pump.Last(TurnEventType::Failed);
    return line("failed", ev ? ev->Err.text() : "timeout"), 1;
  }
  line("mapped", client.Mapped().String());
  line("relayed", client.Relayed().String());
  if (Error e = client.Permit(pump.Now(), MustParseAddr(f["--peer-ip"]))) return line("failed", e.text()), 1;

  int want = std::stoi(f["--echoes"]), echoed = 0, viaChannel = 0;
  size_t handled = 0;
  auto deadline = Clock::now() + limit;
  while (echoed < want && Clock::now() < deadline) {
    pump.Run(client, [&] { return pump.Inbox.size() > handled || client.State() != TurnState::Allocated; }, 1s);
    if (client.State() != TurnState::Allocated) break;
    for (; handled < pump.Inbox.size(); ++handled) {
      auto [peer, payload] = pump.Inbox[handled];
      // The peer's port is learned from its first datagram.
      if (!client.ChannelOf(peer)) (void)client.Bind(pump.Now(), peer);
      if (client.ChannelOf(peer)) ++viaChannel;
      if (!pump.SendVia(client, peer, "echo:" + payload)) ++echoed;
    }
  }
  line("echoed", std::to_string(echoed));
  line("via-channel", std::to_string(viaChannel));
  client.Release(pump.Now());
  pump.Run(client, [&] { return client.State() == TurnState::Released || client.State() == TurnState::Failed; }, 5s);
  const TurnEvent* rel = pump.Last(TurnEventType::Released);
  line("released", rel && !rel->Err ? "ok" : (rel ? rel->Err.text() : "no"));
  return echoed == want ? 0 : 1;
}

int ping(std::map<std::string, std::string> f) {
  test::UdpSocket sock("0.0.0.0:0");
  AddrPort to = MustParseAddrPort(f["--to"]);
  int want = std::stoi(f["--count"]), got = 0, sent = 0;
  auto deadline = Clock::now() + std::chrono::seconds(std::stoi(f["--timeout"]));
  while (got < want && Clock::now() < deadline) {
    (void)sock.SendTo(to, "ping " + std::to_string(sent++));
    auto r = sock.Recv(200ms);
    if (r && r->first == to && r->second.rfind("echo:ping ", 0) == 0) ++got;
  }
  line("got", std::to_string(got));
  return got == want ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "relay") return relay(flags(argc, argv));
  if (mode == "ping") return ping(flags(argc, argv));
  std::fprintf(stderr, "usage: turn_driver relay|ping ...\n");
  return 2;
}
