/*
 * Finds a device by multicasting one mDNS PTR question and taking the first datagram that passes
 * mdns_answer_qualifies. discover walks every interface index with an IPv6 link-local query and
 * then falls back to discover_ipv4, which tries each local IPv4 address in turn. Every attempt
 * opens its own UdpSocket and returns nothing on any socket failure, so the search simply moves on
 * to the next interface or address. The answer's source address becomes the REvodDevice.
 */
#include "device/mdns_discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace gv::device {
namespace {

constexpr size_t kMaxDatagram = 4096;

// A UDP socket closed on every path.
class UdpSocket {
 public:
  // fd_ is negative when socket() fails; callers check fd() before using it.
  explicit UdpSocket(int family) : fd_(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

// Caps each wait and rounds up to whole milliseconds: a 2.0 s timeout with a 0.7 cap gives 700,
// 0.25 gives 250, and zero or less gives 0, which makes poll return at once.
int wait_ms(double timeout, double cap) {
  const double s = std::min(timeout, cap);
  return s > 0 ? static_cast<int>(std::ceil(s * 1000.0)) : 0;
}

// Reads datagrams until one qualifies or a wait of `ms` passes without any;
// the qualifying datagram's source goes to `from`.
bool await_answer(int fd, int ms, sockaddr_storage& from) {
  char buf[kMaxDatagram];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // The wait starts again after each non-qualifying datagram, so a stream of unrelated traffic
    // keeps the loop reading.
    const int rc = ::poll(&p, 1, ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    socklen_t len = sizeof from;
    // A datagram longer than the buffer is cut to kMaxDatagram bytes before the check.
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (mdns_answer_qualifies(std::string_view(buf, static_cast<size_t>(n)))) return true;
  }
}

std::optional<REvodDevice> try_ipv6_interface(unsigned index, const std::string& query, double timeout) {
  UdpSocket sock(AF_INET6);
  if (sock.fd() < 0) return std::nullopt;
  const int hops = 2;
  // The hop limit is the one option whose failure aborts this interface.
  if (::setsockopt(sock.fd(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0) return std::nullopt;
  ::setsockopt(sock.fd(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);  // failure ignored
  sockaddr_in6 dst{};
  dst.sin6_family = AF_INET6;
  dst.sin6_port = htons(5353);
  // The scope id makes the link-local group address refer to this one interface.
  dst.sin6_scope_id = index;
  inet_pton(AF_INET6, "ff02::fb", &dst.sin6_addr);
  if (::sendto(sock.fd(), query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) < 0) {
    return std::nullopt;
  }
  sockaddr_storage from{};
  if (!await_answer(sock.fd(), wait_ms(timeout, 0.7), from) || from.ss_family != AF_INET6) return std::nullopt;
  const auto* src = reinterpret_cast<const sockaddr_in6*>(&from);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &src->sin6_addr, text, sizeof text);
  std::string host = text;
  // Everything from '%' on is dropped, so host holds only the address and the scope travels
  // separately.
  host = host.substr(0, host.find('%'));
  // Falls back to the interface that was queried when the reply carries no scope.
  const int scope = src->sin6_scope_id != 0 ? static_cast<int>(src->sin6_scope_id) : static_cast<int>(index);
  return REvodDevice(host, scope);
}

std::optional<REvodDevice> try_ipv4_address(const std::string& local, const std::string& query, double timeout) {
  UdpSocket sock(AF_INET);
  if (sock.fd() < 0) return std::nullopt;
  const int one = 1;
  // SO_REUSEADDR must be set, or the attempt for this address is abandoned.
  if (::setsockopt(sock.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return std::nullopt;
  in_addr local_addr{};
  if (inet_pton(AF_INET, local.c_str(), &local_addr) != 1) return std::nullopt;
  ::setsockopt(sock.fd(), IPPROTO_IP, IP_MULTICAST_IF, &local_addr, sizeof local_addr);  // failure ignored
  sockaddr_in bind_addr{};
  bind_addr.sin_family = AF_INET;
  bind_addr.sin_addr = local_addr;
  bind_addr.sin_port = 0;
  // Binding to the local address on an ephemeral port makes the query leave from that address, and
  // a unicast reply comes back to this socket.
  if (::bind(sock.fd(), reinterpret_cast<sockaddr*>(&bind_addr), sizeof bind_addr) != 0) return std::nullopt;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(5353);
  inet_pton(AF_INET, "224.0.0.251", &dst.sin_addr);
  if (::sendto(sock.fd(), query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) < 0) {
    return std::nullopt;
  }
  sockaddr_storage from{};
  if (!await_answer(sock.fd(), wait_ms(timeout, 0.8), from) || from.ss_family != AF_INET) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&from)->sin_addr, text, sizeof text);
  return REvodDevice(text, 0);
}

}  // namespace

std::string mdns_query(std::string_view service) {
  // The fixed header bytes are the ones described in the header file; labels follow them.
  std::string q("\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  size_t pos = 0;
  while (pos <= service.size()) {
    size_t dot = service.find('.', pos);
    if (dot == std::string_view::npos) dot = service.size();
    const std::string_view label = service.substr(pos, dot - pos);
    // Each dot-separated label gets a one-byte length prefix, and a label longer than 63 bytes is
    // cut to 63.
    q += static_cast<char>(static_cast<unsigned char>(std::min<size_t>(label.size(), 63)));
    q.append(label.substr(0, 63));
    pos = dot + 1;
  }
  // The zero-length root label ends the name; type and class follow it.
  q += '\0';
  q.append("\x00\x0c\x80\x01", 4);
  return q;
}

bool mdns_answer_qualifies(std::string_view datagram) { return datagram.find("_revod") != std::string_view::npos; }

std::optional<REvodDevice> discover(double timeout, std::string_view service) {
  const std::string query = mdns_query(service);
  std::vector<unsigned> indexes;
  if (struct if_nameindex* list = ::if_nameindex()) {
    // The list ends with an entry whose index is 0 and whose name is null; interfaces are tried in
    // the order listed.
    for (const struct if_nameindex* it = list; it->if_index != 0 || it->if_name != nullptr; ++it) indexes.push_back(it->if_index);
    ::if_freenameindex(list);
  } else {
    // When the interface list cannot be read, index 0 is tried alone.
    indexes.push_back(0);
  }
  for (const unsigned index : indexes) {
    if (auto dev = try_ipv6_interface(index, query, timeout)) return dev;
  }
  // Reached only when no interface answered; it sends the IPv4 queries.
  return discover_ipv4(timeout, service);
}

std::optional<REvodDevice> discover_ipv4(double timeout, std::string_view service) {
  const std::string query = mdns_query(service);
  for (const std::string& local : local_ipv4s()) {
    if (auto dev = try_ipv4_address(local, query, timeout)) return dev;
  }
  return std::nullopt;
}

std::vector<std::string> local_ipv4s() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // Entries without an address or without an IPv4 address are skipped.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
    const std::string addr = text;
    if (addr.rfind("127.", 0) == 0) continue;
    // Duplicates are dropped while keeping first-seen order, which sets the order of the IPv4
    // attempts.
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace gv::device
