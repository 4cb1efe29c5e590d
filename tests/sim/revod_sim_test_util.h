#pragma once
// A deliberately plain HTTP client for driving the simulator over loopback:
// one raw request per connection, the reply read until the peer closes.

#include <map>
#include <string>

#include "common/json.h"
#include "revod_sim/revod_sim.h"

namespace gv::sim::test {

struct RawReply {
  std::string raw;      // every byte received
  bool complete_head = false;
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;     // bytes after the blank line
};

// Sends `request` to host:port and reads until the peer closes (or 5 s idle).
RawReply exchange(int port, const std::string& request, const std::string& host = "127.0.0.1");
std::string get_request(const std::string& target, const std::string& extra_headers = "");
std::string post_request(const std::string& target, const std::string& content_type, const std::string& body);

// A transfer-mode token for the host clock: Base64 of "YYYY-MM-DDTHH:MM:SS.000Z".
std::string token_now();
void unlock(const RevodSim& sim);
// POSTs {"query": q[, "variables": v]} and returns the parsed reply body.
Json gql(const RevodSim& sim, const std::string& query, const Json& variables = Json());

// A mono 16-bit WAV of `frames` samples of a ramp.
std::string test_wav(int frames, int rate = 8000);

// A multipart/form-data body: fields in order, then one file part.
std::string multipart(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::string& file_field, const std::string& filename, const std::string& ctype,
                      const std::string& data);

}  // namespace gv::sim::test
