// Multipart form bodies as the simulated device reads the agent's uploads.
// The first byte picks the boundary's length (cut from the input's start).
// Checks that every part's data is a piece of the body, that reading the body
// as it arrives (in pieces of an input-chosen size) gives the same parts as
// reading it whole, and that a body the agent's own encoder wrapped around
// input-chosen values parses back to them.

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "device/multipart.h"
#include "revod_sim/sim_multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t blen = 1 + data[0] % 40;
  if (size < 1 + blen) return 0;
  const std::string_view boundary(reinterpret_cast<const char*>(data) + 1, blen);
  const std::string_view body(reinterpret_cast<const char*>(data) + 1 + blen, size - 1 - blen);
  (void)gv::sim::multipart_boundary(body.substr(0, std::min<size_t>(body.size(), 200)));
  std::vector<gv::sim::FormPart> whole;
  bool whole_ok = true;
  try {
    whole = gv::sim::parse_multipart(body, boundary);
    for (const gv::sim::FormPart& part : whole) {
      if (part.data.size() > body.size()) std::abort();
      if (!part.data.empty() && body.find(part.data) == std::string_view::npos) std::abort();
    }
  } catch (const std::invalid_argument&) {
    whole_ok = false;
  }
  std::vector<gv::sim::FormPart> streamed;
  bool streamed_ok = true;
  try {
    gv::sim::MultipartStream stream(boundary, {.on_part = [&](const gv::sim::FormPart& head) { streamed.push_back(head); },
                                               .on_data = [&](std::string_view d) { streamed.back().data.append(d); },
                                               .on_end = [] {}});
    const size_t step = 1 + size % 37;
    for (size_t pos = 0; pos < body.size(); pos += step) stream.feed(body.substr(pos, step));
    stream.finish();
  } catch (const std::invalid_argument&) {
    streamed_ok = false;
  }
  if (whole_ok != streamed_ok) std::abort();
  if (whole_ok) {
    if (whole.size() != streamed.size()) std::abort();
    for (size_t i = 0; i < whole.size(); ++i) {
      if (whole[i].name != streamed[i].name || whole[i].data != streamed[i].data) std::abort();
    }
  }

  // Round trip through the encoder: a text field and a file whose name and
  // value come from the input (without CR, LF, quotes or the boundary, which
  // the encoder passes on unescaped by design).
  std::string text(body.substr(0, std::min<size_t>(body.size(), 64)));
  for (char& c : text) {
    if (c == '\r' || c == '\n' || c == '"' || c == '-') c = '_';
  }
  const std::string value = "v" + text;
  const std::string file_bytes(body);
  const std::string_view b = gv::device::kStemBoundary;
  if (file_bytes.find(b) != std::string::npos) return 0;
  const std::string wire = gv::device::multipart_head(b, {{"field", value}},
                                                      {"Content-Disposition: form-data; name=\"file\"; filename=\"f" + text + "\"",
                                                       "application/octet-stream"}) +
                           file_bytes + gv::device::multipart_tail(b);
  const auto parts = gv::sim::parse_multipart(wire, b);
  if (parts.size() != 2 || parts[0].name != "field" || parts[0].data != value || parts[1].name != "file" ||
      parts[1].data != file_bytes) {
    std::abort();
  }
  return 0;
}
