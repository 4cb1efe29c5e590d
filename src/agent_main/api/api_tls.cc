// The HTTPS twin of the loopback listener: the certificate for TLS_HOST comes
// from the cloud (its key is public by the service's design: the name only
// leads to the user's own loopback address), is cached beside the payload,
// and serves the same handler as the plain listener.

#include <boost/asio/ssl/context.hpp>

#include "agent_main/api/api_handler.h"
#include "agent_main/api/api_listener.h"
#include "common/daemon_thread.h"
#include "common/log.h"
#include "platform/files.h"
#include "platform/http_client.h"

namespace gv::agent {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLocalcertTimeout = 20s;

// Uses the injected fetch when one is set and otherwise the body of https_get, both with the 20 s
// limit; any throw reaches refresh_localcert's handlers.
std::string fetch_body(const Fetch& fetch, const std::string& url) {
  if (fetch) return fetch(url, kLocalcertTimeout);
  return https_get(url, kLocalcertTimeout).body;
}

}  // namespace

std::pair<fs::path, fs::path> localcert_paths(const Settings& s) {
  // Folder precedence: payload_dir, then the settings' home, then home_dir() only when both are
  // empty.
  const fs::path dir = !s.payload_dir.empty() ? fs::path(s.payload_dir)
                       : !s.home.empty()      ? fs::path(s.home)
                                              : home_dir();
  return {dir / "localcert.pem", dir / "localkey.pem"};
}

std::optional<std::pair<fs::path, fs::path>> refresh_localcert(const Settings& s, const Fetch& fetch) {
  const auto paths = localcert_paths(s);
  // Empty means nothing to log; each failing step sets it and the steps after it are skipped.
  std::string failure;
  try {
    const std::string body = fetch_body(fetch, s.localcert_url());
    Json doc;
    try {
      doc = parse_json(body);
    } catch (const Json::exception&) {
      failure = "bad JSON";
    }
    if (failure.empty()) {
      if (!doc.is_object()) {
        failure = "bad body";
      } else {
        const auto cert = doc.find("cert");
        const auto key = doc.find("key");
        // A member that is missing, null or an empty string counts as absent; when either is
        // absent nothing is written and nothing is logged, so the cached files stay in use.
        const auto present = [&](Json::const_iterator it) {
          return it != doc.end() && !it->is_null() && !(it->is_string() && it->get_ref<const std::string&>().empty());
        };
        if (present(cert) && present(key)) {
          // Both present but not both strings, such as a number for "key", is a malformed answer.
          if (!cert->is_string() || !key->is_string()) {
            failure = "bad body";
          } else {
            write_file_private(paths.first, cert->get_ref<const std::string&>());
            write_file_private(paths.second, key->get_ref<const std::string&>());
            log("local HTTPS cert refreshed from cloud");
          }
        }
      }
    }
  } catch (const HttpError& e) {
    // HttpError is caught first so that it is reported by its kind() rather than by what().
    failure = e.kind();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    log("local HTTPS cert fetch failed (" + failure + ") — using cached copy if present");
  }
  std::error_code ec;
  // The result depends only on both files existing now, so a failed fetch or an answer without
  // cert and key still returns the cached pair; the error_code form makes a failing check count as
  // absent instead of throwing.
  if (fs::exists(paths.first, ec) && fs::exists(paths.second, ec)) return paths;
  return std::nullopt;
}

std::unique_ptr<Listener> start_tls_server(const ApiConfig& config, const TlsOptions& opts) {
  const auto files = refresh_localcert(config.settings, opts.fetch);
  if (!files) {
    log("local HTTPS not started — no cert available (Safari will use the http fallback if it can)");
    return nullptr;
  }
  try {
    // The context is built before binding, so a certificate or key file that fails to load throws,
    // is caught below and leaves the port unbound.
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file(files->first.string());
    ctx->use_private_key_file(files->second.string(), boost::asio::ssl::context::pem);
    // The connections share the context; the listener keeps it alive.
    TlsContext tls(ctx, ctx->native_handle());
    // true selects settings.tls_port; the context travels with the stream factory.
    auto listener = bind_listener(config, opts.bind, true, std::move(tls));
    if (!listener) return nullptr;  // port held by another program: silently closed
    log("agent HTTPS listening on https://" + config.settings.tls_host + ":" + std::to_string(listener->port()));
    return listener;
  } catch (const std::exception& e) {
    log(std::string("local HTTPS server failed to start (") + e.what() + ") — http only");
    return nullptr;
  }
}

void start_tls_server_async(const Settings& s) {
  try {
    // s is captured by copy because the thread outlives this call; the inner catch keeps any
    // failure inside the thread, the outer one covers a thread that could not start.
    start_daemon("gv-tls", [s] {
      try {
        keep_for_process(start_tls_server(process_api_config(s)));
      } catch (...) {
        log("local HTTPS server failed to start (unexpected failure) — http only");
      }
    });
  } catch (...) {
    log("local HTTPS server failed to start (no thread) — http only");
  }
}

}  // namespace gv::agent
