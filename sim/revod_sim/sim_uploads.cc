// Multipart uploads: the body streamed, field parts into memory, file parts
// into files that the library takes over.
#include "common/text.h"
#include "revod_sim/sim_device.h"
#include "revod_sim/sim_form.h"
#include "revod_sim/sim_library.h"
#include "revod_sim/sim_net.h"

namespace gv::sim {

// An upload: the faults that act before the body is read, then the body
// streamed into the library.
void RevodSim::Impl::serve_upload(int fd, HttpRequest& rec, BodyIn& in) {
  // curl and other desk tools wait for this before sending a large body.
  if (lower(rec.header("Expect").value_or("")) == "100-continue" && !in.complete()) {
    // When the whole body already arrived with the head, the go-ahead is skipped because the
    // client has nothing left to wait for.
    send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  // Body bytes that a fault reads before upload() runs still count toward the request's size and
  // its log.
  in.set_tee([this, &rec](std::string_view piece) {
    rec.body_size += piece.size();
    keep_for_log(rec.body, piece);
  });
  // A fault for this path may answer or cut the request itself; when apply_request_fault reports
  // it handled it, nothing more is sent.
  const auto fault = take_fault(rec.path, "", false);
  if (fault && apply_request_fault(fd, rec, *fault, in, Json(), "")) return;
  const auto reply = upload(rec, in);
  if (!reply) return;  // the client gave up
  // A fault that did not end the request is passed on so it can still shape the reply.
  send_reply(fd, rec, *reply, fault);
}

// A multipart upload, its body streamed: field parts into memory, the file
// part into a file that the library then takes over. nullopt when the
// client went away before the end of the body.
std::optional<Reply> RevodSim::Impl::upload(HttpRequest& rec, BodyIn& in) {
  Upload up;
  up.path = rec.path;
  up.content_type = rec.header("Content-Type").value_or("");
  // From here on, each piece feeds both the request log and the upload record, so raw_size counts
  // the whole multipart body, boundaries included.
  in.set_tee([this, &rec, &up](std::string_view piece) {
    rec.body_size += piece.size();
    up.raw_size += piece.size();
    keep_for_log(rec.body, piece);
    keep_for_log(up.raw_body, piece);
  });
  // Every outcome that replies goes through here: it records the status, the answer when the body
  // parses as JSON (otherwise answer is left untouched) and appends the upload to the shared list
  // under mu.
  auto finish = [&](Reply r) {
    up.status = r.status;
    try {
      up.answer = parse_json(r.body);
    } catch (const std::exception&) {
    }
    std::lock_guard lk(mu);
    uploads.push_back(std::move(up));
    return r;
  };
  // A refusal reads the unread body before replying; if the client leaves during that, nothing is
  // recorded or sent.
  auto refuse = [&](int status, const std::string& why) -> std::optional<Reply> {
    if (!in.drain()) return std::nullopt;
    return finish(error_reply(status, why));
  };
  bool locked;
  {
    std::lock_guard lk(mu);
    // The transfer-mode flag is read once under mu and the snapshot decides for the whole request.
    locked = !unlocked;
  }
  if (locked) return refuse(403, "transfer mode is off");
  const auto boundary = multipart_boundary(up.content_type);
  if (!boundary) return refuse(400, "expected multipart/form-data with a boundary");
  up.boundary = *boundary;
  ReceivedForm form = receive_form(
      in, *boundary, [this] { return lib->incoming_file(); },
      [&](size_t part, const FormPart& h, std::string_view data) {
        // The list is grown up to this part's index, so the callback can update the entry for any
        // part it is handed.
        while (up.parts.size() <= part) {
          up.parts.push_back(MultipartPart{h.name, h.filename, h.content_type, h.headers, {}, 0});
        }
        up.parts[part].size += data.size();
        keep_for_log(up.parts[part].data, data);
      });
  if (form.peer_gone) return std::nullopt;
  // Parts without data never reached the log through on_piece.
  for (size_t k = up.parts.size(); k < form.parts.size(); ++k) {
    const FormPart& h = form.parts[k].head;
    up.parts.push_back(MultipartPart{h.name, h.filename, h.content_type, h.headers, {}, 0});
  }
  if (!form.error.empty()) return finish(error_reply(form.error_status, form.error));
  // Accepts only non-empty strings of 0-9 shorter than 18 characters, so std::stoll cannot
  // overflow; "48000" passes, while "" and "-1" fail.
  auto digits = [](const std::optional<std::string>& s) {
    return s && !s->empty() && s->size() < 18 && s->find_first_not_of("0123456789") == std::string::npos;
  };
  try {
    // The path picks the form; any path other than the three named ones is handled as a restore.
    if (rec.path == "/upload") {
      const auto pid = wire_to_id(form.field("project_id").value_or(""));
      const auto name = form.field("track_name");
      const auto extra = form.field("extra_track");
      const auto dev = form.field("output_device");
      const ReceivedPart* f = form.file_part("track_file");
      if (!pid) return finish(error_reply(400, "missing or bad project_id"));
      if (!name) return finish(error_reply(400, "missing track_name"));
      if (!extra || (*extra != "true" && *extra != "false")) return finish(error_reply(400, "bad extra_track"));
      if (!digits(dev)) return finish(error_reply(400, "bad output_device"));
      if (!f) return finish(error_reply(400, "missing track_file"));
      // extra_track is already known to be "true" or "false" here, so the comparison maps it to a
      // bool.
      const long long tid = lib->add_track(*pid, *name, *extra == "true", std::stoi(*dev),
                                           form.field("track_output").value_or(""), f->file, opt.strict_wav);
      return finish(json_reply(200, Json{{"success", true}, {"track_id", b64id(tid)}, {"project_id", b64id(*pid)}}));
    }
    if (rec.path == "/upload_media") {
      const auto len = form.field("media_length");
      const ReceivedPart* f = form.file_part("media_file");
      if (!digits(len)) return finish(error_reply(400, "bad media_length"));
      if (!f) return finish(error_reply(400, "missing media_file"));
      const long long length = std::stoll(*len);
      const long long mid = lib->add_media(*f->head.filename, f->file, length);
      return finish(json_reply(200, Json{{"success", true}, {"media_id", b64id(mid)}, {"duration", length}}));
    }
    if (rec.path == "/upload_pdf") {
      const auto pid = wire_to_id(form.field("project_id").value_or(""));
      const auto name = form.field("pdf_name");
      const ReceivedPart* f = form.file_part("pdf_file");
      if (!pid) return finish(error_reply(400, "missing or bad project_id"));
      if (!name) return finish(error_reply(400, "missing pdf_name"));
      if (!f) return finish(error_reply(400, "missing pdf_file"));
      const long long id = lib->add_pdf(*pid, *name, f->file);
      return finish(
          json_reply(200, Json{{"success", true}, {"project_id", b64id(*pid)}, {"pdf_id", b64id(id)}}));
    }
    // /restore_upload
    const ReceivedPart* f = form.file_part("restore_file");
    if (!f) return finish(error_reply(400, "missing restore_file"));
    lib->restore_file(*f->head.filename, f->file);
    return finish(json_reply(200, Json{{"success", true}, {"file", *f->head.filename}, {"size", f->size}}));
  } catch (const HttpError& e) {
    return finish(error_reply(e.status(), e.what()));
  } catch (const std::exception& e) {
    return finish(error_reply(500, e.what()));
  }
}

}  // namespace gv::sim
