#pragma once
// The loopback API's request handler: the request gate, CORS, the route
// table and the answers. Shared by the plain and the HTTPS listener; one
// instance serves many connection threads at once (it holds no mutable state).

#include <functional>
#include <memory>
#include <string>

#include "agent_main/api/api_http.h"
#include "agent_main/api/api_server.h"

namespace gv::agent {

// Bodies larger than this are refused by the HTTP layer (413) before they
// are read: a JSON request is small, a raw audio upload is a song's stem.
inline constexpr std::uint64_t kMaxJsonBody = 64ull << 20;
inline constexpr std::uint64_t kMaxAudioBody = 1ull << 30;

class Handler {
 public:
  explicit Handler(ApiConfig config);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Answers one request. The body is read from `stream` (starting with the
  // bytes already in `rest`) only by routes that want it, after the gate.
  // Throws http::HttpLayerError for a refused body length, ConnectionError
  // when the client goes away, and whatever an operation throws on a route
  // that does not catch its failures (the exchange then ends without answer).
  [[nodiscard]] http::Response handle(const http::RequestHead& head, http::Stream& stream,
                                      std::string& rest) const;

  // The gate: Host (when present) in LOOPBACK_HOSTS, then Origin (when
  // present) in ALLOWED_ORIGINS or LOOPBACK_ORIGINS; without Origin, allowed
  // exactly when the route does not require one.
  [[nodiscard]] bool allowed(const http::RequestHead& head, bool require_origin) const;
  // The gate's first step alone: Host, when present and not empty, in LOOPBACK_HOSTS.
  [[nodiscard]] bool host_allowed(const http::RequestHead& head) const;

  [[nodiscard]] Json ping_record() const;
  [[nodiscard]] std::string log_page() const;
  [[nodiscard]] const ApiConfig& config() const { return config_; }

 private:
  struct Ctx;
  [[nodiscard]] http::Response do_get(const Ctx& c) const;
  [[nodiscard]] http::Response do_post(const Ctx& c) const;
  [[nodiscard]] http::Response raw_audio(const Ctx& c, AudioOp op, const AudioOperation& fn) const;
  [[nodiscard]] http::Response json_answer(const http::RequestHead& head, const Json& result,
                                           int status = 200) const;
  void cors(const http::RequestHead& head, http::Response& r) const;

  ApiConfig config_;
};

// The agent's JSON answer headers and body for a result, as the handler sends
// them (exposed for the benchmark's baseline).
[[nodiscard]] std::string json_body(const Json& result);

}  // namespace gv::agent
