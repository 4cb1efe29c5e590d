// One connection's bytes, cut into reads at data-chosen points, through the
// loopback API: the request reader, the gate, the route table with its JSON
// bodies and raw-audio queries, and the answer's framing. Every operation
// echoes its input, so each route runs to its answer. Checks that a refused
// request gets an HTTP error status, and that an answer is framed as HTTP/1.0
// with a Content-Length matching its body.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "agent_main/api/api_handler.h"
#include "agent_main/api/api_http.h"

namespace {

using namespace gv::agent;

class MemoryStream : public http::Stream {
 public:
  MemoryStream(std::string_view bytes, size_t step) : bytes_(bytes), step_(step) {}
  size_t read_some(char* buf, size_t cap) override {
    const size_t n = std::min({cap, step_, bytes_.size() - pos_});
    bytes_.copy(buf, n, pos_);
    pos_ += n;
    return n;
  }
  void write_all(std::string_view bytes) override { written_.append(bytes); }
  void finish() noexcept override {}
  [[nodiscard]] const std::string& peer() const override { return peer_; }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
  size_t step_;
  std::string written_;
  std::string peer_ = "127.0.0.1:50000";
};

const Handler& handler() {
  static const Handler* h = [] {
    auto ops = std::make_shared<Operations>();
    for (int op = static_cast<int>(Op::revod_devices); op <= static_cast<int>(Op::amp_set_mix); ++op) {
      ops->register_operation(static_cast<Op>(op), [](const gv::Json& input) { return Reply(gv::Json{{"in", input}}); });
    }
    for (AudioOp op : {AudioOp::amp_load_track, AudioOp::amp_load_stem}) {
      ops->register_audio_operation(op, [](const AudioUpload& up) {
        return gv::Json{{"bytes", up.pcm.size()}, {"sr", up.sr}, {"ch", up.ch}, {"fmt", up.fmt},
                        {"name", up.name}, {"tid", up.tid}, {"off", up.off}};
      });
    }
    ops->register_amp_page([] { return std::optional<std::string>("<!doctype html>"); });
    ApiConfig cfg;
    cfg.amp_present = true;
    cfg.ops = ops;
    cfg.update = [] { return UpdateInfo{}; };
    cfg.log = std::make_shared<gv::Logger>(gv::Logger::Options{.dir = {}, .to_stdout = false});
    return new Handler(std::move(cfg));
  }();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 97;
  MemoryStream stream(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), step);
  std::string rest;
  try {
    const auto head = http::read_head(stream, rest);
    if (!head) return 0;
    const http::Response r = handler().handle(*head, stream, rest);
    if (r.status < 100 || r.status > 599) std::abort();
    const std::string wire = http::serialize(r);
    if (wire.rfind("HTTP/1.0 ", 0) != 0) std::abort();
    const size_t end = wire.find("\r\n\r\n");
    if (end == std::string::npos) std::abort();
    const std::string_view head_text(wire.data(), end);
    const size_t cl = head_text.find("\r\nContent-Length: ");
    if (cl != std::string_view::npos && std::strtoull(head_text.data() + cl + 18, nullptr, 10) != r.body.size()) {
      std::abort();
    }
  } catch (const http::HttpLayerError& e) {
    if (e.status() < 400 || e.status() > 599) std::abort();
  } catch (const http::ConnectionError&) {
  }
  return 0;
}
