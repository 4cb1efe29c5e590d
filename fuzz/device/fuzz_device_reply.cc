// Feeds arbitrary bytes, cut into reads at data-chosen points, to the reply
// reader and the head parsers, and checks the reply's invariants.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "device/errors.h"
#include "device/transport_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;  // read size
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  gv::device::HttpReplyReader reader;
  size_t fed = 0;
  for (size_t pos = 0; pos < bytes.size(); pos += step) {
    const std::string_view chunk = bytes.substr(pos, step);
    fed += chunk.size();
    if (reader.feed(chunk)) break;
  }
  if (reader.size() > fed) std::abort();
  std::string head;
  try {
    const gv::device::HttpReply r = reader.finish(head);
    if (head.size() + r.body.size() > fed) std::abort();
    if (head.empty() && r.status != 0) std::abort();
  } catch (const gv::device::MalformedReplyError&) {
  }
  (void)gv::device::parse_status_or_zero(bytes);
  (void)gv::device::head_content_length(bytes);
  (void)gv::device::parse_header_map(bytes);
  (void)gv::device::head_date_value(bytes);
  return 0;
}
