// The DNS reader on arbitrary bytes: whatever parses must build a reply,
// and every reader must stay inside the message.
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/client/dns/dazizode.h"
#include "internal/client/dns/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> msg(data, size);
  if (auto q = qm::client::parseQuery(msg)) {
    auto reply = qm::client::buildReply(q->header, q->question, {qm::netaddr::Addr::V4(100, 64, 0, 1)}, 60);
    auto again = qm::client::parseQuery(reply);
    if (!again || again->question.name != q->question.name) __builtin_trap();
  }
  (void)qm::client::answerA(msg);
  (void)qm::client::udpReplyLimit(msg);
  auto cut = qm::client::truncateReply(msg);
  if (cut.size() > msg.size() + 255 + 5) __builtin_trap();
  (void)qm::client::questionName(msg);
  return 0;
}
