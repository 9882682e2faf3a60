// Parsing of rtnetlink dump answers (Linux): links, addresses and default
// routes into a State. Pure: bytes in, State out. Every length is checked
// against what is left of the datagram, so a cut or inflated message is an
// error and never a read past the buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.hpp"
#include "netwatch/state.hpp"

namespace wux::netwatch::netlink {

inline const Kind ErrMalformed{"wux: netlink 消息格式不对"};

struct DumpStatus {
  bool done = false;         // NLMSG_DONE seen
  bool interrupted = false;  // the kernel flagged the dump as inconsistent (changed while dumping)
};

// Feeds one received datagram of a dump answer into st. Messages whose
// sequence number is not seq (a late answer to an earlier request) are
// skipped. An NLMSG_ERROR answer becomes the system error it carries.
Error Feed(const uint8_t* data, size_t n, uint32_t seq, State& st, DumpStatus& status);

}  // namespace wux::netwatch::netlink
