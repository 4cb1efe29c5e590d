#pragma once
// Listener internals shared by the plain and the HTTPS listener.

#include <memory>

#include "agent_main/api/api_conn.h"
#include "agent_main/api/api_server.h"

namespace gv::agent {

// Binds (HOST, the settings' port or TLS port) with the retries of `bind`
// and starts serving; nullptr when the port stays taken. `tls` set: every
// connection runs a TLS handshake with it first.
std::unique_ptr<Listener> bind_listener(ApiConfig config, const BindOptions& bind, bool tls_port,
                                        TlsContext tls);

void ignore_sigpipe();

}  // namespace gv::agent
