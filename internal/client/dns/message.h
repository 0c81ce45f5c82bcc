// The DNS wire format as the node's resolver reads and writes it: the
// header, the first question of a query, replies built from a question and
// IPv4 addresses, the A records of a whole reply, the EDNS payload size a
// client announces, and the truncated form of a reply that does not fit a
// UDP datagram. Names are read with compression pointers (backward only, so
// a message cannot loop) and turned into text in the usual presentation
// form: labels joined by ".", a final "." for the root, and a "." or "\"
// inside a label, or a byte outside the printable ASCII range, written as
// "\." "\\" or "\DDD", so that no label can pass for two.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/netaddr/netaddr.h"

namespace qm::client {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePTR = 12;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kTypeOPT = 41;
inline constexpr std::uint16_t kTypeANY = 255;
inline constexpr std::uint16_t kClassIN = 1;

inline constexpr std::uint8_t kRcodeOK = 0;
inline constexpr std::uint8_t kRcodeServFail = 2;
inline constexpr std::uint8_t kRcodeNXDomain = 3;
inline constexpr std::uint8_t kRcodeRefused = 5;

// A UDP reply without EDNS holds at most this many bytes.
inline constexpr std::size_t kClassicUDPSize = 512;

struct dnsHeader {
  std::uint16_t id = 0;
  bool qr = false;
  std::uint8_t opcode = 0;
  bool aa = false;
  bool tc = false;
  bool rd = false;
  bool ra = false;
  std::uint8_t rcode = 0;
  std::uint16_t qdcount = 0;
  std::uint16_t ancount = 0;
  std::uint16_t nscount = 0;
  std::uint16_t arcount = 0;
  bool operator==(const dnsHeader&) const = default;
};

struct dnsQuestion {
  // Presentation form with the final "." ("Web.Example."), letters as sent.
  std::string name;
  // The name's labels as sent (wire bytes, without length octets).
  std::vector<std::string> labels;
  std::uint16_t type = 0;
  std::uint16_t cls = 0;
};

struct dnsQuery {
  dnsHeader header;
  dnsQuestion question;
};

// The header and the first question; an error when either is cut short or
// malformed, or when the message has no question.
errors::Expected<dnsQuery> parseQuery(std::span<const std::uint8_t> msg);

// A reply to q: the header given (its counts are set here), the question as
// the query carried it, and one A record per address when the question asks
// for A or ANY (owner name compressed to the question's, class IN).
std::vector<std::uint8_t> buildReply(const dnsHeader& h, const dnsQuestion& q, const std::vector<netaddr::Addr>& addrs,
                                     std::uint32_t ttl);

// A query for name (dotted, final "." optional) with RD set, and an OPT
// record announcing ednsSize when given.
std::vector<std::uint8_t> buildQuery(std::uint16_t id, std::string_view name, std::uint16_t type,
                                     std::optional<std::uint16_t> ednsSize = std::nullopt);

// The IPv4 addresses of a whole message's answer records of type A, in
// order; none when the message does not unpack.
std::vector<netaddr::Addr> answerA(std::span<const std::uint8_t> msg);

// The largest UDP reply the query's sender takes: its EDNS payload size when
// it sent an OPT record (never less than 512), else 512.
std::size_t udpReplyLimit(std::span<const std::uint8_t> query);

// The reply cut to its header and first question with the TC bit set, so
// that the client asks again over TCP. A reply whose question does not
// parse keeps only its header.
std::vector<std::uint8_t> truncateReply(std::span<const std::uint8_t> reply);

}  // namespace qm::client
