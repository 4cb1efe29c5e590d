// mDNS datagrams: the agent's test of an answer, and the simulated device's
// responder reading a query. Checks that whatever the responder answers is a
// reply the agent accepts, and that it never answers a reply.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "device/mdns_discovery.h"
#include "revod_sim/sim_mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view packet(reinterpret_cast<const char*>(data), size);
  (void)gv::device::mdns_answer_qualifies(packet);
  const auto answer = gv::sim::mdns_answer(packet, gv::device::kRevodService, "R.Evod fuzz", 8080);
  if (answer) {
    if (!gv::device::mdns_answer_qualifies(*answer)) std::abort();
    // The QR bit: an answer is a response, and a response is never answered.
    if (answer->size() < 12 || (static_cast<unsigned char>((*answer)[2]) & 0x80) == 0) std::abort();
    if (size >= 3 && (data[2] & 0x80) != 0) std::abort();
  }
  return 0;
}
