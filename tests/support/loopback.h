#pragma once
// Loopback networking for tests: a free port, and one plain HTTP/1.0
// exchange with a local listener.

#include <string>
#include <vector>

namespace gv::test {

// A TCP port on 127.0.0.1 that was free a moment ago.
[[nodiscard]] int free_port();

// Sends `method path` with HTTP/1.0 to 127.0.0.1:port, with "Host:
// 127.0.0.1:<port>", the extra header lines ("Name: value") and `body` (with
// its Content-Length for POST), and returns every byte received until the
// peer closes (10 s idle limit); empty when nothing answered.
[[nodiscard]] std::string http_request(int port, const std::string& method, const std::string& path,
                                       const std::vector<std::string>& headers = {},
                                       const std::string& body = {});
[[nodiscard]] std::string http_get(int port, const std::string& path);

}  // namespace gv::test
