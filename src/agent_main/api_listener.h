#pragma once
// Listener internals shared by the plain and the HTTPS listener.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent_main/api_http.h"
#include "agent_main/api_server.h"

namespace gv::agent {

class Handler;

// Turns an accepted socket into the connection's stream, on the
// connection's own thread (the TLS listener runs its handshake here).
// Owns `fd` from the call on; throws when the connection cannot be set up.
using StreamFactory = std::function<std::unique_ptr<http::Stream>(int fd, const std::string& peer)>;

// Binds (HOST, the settings' port or TLS port) with the retries of `bind`
// and starts the accept loop; nullptr when the port stays taken.
std::unique_ptr<Listener> bind_listener(ApiConfig config, const BindOptions& bind, bool tls_port,
                                        StreamFactory wrap);

// Serves one connection: one request, one answer, close.
void serve_connection(int fd, const std::string& peer, const Handler& handler,
                      const StreamFactory& wrap) noexcept;

// Sends every byte; throws http::ConnectionError.
void send_all(int fd, std::string_view bytes);
// Half-closes, discards what the client still sends for a short while, and
// returns; the caller closes the socket.
void linger_close(int fd) noexcept;
void ignore_sigpipe();

}  // namespace gv::agent
