// The cloud simulator's corrupting switch, as a client sees it over TLS.

#include <gtest/gtest.h>

#include "cloud_sim/cloud_sim.h"
#include "platform/http_client.h"

namespace gv::sim {
namespace {

using namespace std::chrono_literals;

TEST(CloudSimFaults, CorruptNextKeepsTheLengthAndInvertsTheSecondHalfOnce) {
  CloudSim sim;
  std::string body(100'001, '\0');
  // An odd length of 100001 makes half 50000, so the inverted part is the last 50001 bytes;
  // filling with i*7 keeps neighbouring bytes distinct, so a zeroed or shifted body would not
  // pass.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  sim.serve_bytes("/file", body);
  gv::HttpRequest req;
  req.url = sim.base_url() + "/file";
  req.ca = CaLocations{sim.ca_file().string(), ""};
  req.idle_timeout = 5s;

  // Arms the switch for one response only; the Content-Length header must still announce the
  // original length.
  sim.corrupt_next(1);
  const gv::HttpResponse bad = https_fetch(req);
  ASSERT_EQ(bad.body.size(), body.size());
  EXPECT_EQ(bad.header("content-length"), std::to_string(body.size()));
  const size_t half = body.size() / 2;
  EXPECT_EQ(bad.body.substr(0, half), body.substr(0, half));
  for (size_t i = half; i < body.size(); ++i) {
    // Inverting each received byte back must give the served byte at every index from half to the
    // end.
    ASSERT_EQ(static_cast<char>(~bad.body[i]), body[i]) << i;
  }
  EXPECT_EQ(https_fetch(req).body, body);  // the switch is spent
}

}  // namespace
}  // namespace gv::sim
