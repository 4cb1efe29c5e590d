/*
 * Sends each outbound HTTP or HTTPS request through libcurl, running one easy handle inside a
 * private multi handle so that the calling thread wakes at least every kPollMs and can enforce an
 * idle timeout and an optional deadline itself. A Transfer record is shared with libcurl's header,
 * body, read and progress callbacks: they parse each response head, drop redirect bodies, stream
 * or collect the final body, and record why they stopped. After the loop, https_fetch turns those
 * records into a single HttpError. The process-wide user agent, CA locations and resolve overrides
 * live in a mutex-guarded Settings object, which each request copies when it starts.
 */
#include "platform/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>

#include "common/text.h"
#include "common/version.h"

namespace gv {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How often the transfer loop wakes to check the idle timeout and deadline
// when no socket is ready.
constexpr int kPollMs = 50;
constexpr long kMaxRedirects = 10;

// curl_global_init is not itself safe to call from several threads, so call_once runs it exactly
// once, on the first fetch from any thread.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

bool file_exists(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec);
}

bool dir_exists(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

// CA certificates OpenSSL's default store holds after loading its default
// paths (certificates in a hashed folder are loaded lazily and not counted).
int default_store_ca_count() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return -1;
  int count = -1;
  if (SSL_CTX_set_default_verify_paths(ctx) == 1) {
    count = 0;
    STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
    const int n = objs != nullptr ? sk_X509_OBJECT_num(objs) : 0;
    for (int i = 0; i < n; ++i) {
      X509_OBJECT* o = sk_X509_OBJECT_value(objs, i);
      if (X509_OBJECT_get_type(o) != X509_LU_X509) continue;
      X509* cert = X509_OBJECT_get0_X509(o);
      if (cert != nullptr && X509_check_ca(cert) != 0) ++count;
    }
  }
  SSL_CTX_free(ctx);
  return count;
}

// Example: with only SSL_CERT_FILE=/x.pem set, the result is file /x.pem plus OpenSSL's default
// folder if that folder exists. With neither variable set, the fallback list is reached only when
// the default store was counted and held zero CA certificates.
CaLocations decide_ca_locations() {
  const std::string default_file = X509_get_default_cert_file();
  const std::string default_dir = X509_get_default_cert_dir();
  const std::string env_file = env_value(X509_get_default_cert_file_env());
  const std::string env_dir = env_value(X509_get_default_cert_dir_env());
  if (!env_file.empty() || !env_dir.empty()) {
    CaLocations ca;
    ca.file = !env_file.empty() ? env_file : (file_exists(default_file) ? default_file : "");
    ca.dir = !env_dir.empty() ? env_dir : (dir_exists(default_dir) ? default_dir : "");
    return ca;
  }
  const int count = default_store_ca_count();
  if (count != 0) {  // a CA in the default store, or no count to be had
    return CaLocations{file_exists(default_file) ? default_file : "", dir_exists(default_dir) ? default_dir : ""};
  }
  // The first existing bundle wins. Only the first entry brings a folder, and that folder is used
  // only if it exists.
  const std::pair<const char*, const char*> fallbacks[] = {
      {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs"},
      {"/etc/pki/tls/certs/ca-bundle.crt", nullptr},
      {"/etc/ssl/cert.pem", nullptr},
  };
  for (const auto& [file, dir] : fallbacks) {
    if (!file_exists(file)) continue;
    return CaLocations{file, dir != nullptr && dir_exists(dir) ? dir : ""};
  }
  return {};
}

// Every field is read and written under `mu`. `ca` stays empty until set_client_ca_locations fills
// it, and a filled `ca` takes priority over the decided locations.
struct Settings {
  std::mutex mu;
  std::string user_agent = "gigvane-agent/" GV_AGENT_VERSION;
  std::optional<CaLocations> ca;
  std::vector<std::string> resolve;
};

Settings& settings() {
  static auto* s = new Settings();  // never destroyed: daemon threads may still call
  return *s;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_slist_append returns the list's head, which is the same pointer as before once the list is
// non-empty. Releasing before reset stops unique_ptr from freeing the list it is about to own
// again. If the append fails, the list is unchanged and still owned by `list`.
void slist_add(SlistPtr& list, const std::string& line) {
  curl_slist* l = curl_slist_append(list.get(), line.c_str());
  if (l == nullptr) throw std::bad_alloc();
  list.release();
  list.reset(l);
}

// A header line's parts lose their spaces, tabs and line ends.
std::string_view trim_header(std::string_view s) { return trim(s, " \t\r\n"); }

// Callers' header names may use any case. They are lower-cased here before comparing with the
// already lower-case name.
bool has_header(const HttpRequest& req, std::string_view lower_name) {
  return std::any_of(req.headers.begin(), req.headers.end(),
                     [&](const auto& h) { return lower(h.first) == lower_name; });
}

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  // Points at the caller's request for the whole transfer. The callbacks read the timeouts,
  // callbacks and body reader from it.
  const HttpRequest* req = nullptr;
  HttpResponse resp;
  Clock::time_point last_activity = Clock::now();
  // Last download and upload totals reported to on_progress. Only a change in them counts as
  // activity.
  curl_off_t seen_down = 0;
  curl_off_t seen_up = 0;

  // Current header block.
  long block_status = 0;
  // Names are stored lower-cased, which is why find_header compares them exactly against a
  // lower-case name.
  std::vector<std::pair<std::string, std::string>> block_headers;
  bool in_redirect = false;  // body of a redirect being followed: dropped
  bool head_done = false;    // final head delivered

  // Why a callback stopped the transfer.
  bool timed_out = false;
  bool aborted_by_sink = false;
  // Non-2xx status of the final head. It is checked before libcurl's result code, because refusing
  // the head makes libcurl report a write error instead.
  long bad_status = 0;
  std::exception_ptr callback_error;

  void touch() { last_activity = Clock::now(); }

  [[nodiscard]] bool past_deadline(Clock::time_point now) const {
    return req->deadline.has_value() && now >= *req->deadline;
  }
  [[nodiscard]] bool idle_expired(Clock::time_point now) const {
    return now - last_activity > req->idle_timeout;
  }
};

// Returns the first match only, so a repeated header yields its first value.
std::optional<std::string> find_header(const std::vector<std::pair<std::string, std::string>>& hs,
                                       std::string_view lower_name) {
  for (const auto& [k, v] : hs) {
    if (k == lower_name) return v;
  }
  return std::nullopt;
}

// Called by libcurl once per header line, for every response head it reads, including interim and
// redirect heads.
size_t on_header_line(char* data, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nitems;
  t->touch();
  const std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response head (a redirect or an interim response came before).
    t->block_headers.clear();
    t->block_status = 0;
    const size_t sp = line.find(' ');
    // Takes the three characters after the first space. For example, "HTTP/1.1 404 Not Found"
    // gives 404; a line with no space leaves the status at 0.
    if (sp != std::string_view::npos) t->block_status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    t->in_redirect = false;
    return n;
  }
  if (trim_header(line).empty()) {
    const long st = t->block_status;
    if (st >= 100 && st < 200) return n;  // interim response; the real one follows
    if (st >= 300 && st < 400 && find_header(t->block_headers, "location")) {
      t->in_redirect = true;  // libcurl follows it; its body is not ours
      return n;
    }
    t->resp.status = st;
    t->resp.headers = t->block_headers;
    // Returning fewer bytes than given makes libcurl stop the transfer. bad_status records the
    // real reason for https_fetch.
    if (st < 200 || st > 299) {
      t->bad_status = st;
      return 0;
    }
    t->head_done = true;
    if (t->req->on_head) {
      // -1 stands for an unknown length, which covers a missing, unparsable or negative
      // Content-Length. For example, "1234" gives 1234 and "abc" gives -1.
      std::int64_t len = -1;
      if (auto cl = find_header(t->block_headers, "content-length")) {
        char* end = nullptr;
        const long long v = std::strtoll(cl->c_str(), &end, 10);
        if (end != cl->c_str() && v >= 0) len = v;
      }
      try {
        t->req->on_head(st, len);
      } catch (...) {
        // Exceptions cannot travel through libcurl's C frames. They are stored here and rethrown
        // by https_fetch once the transfer is torn down.
        t->callback_error = std::current_exception();
        return 0;
      }
    }
    return n;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->block_headers.emplace_back(lower(trim_header(line.substr(0, colon))), std::string(trim_header(line.substr(colon + 1))));
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  t->touch();
  if (t->in_redirect) return n;
  // Reached, for example, after a non-2xx head has been refused, or when data arrives before any
  // final head.
  if (!t->head_done) return 0;  // no usable head: refuse the body
  if (!t->req->on_data) {
    t->resp.body.append(data, n);
    return n;
  }
  try {
    if (!t->req->on_data(std::string_view(data, n))) {
      t->aborted_by_sink = true;
      return 0;
    }
  } catch (...) {
    t->callback_error = std::current_exception();
    return 0;
  }
  return n;
}

size_t on_read(char* buf, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    // The reader's return value goes straight back to libcurl, so returning 0 ends the request
    // body.
    return t->req->body_reader(buf, size * nitems);
  } catch (...) {
    t->callback_error = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// Polled by libcurl during the transfer. Returning non-zero aborts the transfer, and timed_out
// tells https_fetch to report a timeout rather than libcurl's abort code.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (dlnow != t->seen_down || ulnow != t->seen_up) {
    t->seen_down = dlnow;
    t->seen_up = ulnow;
    t->touch();
  }
  const auto now = Clock::now();
  if (t->past_deadline(now) || t->idle_expired(now)) {
    t->timed_out = true;
    return 1;
  }
  return 0;
}

// Maps libcurl's result to the short kind used by HttpError. Codes not listed here fall under
// "network".
std::string curl_kind(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return "timeout";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "DNS";
    case CURLE_COULDNT_CONNECT:
      return "connect";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return "TLS";
    case CURLE_WRITE_ERROR:
      return "write";
    case CURLE_READ_ERROR:
    // When a callback's exception or a timeout caused the abort, https_fetch throws for that
    // reason before it gets here.
    case CURLE_ABORTED_BY_CALLBACK:
      return "read";
    case CURLE_TOO_MANY_REDIRECTS:
      return "redirects";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "URL";
    default:
      return "network";
  }
}

void set_method_and_body(CURL* h, const HttpRequest& req, Transfer& t) {
  const std::string& m = req.method;
  if (m == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    return;
  }
  // Any method other than GET or HEAD is sent as a POST carrying a body, with the request line's
  // method replaced (PUT, DELETE, and so on).
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  if (req.body_reader) {
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    // A negative size makes libcurl send the body chunked.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body_size));
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // libcurl reads POSTFIELDS from req.body's buffer without taking its own copy here. The buffer
    // stays valid because `req` outlives the transfer in https_fetch.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  }
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
  return find_header(headers, lower_name);
}

// Locking `mu` only around the override check keeps the one-time decision outside the lock. The
// function-local static is initialised once, even when several threads call at the same time.
CaLocations client_ca_locations() {
  {
    Settings& s = settings();
    std::lock_guard lock(s.mu);
    if (s.ca) return *s.ca;
  }
  static const CaLocations decided = decide_ca_locations();
  return decided;
}

void set_client_ca_locations(CaLocations ca) {
  Settings& s = settings();
  std::lock_guard lock(s.mu);
  s.ca = std::move(ca);
}

void set_user_agent(std::string ua) {
  Settings& s = settings();
  std::lock_guard lock(s.mu);
  s.user_agent = std::move(ua);
}

std::string user_agent() {
  Settings& s = settings();
  std::lock_guard lock(s.mu);
  return s.user_agent;
}

void set_resolve_overrides(std::vector<std::string> entries) {
  Settings& s = settings();
  std::lock_guard lock(s.mu);
  s.resolve = std::move(entries);
}

HttpResponse https_fetch(const HttpRequest& req) {
  ensure_curl();
  // The user agent and overrides are copied under the lock, so a concurrent setter cannot change
  // them in the middle of a request.
  const CaLocations ca = req.ca ? *req.ca : client_ca_locations();
  std::string ua;
  std::vector<std::string> resolve;
  {
    Settings& s = settings();
    std::lock_guard lock(s.mu);
    ua = s.user_agent;
    resolve = s.resolve;
  }

  std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
  if (!easy) throw HttpError("network", "cannot create an HTTP transfer");
  CURL* h = easy.get();
  Transfer t;
  t.req = &req;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca.file.empty() || !ca.dir.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.file.empty() ? nullptr : ca.file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, ca.dir.empty() ? nullptr : ca.dir.c_str());
  }
  curl_easy_setopt(h, CURLOPT_USERAGENT, ua.c_str());
  // The connect timeout follows the idle timeout, with a minimum of 1 ms. For example, 20000 gives
  // 20000 ms and 0 gives 1 ms.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, req.idle_timeout.count())));

  SlistPtr headers;
  for (const auto& [k, v] : req.headers) slist_add(headers, k + ": " + v);
  // A header with an empty value tells libcurl to leave out a header it would otherwise add
  // itself.
  slist_add(headers, "Expect:");  // no 100-continue round trip before bodies
  if (req.method != "GET" && req.method != "HEAD" && !has_header(req, "content-type")) {
    slist_add(headers, "Content-Type:");  // no form-encoding default
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  SlistPtr resolve_list;
  for (const auto& r : resolve) slist_add(resolve_list, r);
  if (resolve_list) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_list.get());

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  set_method_and_body(h, req, t);

  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) throw HttpError("network", "cannot create an HTTP transfer");
  curl_multi_add_handle(multi.get(), h);
  // Declared after `multi`, so it is destroyed first. The easy handle therefore leaves the multi
  // handle before the multi handle is cleaned up, on every exit, whether by throw or by return.
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi.get(), h};

  int running = 1;
  while (running != 0) {
    const CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) throw HttpError("network", std::string("HTTP transfer failed: ") + curl_multi_strerror(mc));
    if (running == 0) break;
    const auto now = Clock::now();
    // This check runs even when libcurl calls no progress callback for a while, so a stalled
    // connection still times out within about one poll interval.
    if (t.past_deadline(now) || t.idle_expired(now)) {
      t.timed_out = true;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
  }

  CURLcode rc = CURLE_OK;
  // After the loop breaks on a timeout, the transfer never completed, so there is no result to
  // read.
  if (!t.timed_out) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
    }
  }

  // The checks run in order of cause: a callback's own exception, then a timeout, a refused
  // status, a sink abort, and only then libcurl's code. For example, an idle timeout of 20000
  // gives "no data moved for 20000 ms: <url>".
  if (t.callback_error) std::rethrow_exception(t.callback_error);
  if (t.timed_out) {
    const bool deadline = t.past_deadline(Clock::now());
    throw HttpError("timeout", (deadline ? "deadline passed for " : "no data moved for ") +
                                   (deadline ? req.url : std::to_string(req.idle_timeout.count()) + " ms: " + req.url));
  }
  if (t.bad_status != 0) {
    throw HttpError("HTTP " + std::to_string(t.bad_status),
                    "HTTP " + std::to_string(t.bad_status) + " from " + req.url, t.bad_status);
  }
  if (t.aborted_by_sink) throw HttpError("aborted", "transfer stopped by its receiver: " + req.url);
  if (rc != CURLE_OK) {
    const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    const std::string kind = curl_kind(rc);
    throw HttpError(kind, kind + " error: " + detail + " (" + req.url + ")", t.resp.status);
  }
  if (!t.head_done) {
    // A final head always ends with a blank line; without it the answer is unusable.
    throw HttpError("network", "no usable response from " + req.url, t.resp.status);
  }
  return std::move(t.resp);
}

// Uses the HttpRequest defaults: a GET with no deadline, no callbacks and the process-wide CA
// locations.
HttpResponse https_get(const std::string& url, std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.url = url;
  req.idle_timeout = timeout;
  return https_fetch(req);
}

}  // namespace gv
