// Multipart uploads (/upload, /upload_media, /upload_pdf) and live stem
// replacement.
#include <fstream>

#include "common/text.h"
#include "device/conversions.h"
#include "device/multipart.h"
#include "device/revod_device.h"
#include "device/transport_socket.h"

namespace gv::device {
namespace {

// 256 KiB per read and send in upload_media; one buffer of this size is reused for every chunk.
constexpr size_t kMediaChunk = 262144;

std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The opening check only catches a file that cannot be opened; bad() after the read catches a
  // failure partway through.
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return data;
}

// The message carries the status code and the escaped_excerpt of the body with limit 120.
std::string upload_failure(std::string_view what, const HttpReply& r) {
  return std::string(what) + " failed HTTP " + std::to_string(r.status) + ": " + escaped_excerpt(r.body, 120);
}

// The answer's JSON; a body that is not JSON fails with the parser's error.
Json parse_answer(std::string_view body) { return parse_json(decode_reply_text(body)); }

// The name and file name are pasted in as they are, so a double quote or line break in them would
// break the part header.
std::string disposition(std::string_view name, std::string_view filename) {
  return "Content-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" + std::string(filename) +
         "\"";
}

}  // namespace

// Each field becomes its own part with a name-only disposition, then the file part's head follows,
// ending at the blank line so the caller can append the file's bytes and then multipart_tail.
std::string multipart_head(std::string_view boundary, const std::vector<std::pair<std::string, std::string>>& fields,
                           const MultipartFile& file) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out.append("--").append(boundary).append("\r\n");
    out.append("Content-Disposition: form-data; name=\"").append(name).append("\"\r\n\r\n");
    out.append(value).append("\r\n");
  }
  out.append("--").append(boundary).append("\r\n");
  out.append(file.disposition).append("\r\n");
  out.append("Content-Type: ").append(file.content_type).append("\r\n\r\n");
  return out;
}

// The leading CR LF ends the file's bytes before the closing boundary.
std::string multipart_tail(std::string_view boundary) { return "\r\n--" + std::string(boundary) + "--\r\n"; }

std::string multipart_content_type(std::string_view boundary) {
  return "multipart/form-data; boundary=" + std::string(boundary);
}

Json REvodDevice::upload_stem(const Json& project_id, const std::filesystem::path& filepath,
                              const std::string& track_name, const std::string& track_output, bool extra,
                              long long output_device) {
  const std::string data = read_whole_file(filepath);
  // A string id is sent as its text; any other Json kind goes through text_form.
  const std::string pid = project_id.is_string() ? project_id.get<std::string>() : text_form(project_id);
  std::string body = multipart_head(kStemBoundary,
                                    {{"project_id", pid},
                                     {"track_name", track_name},
                                     {"extra_track", extra ? "true" : "false"},
                                     {"output_device", std::to_string(output_device)},
                                     {"track_output", track_output}},
                                    {disposition("track_file", "stem.wav"), "audio/wav"});
  body += data;
  body += multipart_tail(kStemBoundary);
  // The whole body is built in memory and sent through http(), so `timeout` and http's default 180
  // s reply deadline apply.
  const HttpReply r = http("POST", "/upload", body, multipart_content_type(kStemBoundary));
  if (r.status != 200) throw REvodError(upload_failure("upload", r));
  return parse_answer(r.body);
}

std::string REvodDevice::replace_stem(const Json& project_id, const Json& old_track_id,
                                      const std::filesystem::path& new_stem_path, const Json& settings,
                                      std::optional<long long> target_index) {
  // Upload under the old track's name.
  std::string name = "Track";
  if (settings.is_object() && settings.contains("name")) {
    const Json t = txt(settings["name"]);
    // A name that truthy rejects leaves the default "Track"; a non-string name is turned into
    // text.
    if (truthy(t)) name = t.is_string() ? t.get<std::string>() : text_form(t);
  }
  // Only the name is passed, so track_output, extra and output_device take their defaults ("",
  // false, 0).
  const Json answer = upload_stem(project_id, new_stem_path, name);

  // The new track's id.
  std::string new_id;
  if (answer.is_object() && answer.contains("track_id")) {
    const Json& id = answer["track_id"];
    if (id.is_string()) {
      new_id = id.get<std::string>();
    } else if (truthy(id)) {
      new_id = text_form(id);
    }
  }
  // Thrown before the old track is touched, so the new upload is left on the device and the old
  // track stays.
  if (new_id.empty()) throw REvodError("replace_stem: /upload returned no track_id (" + json_text(answer) + ")");

  // Copy the mix.
  Json row = settings.is_object() ? settings : Json::object();
  // The name was already given at upload, so it is taken out before the rest of the row is turned
  // into update_track fields; a settings value that is not an object yields an empty row.
  row.erase("name");
  const Json fields = track_input_from_cols(row);
  // The mix is copied before the old track is removed, so if update_track throws, the old track is
  // still there.
  if (!fields.empty()) update_track(new_id, fields);

  // The old track goes.
  remove_track(old_track_id);

  // Best effort: move the new track to the old one's position.
  if (target_index) {
    // Any std::exception from projects() or change_order_project is swallowed; new_id is returned
    // either way.
    try {
      const Json songs = projects();
      for (const Json& song : songs) {
        // Only the song whose id equals project_id is searched, and the loop stops after that
        // song.
        if (!song.is_object() || !song.contains("id") || song["id"] != project_id) continue;
        long long pos = -1, i = 0;
        if (song.contains("tracks") && song["tracks"].is_array()) {
          for (const Json& track : song["tracks"]) {
            // The index counts every entry in "tracks", including entries that are not objects,
            // and compares each id with new_id as a JSON string.
            if (track.is_object() && track.contains("id") && track["id"] == Json(new_id)) {
              pos = i;
              break;
            }
            ++i;
          }
        }
        // For example, a new track found at index 4 with target_index 1 gives
        // change_order_project(project_id, 4, 1); nothing is called if the track is missing or
        // already in place.
        if (pos >= 0 && pos != *target_index) change_order_project(project_id, pos, *target_index);
        break;
      }
    } catch (const std::exception&) {
      // the track keeps the position the device gave it
    }
  }
  return new_id;
}

Json REvodDevice::upload_media(const std::filesystem::path& filepath, const Json& media_length,
                               const std::string& filename, const std::string& ctype, const UploadProgress& progress,
                               double max_seconds) {
  // The length is checked before the file is opened, so a bad media_length fails without any I/O.
  const auto length = int_of(media_length);
  if (!length) throw REvodError("Not a whole number for “media_length”: " + json_text(media_length));
  std::ifstream in(filepath, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + filepath.string());
  const std::uintmax_t file_size = std::filesystem::file_size(filepath);

  const std::string head = multipart_head(kMediaBoundary, {{"media_length", std::to_string(*length)}},
                                          {disposition("media_file", filename), ctype});
  const std::string tail = multipart_tail(kMediaBoundary);
  // The body is streamed and never held whole, so Content-Length is computed up front from the
  // head, the file size and the tail.
  const std::uint64_t total = head.size() + file_size + tail.size();

  // A connection of its own, with the request head written by hand, lets the body go out chunk by
  // chunk instead of through http().
  Connection conn(host, scope, port, timeout);
  std::string request = "POST /upload_media HTTP/1.1\r\nHost: revod\r\nConnection: close\r\n";
  request += "Content-Type: " + multipart_content_type(kMediaBoundary) + "\r\n";
  request += "Content-Length: " + std::to_string(total) + "\r\n\r\n";
  conn.send_all(request);

  std::uint64_t sent = 0;
  conn.send_all(head);
  sent += head.size();
  if (progress) progress(sent, total);
  std::string chunk(kMediaChunk, '\0');
  while (true) {
    in.read(chunk.data(), static_cast<std::streamsize>(kMediaChunk));
    const auto n = static_cast<size_t>(in.gcount());
    // n == 0 ends the loop for a file whose size is an exact multiple of the chunk size.
    if (n == 0) break;
    conn.send_all(std::string_view(chunk).substr(0, n));
    sent += n;
    if (progress) progress(sent, total);
    // A short read means end of file or a read error, so no further read is tried; bad() below
    // tells the two apart.
    if (n < kMediaChunk) break;
  }
  if (in.bad()) throw std::runtime_error("cannot read " + filepath.string());
  conn.send_all(tail);
  sent += tail.size();
  if (progress) progress(sent, total);

  // The answer, bounded by the idle timeout and the deadline.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(max_seconds > 0 ? max_seconds : 0));
  HttpReplyReader reader;
  std::string buf;
  // Reading stops at the deadline, on any read result other than data, or when the reader reports
  // a complete reply; with max_seconds <= 0 the deadline has already passed, so nothing is read
  // before finish.
  while (std::chrono::steady_clock::now() < deadline) {
    if (conn.read_some(buf, 65536) != Connection::ReadResult::data) break;
    if (reader.feed(buf)) break;
  }
  std::string answer_head;
  // The reply is built from whatever arrived; answer_head is filled but discarded, so last_head_
  // is not updated here.
  const HttpReply r = reader.finish(answer_head);
  if (r.status != 200) throw REvodError(upload_failure("upload_media", r));
  return parse_answer(r.body);
}

Json REvodDevice::upload_pdf(const Json& project_id_b64, const std::filesystem::path& filepath,
                             const std::string& pdf_name) {
  const std::string data = read_whole_file(filepath);
  // The project id is handled as in upload_stem, and the file part is always named chart.pdf.
  const std::string pid = project_id_b64.is_string() ? project_id_b64.get<std::string>() : text_form(project_id_b64);
  std::string body = multipart_head(kPdfBoundary, {{"project_id", pid}, {"pdf_name", pdf_name}},
                                    {disposition("pdf_file", "chart.pdf"), "application/pdf"});
  body += data;
  body += multipart_tail(kPdfBoundary);
  const HttpReply r = http("POST", "/upload_pdf", body, multipart_content_type(kPdfBoundary));
  if (r.status != 200) throw REvodError(upload_failure("upload_pdf", r));
  return parse_answer(r.body);
}

}  // namespace gv::device
