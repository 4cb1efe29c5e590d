// Discovery for real: two network namespaces joined by a veth pair, the
// simulator's mDNS responder in one, discovery in the other, over IPv6
// link-local (with the right scope id) and over IPv4. Needs root; without it
// the test says why and is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "device/mdns_discovery.h"
#include "revod_sim/revod_sim.h"

namespace gv::device {
namespace {

using namespace std::chrono_literals;

int sh(const std::string& cmd) {
  const int status = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two namespaces "<base>a" (querier, interface "gva") and "<base>b" (device,
// interface "gvb"), removed again by the destructor.
class NetnsPair {
 public:
  NetnsPair() : base_("gvdisc" + std::to_string(::getpid()) + "x" + std::to_string(counter_++)) {
    a_ = base_ + "a";
    b_ = base_ + "b";
    const std::vector<std::string> steps = {
        "ip netns add " + a_,
        "ip netns add " + b_,
        "ip netns exec " + a_ + " sysctl -qw net.ipv6.conf.default.accept_dad=0",
        "ip netns exec " + b_ + " sysctl -qw net.ipv6.conf.default.accept_dad=0",
        "ip link add gva netns " + a_ + " type veth peer name gvb netns " + b_,
        "ip -n " + a_ + " link set lo up",
        "ip -n " + b_ + " link set lo up",
        "ip -n " + a_ + " addr add 10.211.0.1/24 dev gva",
        "ip -n " + b_ + " addr add 10.211.0.2/24 dev gvb",
        "ip -n " + a_ + " link set gva up",
        "ip -n " + b_ + " link set gvb up",
    };
    for (const auto& s : steps) {
      if (sh(s) != 0) {
        why_ = "\"" + s + "\" failed";
        return;
      }
    }
    ok_ = true;
  }
  ~NetnsPair() {
    sh("ip netns del " + a_);
    sh("ip netns del " + b_);
  }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const std::string& why() const { return why_; }
  [[nodiscard]] const std::string& a() const { return a_; }
  [[nodiscard]] const std::string& b() const { return b_; }

 private:
  static inline int counter_ = 0;
  std::string base_, a_, b_, why_;
  bool ok_ = false;
};

// Runs fn on a new thread that has joined the named network namespace.
template <typename Fn>
auto in_netns(const std::string& ns, Fn fn) {
  return std::async(std::launch::async, [ns, fn]() {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + ns + " failed");
    ::close(fd);
    return fn();
  });
}

std::string link_local_of(const std::string& ns, const std::string& dev) {
  FILE* p = ::popen(("ip -n " + ns + " -6 -o addr show dev " + dev + " scope link").c_str(), "r");
  if (!p) return "";
  char buf[512] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  const size_t at = out.find("inet6 ");
  if (at == std::string::npos) return "";
  const size_t end = out.find('/', at);
  return out.substr(at + 6, end - at - 6);
}

TEST(DiscoveryNetns, FindsTheDeviceOverIpv6AndIpv4) {
  if (::geteuid() != 0) {
    std::cerr << "\n*** DiscoveryNetns SKIPPED: not root, so no network namespaces can be made. CI runs as root "
                 "and must run this test. ***\n\n";
    GTEST_SKIP() << "needs root for network namespaces";
  }
  NetnsPair ns;
  if (!ns.ok()) {
    std::cerr << "\n*** DiscoveryNetns SKIPPED: cannot build the namespace pair: " << ns.why() << " ***\n\n";
    GTEST_SKIP() << ns.why();
  }
  const std::string device_ll = link_local_of(ns.b(), "gvb");
  ASSERT_FALSE(device_ll.empty());

  // The device: the simulator with its responder on gvb, in namespace b.
  std::unique_ptr<sim::RevodSim> sim;
  in_netns(ns.b(), [&] {
         sim::Options o;
         o.mdns.enabled = true;
         o.mdns.interfaces = {"gvb"};
         o.mdns.port = 5353;
         o.websocket = false;
         sim = std::make_unique<sim::RevodSim>(o);
         sim->start();
         return 0;
       })
      .get();

  // IPv6 pass: the device's link-local address, scope = gva's index in a.
  const auto [v6, gva_index] = in_netns(ns.a(), [] {
                                 return std::make_pair(discover(0.5), static_cast<int>(::if_nametoindex("gva")));
                               }).get();
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host, device_ll);
  EXPECT_EQ(v6->scope, gva_index);
  EXPECT_EQ(v6->port, 8080);
  EXPECT_EQ(v6->timeout, 15);

  // IPv4 pass alone.
  const auto v4 = in_netns(ns.a(), [] { return discover_ipv4(0.5); }).get();
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->host, "10.211.0.2");
  EXPECT_EQ(v4->scope, 0);

  // The command-line program, run inside namespace a.
  FILE* p = ::popen(("ip netns exec " + ns.a() + " " + REVOD_CLI_PATH + " discover --ipv4-only --wait 0.5").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(WEXITSTATUS(::pclose(p)), 0);
  EXPECT_EQ(out, "{\"host\": \"10.211.0.2\", \"scope\": 0, \"port\": 8080, \"timeout\": 15.0}\n");

  EXPECT_GE(sim->mdns_answers(), 3);
  in_netns(ns.b(), [&] {
    sim->stop();
    return 0;
  }).get();

  // Nothing answers any more: nothing found, exit 1.
  EXPECT_FALSE(in_netns(ns.a(), [] { return discover(0.3); }).get().has_value());
  p = ::popen(("ip netns exec " + ns.a() + " " + REVOD_CLI_PATH + " discover --wait 0.3 2>&1").c_str(), "r");
  out.clear();
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(WEXITSTATUS(::pclose(p)), 1);
  EXPECT_EQ(out, "nothing found\n");
}

}  // namespace
}  // namespace gv::device
