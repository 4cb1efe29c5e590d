/*
 * Answers mDNS questions for one service with a legacy unicast reply. mdns_answer walks the
 * question section of a raw DNS packet with read_name. When any question asks PTR or ANY for the
 * service name, compared case-insensitively, it builds a response from encode_name and put_record:
 * the PTR answer plus SRV and TXT additional records. MdnsResponder::start opens IPv4 and/or IPv6
 * UDP sockets on one shared port, joins the mDNS groups and starts a thread running loop. loop
 * waits on both sockets and a wake pipe, drops packets from interfaces not configured, and sends
 * each answer back to the sender's address; stop wakes and joins that thread and closes every
 * descriptor.
 */
#include "revod_sim/sim_mdns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/text.h"
#include "revod_sim/revod_sim.h"
#include "revod_sim/sim_bytes.h"

namespace gv::sim {

namespace {

// DNS record type codes; a question of type ANY asks for records of every type.
constexpr uint16_t kTypePtr = 12, kTypeTxt = 16, kTypeSrv = 33, kTypeAny = 255;

// Reads a (possibly compressed) name at `pos`; advances pos past it.
std::optional<std::string> read_name(std::string_view p, size_t& pos) {
  std::string name;
  size_t at = pos;
  bool jumped = false;
  int hops = 0;
  // Labels are read from `at`, but `pos` is moved only up to the first compression pointer,
  // because the caller's next field follows that pointer and not the bytes it points to.
  for (;;) {
    if (at >= p.size()) return std::nullopt;
    const auto len = static_cast<unsigned char>(p[at]);
    if (len == 0) {
      // With no pointer taken, the caller resumes just past the terminating zero byte; after a
      // jump, pos was already set to the two bytes after the pointer.
      if (!jumped) pos = at + 1;
      return name;
    }
    // Top two bits set mark a pointer whose 14-bit offset counts from the packet start; for
    // example the bytes C0 0C send the read to offset 12, where the first question's name sits.
    if ((len & 0xC0) == 0xC0) {
      // The hop limit ends reading on pointer cycles, such as a pointer to itself, which would
      // otherwise loop forever.
      if (at + 1 >= p.size() || ++hops > 16) return std::nullopt;
      const size_t target = ((len & 0x3F) << 8) | static_cast<unsigned char>(p[at + 1]);
      if (!jumped) pos = at + 2;
      jumped = true;
      at = target;
      continue;
    }
    // A length from 64 to 191 (top bits 01 or 10) is rejected here, as is a label running past the
    // packet.
    if (len > 63 || at + 1 + len > p.size()) return std::nullopt;
    if (!name.empty()) name += '.';
    name.append(p.substr(at + 1, len));
    at += 1 + len;
  }
}

// Each dot-separated part becomes a length byte followed by its bytes, ending with a zero byte:
// "revod.local" gives 5 r e v o d 5 l o c a l 0, and an empty name gives the single zero byte.
std::string encode_name(std::string_view name) {
  std::string out;
  size_t pos = 0;
  while (pos < name.size()) {
    size_t dot = name.find('.', pos);
    if (dot == std::string_view::npos) dot = name.size();
    out += static_cast<char>(dot - pos);
    out.append(name.substr(pos, dot - pos));
    pos = dot + 1;
  }
  out += '\0';
  return out;
}
// A resource record in wire form: uncompressed owner name, type, class, TTL, then the 16-bit
// length of rdata and rdata itself.
void put_record(std::string& s, std::string_view name, uint16_t type, uint32_t ttl, const std::string& rdata) {
  s += encode_name(name);
  put16be(s, type);
  put16be(s, 1);  // class IN; legacy unicast answers carry no cache-flush bit
  put32be(s, ttl);
  put16be(s, static_cast<unsigned>(rdata.size()));
  s += rdata;
}

// With no names, every interface that is up, each index once, since getifaddrs lists an interface
// once per address; a failing getifaddrs yields an empty list. Named interfaces must all exist, or
// this throws.
std::vector<unsigned> interface_indexes(const std::vector<std::string>& names) {
  std::vector<unsigned> out;
  if (names.empty()) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!(a->ifa_flags & IFF_UP)) continue;
        const unsigned idx = if_nametoindex(a->ifa_name);
        if (idx != 0 && std::find(out.begin(), out.end(), idx) == out.end()) out.push_back(idx);
      }
      freeifaddrs(list);
    }
    return out;
  }
  for (const std::string& n : names) {
    const unsigned idx = if_nametoindex(n.c_str());
    if (idx == 0) throw std::runtime_error("no network interface named " + n);
    out.push_back(idx);
  }
  return out;
}

}  // namespace

std::optional<std::string> mdns_answer(std::string_view p, std::string_view service, std::string_view instance,
                                       int api_port) {
  // A DNS header is 12 bytes: id, flags and four section counts.
  if (p.size() < 12) return std::nullopt;
  const unsigned flags = (static_cast<unsigned char>(p[2]) << 8) | static_cast<unsigned char>(p[3]);
  if (flags & 0x8000) return std::nullopt;  // a response, not a query
  // Only the questions are read; answer and other sections of the query are ignored.
  const unsigned qd = (static_cast<unsigned char>(p[4]) << 8) | static_cast<unsigned char>(p[5]);
  size_t pos = 12;
  bool asked = false;
  for (unsigned q = 0; q < qd; ++q) {
    const auto name = read_name(p, pos);
    if (!name || pos + 4 > p.size()) return std::nullopt;
    const unsigned type = (static_cast<unsigned char>(p[pos]) << 8) | static_cast<unsigned char>(p[pos + 1]);
    pos += 4;  // type and class (the class's top bit asks for a unicast answer: we always answer unicast)
    if ((type == kTypePtr || type == kTypeAny) && lower(*name) == lower(service)) asked = true;
  }
  if (!asked) return std::nullopt;
  const std::string full = std::string(instance) + "." + std::string(service);
  std::string out;
  // The reply's header counts are: one question echoed back, one answer (PTR), no authority
  // records and two additional records (SRV, TXT).
  out.append(p.substr(0, 2));  // the query's id, as legacy unicast requires
  // 0x8400 sets the response bit and the authoritative-answer bit.
  put16be(out, 0x8400);          // response, authoritative
  put16be(out, 1);
  put16be(out, 1);
  put16be(out, 0);
  put16be(out, 2);
  // The echoed question is always the service's PTR question, even when the query asked ANY.
  out += encode_name(service);
  put16be(out, kTypePtr);
  put16be(out, 1);
  // All three records have a TTL of 10 seconds.
  put_record(out, service, kTypePtr, 10, encode_name(full));
  std::string srv;
  // SRV rdata: priority 0, weight 0, the API port, then the target host name.
  put16be(srv, 0);
  put16be(srv, 0);
  put16be(srv, static_cast<unsigned>(api_port));
  srv += encode_name("revod.local");
  put_record(out, full, kTypeSrv, 10, srv);
  const std::string txt = "path=/";
  // TXT rdata is one length-prefixed string: the byte 6 followed by the six characters.
  put_record(out, full, kTypeTxt, 10, std::string(1, static_cast<char>(txt.size())) + txt);
  return out;
}

MdnsResponder::~MdnsResponder() { stop(); }

void MdnsResponder::start(const MdnsOptions& o, int api_port) {
  service_ = o.service;
  instance_ = o.instance;
  api_port_ = api_port;
  const std::vector<unsigned> joins = interface_indexes(o.interfaces);
  // With no interfaces named, the groups are joined on every up interface but ifindexes_ stays
  // empty, so loop answers on any interface.
  if (!o.interfaces.empty()) ifindexes_ = joins;
  port_ = o.port;
  int one = 1;
  // Closes whatever socket is open and throws with the errno text, so it must be called straight
  // after the failing call, before errno changes.
  auto fail = [this](const std::string& what) {
    const std::string msg = what + ": " + std::strerror(errno);
    if (fd4_ >= 0) ::close(fd4_);
    if (fd6_ >= 0) ::close(fd6_);
    fd4_ = fd6_ = -1;
    throw std::runtime_error(msg);
  };
  if (o.ipv4) {
    fd4_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd4_ < 0) fail("mdns socket");
    // Reuse options let this socket share the port with other responders bound to it.
    setsockopt(fd4_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd4_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    // Asks the kernel to attach the arrival interface to each datagram; loop reads it to filter by
    // interface.
    setsockopt(fd4_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd4_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("mdns bind 224.0.0.251");
    socklen_t len = sizeof a;
    // Reads back the bound port, so a requested 0 becomes the kernel's choice, and the IPv6 socket
    // then binds that same port.
    getsockname(fd4_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    int joined = 0;
    for (unsigned idx : joins) {
      ip_mreqn m{};
      inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
      m.imr_ifindex = static_cast<int>(idx);
      if (setsockopt(fd4_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0) ++joined;
    }
    // Failing to join any group is fatal only for named interfaces; with the automatic list, zero
    // joins is tolerated.
    if (joined == 0 && !o.interfaces.empty()) fail("mdns join 224.0.0.251");
  }
  if (o.ipv6) {
    fd6_ = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd6_ < 0) fail("mdns socket6");
    setsockopt(fd6_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd6_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    // Keeps the IPv6 socket from also taking IPv4 datagrams on the port that the IPv4 socket
    // holds.
    setsockopt(fd6_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    setsockopt(fd6_, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port_));
    a.sin6_addr = in6addr_any;
    if (bind(fd6_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("mdns bind ff02::fb");
    socklen_t len = sizeof a;
    getsockname(fd6_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
    int joined = 0;
    for (unsigned idx : joins) {
      ipv6_mreq m{};
      inet_pton(AF_INET6, "ff02::fb", &m.ipv6mr_multiaddr);
      m.ipv6mr_interface = idx;
      if (setsockopt(fd6_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) == 0) ++joined;
    }
    // An IPv6 join failure is fatal only when no IPv4 socket was asked for.
    if (joined == 0 && !o.interfaces.empty() && !o.ipv4) fail("mdns join ff02::fb");
  }
  // The pipe's read end sits in loop's poll set; stop writes to it to end the thread.
  if (pipe2(wake_, O_CLOEXEC) != 0) fail("pipe");
  thread_ = std::thread([this] { loop(); });
}

void MdnsResponder::stop() {
  if (thread_.joinable()) {
    // One byte on the pipe makes poll return with wake_[0] readable, and loop returns; the result
    // of write is discarded on purpose.
    const char c = 'x';
    (void)!write(wake_[1], &c, 1);
    thread_.join();
  }
  for (int* fd : {&fd4_, &fd6_, &wake_[0], &wake_[1]}) {
    // Descriptors are closed only after join, because loop uses them; resetting them to -1 makes a
    // second stop, as from the destructor, do nothing.
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void MdnsResponder::loop() {
  for (;;) {
    // A socket that was not opened stays -1, and poll ignores entries with a negative descriptor.
    pollfd fds[3] = {{wake_[0], POLLIN, 0}, {fd4_, POLLIN, 0}, {fd6_, POLLIN, 0}};
    // A signal interruption is retried; any other poll failure ends the thread.
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the wake pipe ends the loop, even with queries still waiting on the sockets.
    if (fds[0].revents) return;
    for (int k = 1; k < 3; ++k) {
      if (!(fds[k].revents & POLLIN)) continue;
      // Datagrams larger than the buffer are cut to its size before parsing.
      char buf[9000];
      sockaddr_storage from{};
      alignas(cmsghdr) char control[256];
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(fds[k].fd, &msg, 0);
      if (n <= 0) continue;
      // Stays 0 when no packet info arrives; as if_nametoindex never yields 0 for a configured
      // name, such packets are dropped when interfaces are configured.
      unsigned arrived = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo pi{};
          std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
          arrived = static_cast<unsigned>(pi.ipi_ifindex);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo pi{};
          std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
          arrived = pi.ipi6_ifindex;
        }
      }
      // Only the configured interfaces are served.
      if (!ifindexes_.empty() && std::find(ifindexes_.begin(), ifindexes_.end(), arrived) == ifindexes_.end()) {
        continue;
      }
      // Only this packet's bytes are parsed, as n counts what recvmsg received.
      const auto answer = mdns_answer(std::string_view(buf, static_cast<size_t>(n)), service_, instance_, api_port_);
      if (!answer) continue;
      // Counted before sending, so a querier that has the answer sees the count.
      answers_.fetch_add(1);
      // Sent from the socket that received the query to its source address and port, so a legacy
      // unicast querier on an ephemeral port gets it.
      if (sendto(fds[k].fd, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), msg.msg_namelen) <
          0) {
        // A failed send undoes the count, so answers() counts only sent replies.
        answers_.fetch_sub(1);
      }
    }
  }
}

}  // namespace gv::sim
