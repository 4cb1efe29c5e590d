// File GETs: the stored file by wire id, whole or the one byte range asked for.
#include <map>

#include "revod_sim/sim_device.h"
#include "revod_sim/sim_library.h"
#include "revod_sim/sim_net.h"

namespace gv::sim {

namespace {

// Keys are lower-case extensions without the dot, as id_file passes them. Any other extension is
// served as application/octet-stream.
std::string content_type_for(const std::string& ext) {
  static const std::map<std::string, std::string> kTypes = {
      {"wav", "audio/wav"},  {"json", "application/json"}, {"mid", "audio/midi"},   {"mp4", "video/mp4"},
      {"mov", "video/quicktime"}, {"png", "image/png"},    {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},
      {"pdf", "application/pdf"}};
  const auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

}  // namespace

// A file GET's reply: the whole body, or the one range that "Range" asks for.
Reply RevodSim::Impl::ranged(const HttpRequest& rec, Reply r) {
  // The header is added to every file reply, whether or not a range was asked for.
  r.headers.emplace_back("Accept-Ranges", "bytes");
  const uint64_t size = r.size();
  const auto range = rec.header("Range");
  const auto br = range ? parse_range(*range, size) : std::nullopt;
  // With no Range header, or one that parse_range ignores (multi-range, malformed or reversed),
  // the whole body goes out with the original status.
  if (!br) return r;
  if (!br->satisfiable) {
    r.status = 416;
    r.body.clear();
    r.file = nullptr;
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return r;
  }
  r.status = 206;
  const uint64_t n = br->last - br->first + 1;
  if (r.file) {
    // For size 1000 and "bytes=100-199", n is 100. The file window moves 100 bytes on from its
    // existing offset and keeps 100 bytes, and Content-Range reads "bytes 100-199/1000".
    r.file->offset += br->first;
    r.file->length = n;
  } else {
    r.body = r.body.substr(br->first, n);
  }
  r.headers.emplace_back("Content-Range", "bytes " + std::to_string(br->first) + "-" + std::to_string(br->last) +
                                              "/" + std::to_string(size));
  return r;
}

Reply RevodSim::Impl::id_file(const HttpRequest& rec, const char* param,
                              const std::function<std::filesystem::path(long long)>& path_of) {
  // A missing or undecodable id answers 400. An id with an empty stored path, or a file that
  // cannot be opened, answers 404.
  const auto wire = rec.query_value(param);
  const auto id = wire ? wire_to_id(*wire) : std::nullopt;
  if (!id) return error_reply(400, std::string("bad ") + param);
  const std::filesystem::path p = path_of(*id);
  auto file = p.empty() ? nullptr : FileBody::open(p);
  if (!file) return error_reply(404, "not found");
  std::string ext = p.extension().string();
  // The extension is lower-cased without its dot, so ".WAV" maps to audio/wav.
  if (!ext.empty()) ext = lower(ext.substr(1));
  return ranged(rec, Reply{200, content_type_for(ext), {}, {}, std::move(file)});
}

}  // namespace gv::sim
