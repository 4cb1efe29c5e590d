#pragma once
// The device's mDNS responder: answers PTR questions for its service with a
// unicast datagram (legacy unicast) to the querier's source address and port.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace gv::sim {

struct MdnsOptions;

// The answer to a DNS query `packet`, or nullopt when it asks nothing about
// the service (not a query, no PTR/ANY question for it, malformed).
std::optional<std::string> mdns_answer(std::string_view packet, std::string_view service,
                                       std::string_view instance, int api_port);

class MdnsResponder {
 public:
  MdnsResponder() = default;
  ~MdnsResponder();
  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;

  // Binds the group port (0: a free one, the same for IPv4 and IPv6), joins
  // the groups on the interfaces and starts answering. Throws std::runtime_error.
  void start(const MdnsOptions& options, int api_port);
  void stop();
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int answers() const { return answers_.load(); }

 private:
  void loop();

  std::string service_, instance_;
  int api_port_ = 0;
  std::vector<unsigned> ifindexes_;  // empty: any interface
  int fd4_ = -1, fd6_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> answers_{0};
  std::thread thread_;
};

}  // namespace gv::sim
