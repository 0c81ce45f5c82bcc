#include "internal/client/dns/message.h"

#include <fmt/format.h>

namespace qm::client {

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxNameWire = 255;
constexpr std::size_t kMaxLabel = 63;

std::uint16_t get16(std::span<const std::uint8_t> m, std::size_t off) {
  return static_cast<std::uint16_t>((m[off] << 8) | m[off + 1]);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

bool readHeader(std::span<const std::uint8_t> m, dnsHeader& h) {
  if (m.size() < kHeaderSize) return false;
  h.id = get16(m, 0);
  h.qr = (m[2] & 0x80) != 0;
  h.opcode = static_cast<std::uint8_t>((m[2] >> 3) & 0x0f);
  h.aa = (m[2] & 0x04) != 0;
  h.tc = (m[2] & 0x02) != 0;
  h.rd = (m[2] & 0x01) != 0;
  h.ra = (m[3] & 0x80) != 0;
  h.rcode = static_cast<std::uint8_t>(m[3] & 0x0f);
  h.qdcount = get16(m, 4);
  h.ancount = get16(m, 6);
  h.nscount = get16(m, 8);
  h.arcount = get16(m, 10);
  return true;
}

void writeHeader(std::vector<std::uint8_t>& out, const dnsHeader& h) {
  put16(out, h.id);
  out.push_back(static_cast<std::uint8_t>((h.qr ? 0x80 : 0) | ((h.opcode & 0x0f) << 3) | (h.aa ? 0x04 : 0) |
                                          (h.tc ? 0x02 : 0) | (h.rd ? 0x01 : 0)));
  out.push_back(static_cast<std::uint8_t>((h.ra ? 0x80 : 0) | (h.rcode & 0x0f)));
  put16(out, h.qdcount);
  put16(out, h.ancount);
  put16(out, h.nscount);
  put16(out, h.arcount);
}

// Reads the name at off; off moves past it (past the first pointer when the
// name is compressed). Labels are collected when asked for.
bool readName(std::span<const std::uint8_t> m, std::size_t& off, std::vector<std::string>* labels) {
  std::size_t pos = off;
  std::size_t wire = 1;  // the root's zero octet
  bool jumped = false;
  for (;;) {
    if (pos >= m.size()) return false;
    std::uint8_t len = m[pos];
    if ((len & 0xc0) == 0xc0) {
      if (pos + 1 >= m.size()) return false;
      std::size_t target = static_cast<std::size_t>(((len & 0x3f) << 8) | m[pos + 1]);
      // Only backward jumps: every pointer lands strictly earlier, so a
      // chain of them ends.
      if (target >= pos) return false;
      if (!jumped) off = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    if ((len & 0xc0) != 0) return false;  // extended label types
    if (len == 0) {
      if (!jumped) off = pos + 1;
      return true;
    }
    if (pos + 1 + len > m.size()) return false;
    wire += 1 + len;
    if (wire > kMaxNameWire) return false;
    if (labels) labels->emplace_back(reinterpret_cast<const char*>(m.data() + pos + 1), len);
    pos += 1 + len;
  }
}

std::string presentation(const std::vector<std::string>& labels) {
  if (labels.empty()) return ".";
  std::string out;
  for (const std::string& l : labels) {
    for (unsigned char c : l) {
      if (c == '.' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x21 || c > 0x7e) {
        out += fmt::format("\\{:03d}", c);
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '.';
  }
  return out;
}

bool readQuestion(std::span<const std::uint8_t> m, std::size_t& off, dnsQuestion* q) {
  std::vector<std::string> labels;
  if (!readName(m, off, q ? &labels : nullptr)) return false;
  if (off + 4 > m.size()) return false;
  if (q) {
    q->type = get16(m, off);
    q->cls = get16(m, off + 2);
    q->name = presentation(labels);
    q->labels = std::move(labels);
  }
  off += 4;
  return true;
}

struct rr {
  std::uint16_t type = 0;
  std::uint16_t cls = 0;
  std::size_t rdata = 0;
  std::uint16_t rdlen = 0;
};

bool readRR(std::span<const std::uint8_t> m, std::size_t& off, rr& r) {
  if (!readName(m, off, nullptr)) return false;
  if (off + 10 > m.size()) return false;
  r.type = get16(m, off);
  r.cls = get16(m, off + 2);
  r.rdlen = get16(m, off + 8);
  r.rdata = off + 10;
  if (r.rdata + r.rdlen > m.size()) return false;
  off = r.rdata + r.rdlen;
  return true;
}

void writeQuestion(std::vector<std::uint8_t>& out, const dnsQuestion& q) {
  for (const std::string& l : q.labels) {
    out.push_back(static_cast<std::uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
  put16(out, q.type);
  put16(out, q.cls);
}

// A dotted name as labels (no escapes; labels over 63 bytes are cut).
void writeName(std::vector<std::uint8_t>& out, std::string_view name) {
  while (!name.empty()) {
    auto dot = name.find('.');
    std::string_view l = name.substr(0, dot);
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    if (l.empty()) continue;
    l = l.substr(0, kMaxLabel);
    out.push_back(static_cast<std::uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
}

}  // namespace

errors::Expected<dnsQuery> parseQuery(std::span<const std::uint8_t> msg) {
  dnsQuery q;
  if (!readHeader(msg, q.header)) return errors::Fail("dns: short header");
  if (q.header.qdcount == 0) return errors::Fail("dns: no question");
  std::size_t off = kHeaderSize;
  if (!readQuestion(msg, off, &q.question)) return errors::Fail("dns: bad question");
  return q;
}

std::vector<std::uint8_t> buildReply(const dnsHeader& h, const dnsQuestion& q, const std::vector<netaddr::Addr>& addrs,
                                     std::uint32_t ttl) {
  bool withAnswers = q.type == kTypeA || q.type == kTypeANY;
  std::vector<netaddr::Addr> v4;
  if (withAnswers) {
    for (const netaddr::Addr& a : addrs) {
      if (a.Is4()) v4.push_back(a);
    }
  }
  dnsHeader out = h;
  out.qdcount = 1;
  out.ancount = static_cast<std::uint16_t>(std::min<std::size_t>(v4.size(), 0xffff));
  out.nscount = 0;
  out.arcount = 0;
  std::vector<std::uint8_t> b;
  b.reserve(kHeaderSize + 4 + 2 + q.labels.size() * 8 + v4.size() * 16);
  writeHeader(b, out);
  writeQuestion(b, q);
  for (std::size_t i = 0; i < out.ancount; ++i) {
    put16(b, 0xc000 | kHeaderSize);  // the question's name
    put16(b, kTypeA);
    put16(b, kClassIN);
    put32(b, ttl);
    put16(b, 4);
    auto bytes = v4[i].As4();
    b.insert(b.end(), bytes.begin(), bytes.end());
  }
  return b;
}

std::vector<std::uint8_t> buildQuery(std::uint16_t id, std::string_view name, std::uint16_t type,
                                     std::optional<std::uint16_t> ednsSize) {
  dnsHeader h;
  h.id = id;
  h.rd = true;
  h.qdcount = 1;
  h.arcount = ednsSize ? 1 : 0;
  std::vector<std::uint8_t> b;
  writeHeader(b, h);
  writeName(b, name);
  put16(b, type);
  put16(b, kClassIN);
  if (ednsSize) {
    b.push_back(0);  // the root
    put16(b, kTypeOPT);
    put16(b, *ednsSize);
    put32(b, 0);
    put16(b, 0);
  }
  return b;
}

std::vector<netaddr::Addr> answerA(std::span<const std::uint8_t> msg) {
  dnsHeader h;
  if (!readHeader(msg, h)) return {};
  std::size_t off = kHeaderSize;
  for (int i = 0; i < h.qdcount; ++i) {
    if (!readQuestion(msg, off, nullptr)) return {};
  }
  std::vector<netaddr::Addr> out;
  int records = h.ancount + h.nscount + h.arcount;
  for (int i = 0; i < records; ++i) {
    rr r;
    if (!readRR(msg, off, r)) return {};
    if (i < h.ancount && r.type == kTypeA && r.rdlen == 4) {
      std::array<std::uint8_t, 4> a{msg[r.rdata], msg[r.rdata + 1], msg[r.rdata + 2], msg[r.rdata + 3]};
      out.push_back(netaddr::Addr::From4(a));
    }
  }
  return out;
}

std::size_t udpReplyLimit(std::span<const std::uint8_t> query) {
  dnsHeader h;
  if (!readHeader(query, h) || h.arcount == 0) return kClassicUDPSize;
  std::size_t off = kHeaderSize;
  for (int i = 0; i < h.qdcount; ++i) {
    if (!readQuestion(query, off, nullptr)) return kClassicUDPSize;
  }
  int records = h.ancount + h.nscount + h.arcount;
  for (int i = 0; i < records; ++i) {
    rr r;
    if (!readRR(query, off, r)) return kClassicUDPSize;
    if (i >= h.ancount + h.nscount && r.type == kTypeOPT) return std::max<std::size_t>(r.cls, kClassicUDPSize);
  }
  return kClassicUDPSize;
}

std::vector<std::uint8_t> truncateReply(std::span<const std::uint8_t> reply) {
  dnsHeader h;
  std::vector<std::uint8_t> out;
  if (!readHeader(reply, h)) return out;
  h.tc = true;
  h.ancount = h.nscount = h.arcount = 0;
  dnsQuestion q;
  std::size_t off = kHeaderSize;
  bool withQuestion = h.qdcount > 0 && readQuestion(reply, off, &q);
  h.qdcount = withQuestion ? 1 : 0;
  writeHeader(out, h);
  if (withQuestion) writeQuestion(out, q);
  return out;
}

}  // namespace qm::client
