// The Linux backends (a TUN of our own handed to wireguard-go, iproute2,
// sysctl, an nftables table of our own) and the texts they read and write.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/system.hpp"

namespace wux::tunnel {

struct LinuxOptions {
  std::string engine = "wireguard-go";
  std::string controlDir = "/var/run/wireguard";
  // The tables of iptables-legacy in this namespace (one name a line).
  std::string legacyTables = "/proc/net/ip_tables_names";
  std::string legacyTables6 = "/proc/net/ip6_tables_names";
  // The forwarding setting as a file, to tell whether it can be written.
  std::string forwardingFile = "/proc/sys/net/ipv4/ip_forward";
  // Whether a tool is installed (default: found in PATH).
  std::function<bool(const std::string&)> haveTool;
};

std::unique_ptr<Links> newLinuxLinks(Runner& r, LinuxOptions o = {});
std::unique_ptr<Routes> newLinuxRoutes(Runner& r);
std::unique_ptr<Exit> newLinuxExit(Runner& r, LinuxOptions o = {});
Backends newLinuxBackends(Runner& r, LinuxOptions o = {});
// The engine-port guard: an nftables table of its own.
std::unique_ptr<Guard> newLinuxGuard(Runner& r);
std::string nftGuardTable(int port);
std::string nftGuardConf(int port);

// An error of a command that says the thing it was to remove is not there
// (the undo is then done).
bool isGone(const Error& e);
// Interface names as the kernel takes them (1-15 characters, no slash,
// no white space, not starting with a dash), for names read back from a
// journal before they reach a command line.
bool ifNameOK(std::string_view s);

// `ip -4 route show default` output: the first default line.
DefaultRoute parseIPRouteDefault(std::string_view text);
// The nftables table of one tunnel: named after the interface.
std::string nftTable(const std::string& tun);
// With v6, a second table of the same name in the ip6 family masquerades
// the IPv6 overlay out of v6.exitIf; both load in one transaction. With a
// fence each table also keeps the friends to the internet (a set "fence"
// of blocked destinations, a forward and an input chain).
std::string nftConf(const std::string& tun, const std::string& exitIf, const Prefix& overlay, const Exit6& v6 = {},
                    const Fence* fence = nullptr);
// The transaction that puts a fence's destinations in place of the loaded
// ones (with v6, the ip6 table's too).
std::string nftFenceUpdate(const std::string& tun, const Fence& f, bool v6);
// `ip -6 route show default`: the interface of the first default route
// (also when its next hops are listed on lines of their own); "" for none.
std::string parseIPRoute6Default(std::string_view text);
// `ip -6 -o addr show dev IF scope global`: whether a usable global
// unicast address is there (not deprecated, not failed).
bool hasGlobalIPv6(std::string_view text);

// The host's firewall as far as the forward path goes: tables and chains
// read from `nft -j list ruleset` or from `iptables -S` (filter table).
struct FwRule {
  uint64_t handle = 0;  // nft only
  std::string comment;  // nft: the rule's comment; iptables: the --comment value
  std::string spec;     // iptables: the rule as -S prints it, after "-A CHAIN "
};
struct FwChain {
  std::string name;
  std::string hook;    // "forward", ...; "" for a regular chain
  std::string type;    // "filter", "nat", ...
  std::string policy;  // "accept", "drop"; "" for a regular chain
  bool drops = false;  // one of its rules drops or rejects
  std::vector<std::string> jumps;  // chains its rules jump or go to
  std::vector<FwRule> rules;
};
struct FwTable {
  std::string family;  // "ip", "inet", ... ("ip" for iptables)
  std::string name;
  bool owned = false;  // nft "owner" flag: only the process that made it may change it
  std::vector<FwChain> chains;
  const FwChain* chain(std::string_view n) const;
};
Result<std::vector<FwTable>> parseNftRuleset(std::string_view json);
FwTable parseIptablesRules(std::string_view text);

// A place in the host's forward path where a drop would win over the
// tunnel's traffic, and where our accept rules go (at the top of chain).
struct FwSpot {
  std::string tool;    // "nft", "iptables-nft" or "iptables-legacy"
  std::string family;  // "ip" or "inet"
  std::string table;
  std::string chain;
  std::string label;   // "Docker", "ufw", "firewalld", "iptables", "nftables", ... for messages
  bool owned = false;
  std::string hook = "forward";  // or "input": the questions to this host's DNS forwarder
  bool operator==(const FwSpot&) const = default;
};
// Base chains at the forward hook (IPv4: ip and inet families) that drop
// by policy or by a rule they reach. Tables iptables manages (ip filter
// with FORWARD) are edited with iptables-nft, at Docker's DOCKER-USER or
// ufw's ufw-user-forward when FORWARD reaches them; legacy is the
// iptables-legacy filter table when it is in use.
std::vector<FwSpot> forwardSpots(const std::vector<FwTable>& nft, const FwTable* legacy);
// The same at the input hook, where the tunnel's DNS questions to this
// host's forwarder would be dropped: ufw's ufw-user-input when INPUT
// reaches it, else INPUT; native chains as they are.
std::vector<FwSpot> inputSpots(const std::vector<FwTable>& nft, const FwTable* legacy);
// The same for forwarded IPv6: ip6 and inet tables at the forward hook,
// Docker's ip6tables chains through ip6tables-nft, and legacy6 (the
// ip6tables-legacy filter table, when in use).
std::vector<FwSpot> forwardSpots6(const std::vector<FwTable>& nft, const FwTable* legacy6);

// The commands that insert the two accept rules at a spot (the tunnel's
// traffic out through exitIf; the replies back; IPv6 when overlay is an
// IPv6 prefix), tagged; and the nft
// transaction that deletes the rules of a chain carrying the tag.
struct FwCommand {
  std::string tool;
  std::vector<std::string> args;
  std::string input;  // standard input (nft's JSON)
};
std::vector<FwCommand> fwInsert(const FwSpot& s, const std::string& tun, const std::string& exitIf,
                                const Prefix& overlay, const std::string& tag);
// The two accept rules of an input spot: DNS (udp and tcp port 53) from
// the overlay prefix on the tunnel to this host's overlay address.
std::vector<FwCommand> fwInsertDNS(const FwSpot& s, const std::string& tun, const Prefix& overlay, const Addr& self,
                                   const std::string& tag);
// The IPv4 address of an interface from `ip -4 -o addr show dev IF`.
std::optional<Addr> parseIfAddr4(std::string_view text);
// The commands that delete the spot's rules with the tag, given the
// chain as listed now (nft: from the ruleset; iptables: from -S).
std::vector<FwCommand> fwDelete(const FwSpot& s, const FwChain& listed, const std::string& tag);
// How many of the chain's rules carry the tag.
size_t fwTagged(const FwChain& c, const std::string& tag);

// The per-friend rate cap (linux_shape.cpp): the IFB device of a tunnel
// interface ("wux-" and its name), the commands that shape each friend's
// traffic at rate bits per second both ways (friends: each one's overlay
// addresses; none: the whole interface as one), and those that take it
// away again.
std::string ifbName(const std::string& tun);
std::vector<FwCommand> tcShape(const std::string& tun, uint64_t rate, const std::vector<std::vector<Prefix>>& friends);
std::vector<FwCommand> tcUnshape(const std::string& tun);
Result<Applied> shapeLinux(Runner& run, const Context& ctx, const std::string& tun, uint64_t rate,
                           const std::vector<std::vector<Prefix>>& friends, journal::Recorder* j);
// Replays an "ifb" record: deletes the device it names when it is ours.
Error undoIfb(Runner& run, const Context& ctx, const journal::Record& r);

}  // namespace wux::tunnel
