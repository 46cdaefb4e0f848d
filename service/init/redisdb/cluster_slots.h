#pragma once

// The Cluster's key space: key slots (CRC16 with hash tags), the slot map read from
// CLUSTER SLOTS, and the MOVED and ASK redirects.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/error.h"
#include "service/init/redisdb/args.h"
#include "service/init/redisdb/reply.h"

namespace vantrel::redisdb {

inline constexpr int kSlots = 16384;

// CRC16 (XMODEM) as the Cluster uses it.
uint16_t Crc16(std::string_view data);
// The slot of a key: of the text between the first "{" and the next "}" when that is not
// empty, else of the whole key.
int KeySlot(std::string_view key);
// The slot of a command's first key, or -1 for a command without keys.
int CommandSlot(const Command& cmd);

// Which master serves which slot.
struct SlotMap {
  std::vector<std::string> masters;  // "host:port"
  std::array<int16_t, kSlots> owner;  // index into masters, -1 when no one serves the slot
  SlotMap() { owner.fill(-1); }
};

// Reads a CLUSTER SLOTS reply. A node written with an empty host is on `asked_host` (the
// host the question went to); one with an unknown endpoint ("?") serves nothing.
errors::Result<SlotMap> ParseClusterSlots(const Reply& reply, const std::string& asked_host);

struct Redirect {
  bool ask = false;  // ASK (this command only) rather than MOVED
  int slot = 0;
  std::string addr;
};
// The redirect an error reply asks for ("MOVED 3999 127.0.0.1:6381", "ASK ..."), if any.
// An address without a host (":6381") is on `asked_host`, the host that answered.
std::optional<Redirect> ParseRedirect(const Reply& reply, const std::string& asked_host);

}  // namespace vantrel::redisdb
