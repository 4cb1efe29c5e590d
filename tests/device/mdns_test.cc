// The discovery query's bytes and what qualifies as an answer. Discovery over
// real interfaces runs in network namespaces (discovery_netns_test.cc).
#include <gtest/gtest.h>

#include "device/mdns_discovery.h"

namespace gv::device {
namespace {

TEST(Mdns, QueryPacket) {
  const std::string expected(
      "\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00"
      "\x06_revod\x04_tcp\x05local\x00"
      "\x00\x0c\x80\x01",
      35);
  EXPECT_EQ(mdns_query(), expected);
  EXPECT_EQ(mdns_query("_x._udp.local").size(), 12u + 1 + 2 + 1 + 4 + 1 + 5 + 1 + 4);
}

TEST(Mdns, AnswerQualifiesByContainingTheLabel) {
  EXPECT_TRUE(mdns_answer_qualifies(std::string("\x84\x00junk_revodjunk", 15)));
  EXPECT_FALSE(mdns_answer_qualifies("_revo"));
  EXPECT_FALSE(mdns_answer_qualifies(""));
}

TEST(Mdns, LocalIpv4sSkipLoopback) {
  for (const auto& a : local_ipv4s()) EXPECT_NE(a.rfind("127.", 0), 0u) << a;
}

}  // namespace
}  // namespace gv::device
