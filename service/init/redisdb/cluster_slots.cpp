/*
 * Turns keys and commands into slot numbers and reads the Cluster's answers about who serves them.
 * CommandSlot picks a command's first key and KeySlot hashes it with Crc16, using a table built at
 * compile time. ParseClusterSlots builds the whole slot map from one reply, and ParseRedirect
 * reads a single move out of an error reply. Both check slot numbers against kSlots and write
 * addresses in the same form.
 */
#include "service/init/redisdb/cluster_slots.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "service/errors/errors.h"
#include "service/init/redisdb/address.h"

namespace vantrel::redisdb {
namespace {

// Entry i is the CRC of the single byte i. For i = 1, seven shifts bring the bit to 0x8000 and the
// eighth drops it and XORs in the polynomial, giving 0x1021.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    table[i] = crc;
  }
  return table;
}
constexpr auto kCrcTable = MakeCrcTable();

// Only word is folded to upper case, so upper must already be written in capitals, as in the lists
// below.
bool NameIs(std::string_view word, std::string_view upper) {
  return word.size() == upper.size() &&
         std::equal(word.begin(), word.end(), upper.begin(),
                    [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
}

// Commands whose words after the name are no keys.
constexpr std::string_view kKeyless[] = {
    "ASKING", "AUTH",  "BGSAVE",   "CLIENT",  "CLUSTER", "COMMAND",  "CONFIG", "DBSIZE", "DISCARD",
    "ECHO",   "EXEC",  "FLUSHALL", "FLUSHDB", "HELLO",   "INFO",     "LASTSAVE", "LATENCY", "MONITOR",
    "MULTI",  "PING",  "PUBLISH",  "QUIT",    "RANDOMKEY", "READONLY", "READWRITE", "SAVE", "SCRIPT",
    "SELECT", "SLOWLOG", "TIME",   "UNWATCH", "WAIT"};
// Commands written as <name> <script> <numkeys> <key> ...
constexpr std::string_view kScripts[] = {"EVAL", "EVALSHA", "EVAL_RO", "EVALSHA_RO", "FCALL", "FCALL_RO"};

bool StartsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

errors::Error Malformed(std::string_view why) {
  return errors::Errorf("redis: malformed CLUSTER SLOTS reply: {}", why);
}

}  // namespace

uint16_t Crc16(std::string_view data) {
  uint16_t crc = 0;
  // The CRC's high byte XORed with the next input byte picks the table entry, handling eight bits
  // at once. "123456789" gives 0x31C3; empty data gives 0.
  for (unsigned char c : data) crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ c) & 0xff]);
  return crc;
}

int KeySlot(std::string_view key) {
  auto open = key.find('{');
  if (open != std::string_view::npos) {
    auto close = key.find('}', open + 1);
    // "{user1}.a" and "{user1}.b" both hash "user1" and share a slot. "{}x" is hashed whole, and
    // "foo{{bar}}zap" hashes "{bar", as the first "}" ends the tag.
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  // kSlots is a power of two, so the mask keeps the low 14 bits, the same as taking the remainder.
  return Crc16(key) & (kSlots - 1);
}

int CommandSlot(const Command& cmd) {
  if (cmd.size() < 2) return -1;
  const std::string& name = cmd[0];
  for (auto k : kKeyless) {
    if (NameIs(name, k)) return -1;
  }
  for (auto s : kScripts) {
    if (!NameIs(name, s)) continue;
    int numkeys = 0;
    if (cmd.size() < 4) return -1;
    // EVAL s 2 k1 k2 has numkeys 2 and is routed by k1, at cmd[3]. A count that is zero, negative
    // or not a number gives -1.
    auto res = std::from_chars(cmd[2].data(), cmd[2].data() + cmd[2].size(), numkeys);
    if (res.ec != std::errc() || numkeys <= 0) return -1;
    return KeySlot(cmd[3]);
  }
  return KeySlot(cmd[1]);
}

errors::Result<SlotMap> ParseClusterSlots(const Reply& reply, const std::string& asked_host) {
  if (reply.IsError()) return {{}, ReplyError(reply)};
  if (reply.kind != Reply::Kind::Array) return {{}, Malformed(KindName(reply.kind))};
  SlotMap map;
  for (const Reply& range : reply.elements) {
    if (range.kind != Reply::Kind::Array || range.elements.size() < 3) return {{}, Malformed("bad slot range")};
    const Reply& from = range.elements[0];
    const Reply& to = range.elements[1];
    const Reply& master = range.elements[2];
    // These bounds protect the writes to map.owner below; from <= to also rules out a negative
    // end.
    if (from.kind != Reply::Kind::Integer || to.kind != Reply::Kind::Integer || from.integer < 0 ||
        to.integer >= kSlots || from.integer > to.integer) {
      return {{}, Malformed("bad slot numbers")};
    }
    if (master.kind != Reply::Kind::Array || master.elements.size() < 2 ||
        master.elements[0].kind != Reply::Kind::String || master.elements[1].kind != Reply::Kind::Integer) {
      return {{}, Malformed("bad node")};
    }
    std::string host = master.elements[0].str;
    if (host == "?") continue;
    if (host.empty()) host = asked_host;
    auto port = master.elements[1].integer;
    if (port < 1 || port > 65535) return {{}, Malformed("bad port")};
    // Going through ParseAddr and Text, as ParseRedirect does, spells one endpoint alike in both,
    // so it finds the same entry in the client's nodes_.
    auto at = ParseAddr(Endpoint{host, static_cast<int>(port)}.Text());
    if (!at.ok()) return {{}, Malformed("bad host")};
    std::string addr = at.value.Text();
    auto it = std::find(map.masters.begin(), map.masters.end(), addr);
    // For a new address this equals masters.size(), the place it gets on the next line. Ranges
    // served by a, b, a give masters a, b and indexes 0, 1, 0.
    auto index = static_cast<int16_t>(it - map.masters.begin());
    if (it == map.masters.end()) map.masters.push_back(addr);
    for (auto s = from.integer; s <= to.integer; ++s) map.owner[s] = index;
  }
  return {std::move(map), {}};
}

std::optional<Redirect> ParseRedirect(const Reply& reply, const std::string& asked_host) {
  if (!reply.IsError()) return std::nullopt;
  Redirect r;
  std::string_view rest;
  if (StartsWith(reply.str, "MOVED ")) {
    rest = std::string_view(reply.str).substr(6);
  } else if (StartsWith(reply.str, "ASK ")) {
    r.ask = true;
    rest = std::string_view(reply.str).substr(4);
  } else {
    return std::nullopt;
  }
  auto space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto res = std::from_chars(rest.data(), rest.data() + space, r.slot);
  // The number must fill all the text up to the space, so "39x9" is refused. A malformed redirect
  // gives nullopt, and callers then do not treat the reply as a redirect.
  if (res.ec != std::errc() || res.ptr != rest.data() + space || r.slot < 0 || r.slot >= kSlots) return std::nullopt;
  std::string addr(rest.substr(space + 1));
  if (!addr.empty() && addr.front() == ':') {
    // An IPv6 host needs brackets before a port can follow: "::1" and ":6381" become "[::1]:6381".
    addr = (asked_host.find(':') != std::string::npos ? "[" + asked_host + "]" : asked_host) + addr;
  }
  auto at = ParseAddr(addr);
  if (!at.ok()) return std::nullopt;
  r.addr = at.value.Text();
  return r;
}

}  // namespace vantrel::redisdb
