/*
 * Receives a multipart/form-data body from a BodyIn piece by piece: a MultipartStream calls back
 * at each part's head, data and end, field data collect in memory up to kMaxFieldBytes, and file
 * data go to a fresh file named by new_file, with one file descriptor open at a time. After an
 * error nothing more is kept, but the body is still read to its end, and the result carries the
 * error text and status or records that the peer left. A ReceivedForm deletes its parts' files
 * when destroyed unless their `file` path was emptied by whoever took them.
 */
#include "revod_sim/sim_form.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "revod_sim/sim_net.h"

namespace fs = std::filesystem;

namespace gv::sim {

ReceivedForm::~ReceivedForm() {
  for (const ReceivedPart& p : parts) {
    std::error_code ec;
    // Errors go into ec, so a file already gone does not make the destructor throw.
    if (!p.file.empty()) fs::remove(p.file, ec);  // moved away already when it was taken
  }
}

std::optional<std::string> ReceivedForm::field(const std::string& name) const {
  for (const ReceivedPart& p : parts) {
    if (p.head.name == name && !p.head.filename) return p.value;
  }
  return std::nullopt;
}

// The first part with this name that carries a filename; the pointer lives as long as the form's
// parts are unchanged.
const ReceivedPart* ReceivedForm::file_part(const std::string& name) const {
  for (const ReceivedPart& p : parts) {
    if (p.head.name == name && p.head.filename) return &p;
  }
  return nullptr;
}

namespace {

// A failure that stops keeping the body but not reading it.
struct FormFailure : std::runtime_error {
  FormFailure(int s, const std::string& m) : std::runtime_error(m), status(s) {}
  int status;
};

// Retries on EINTR; a write error or a zero-byte write becomes a 500 carrying errno's text.
void write_fully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw FormFailure(500, std::string("cannot store the file: ") + std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

ReceivedForm receive_form(BodyIn& in, const std::string& boundary, const std::function<fs::path()>& new_file,
                          const PieceFn& on_piece) {
  ReceivedForm form;
  int out = -1;
  auto close_out = [&] {
    if (out >= 0) ::close(out);
    out = -1;
  };
  MultipartStream stream(boundary, {
      [&](const FormPart& head) {
        ReceivedPart part;
        part.head = head;
        if (head.filename) {
          part.file = new_file();
          // Each file part's descriptor goes into `out`, which the part's end callback closes.
          out = ::open(part.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          if (out < 0) throw FormFailure(500, std::string("cannot store the file: ") + std::strerror(errno));
        }
        form.parts.push_back(std::move(part));
      },
      [&](std::string_view data) {
        // Data always belong to the part most recently started.
        ReceivedPart& part = form.parts.back();
        part.size += data.size();
        if (on_piece) on_piece(form.parts.size() - 1, part.head, data);
        if (part.head.filename) {
          write_fully(out, data);
        } else {
          // Checked before appending: a field holding 1 MiB minus 10 bytes that receives 20 more
          // fails with 413.
          if (part.value.size() + data.size() > kMaxFieldBytes) throw FormFailure(413, "form field too large");
          part.value.append(data);
        }
      },
      [&] { close_out(); }});
  const bool whole = in.read([&](std::string_view piece) {
    // After an error later pieces are consumed unread, so the client can finish sending.
    if (!form.error.empty()) return;  // read on to the end, keeping nothing
    try {
      stream.feed(piece);
    } catch (const FormFailure& e) {
      form.error = e.what();
      form.error_status = e.status;
    } catch (const std::exception& e) {
      form.error = std::string("bad multipart body: ") + e.what();
    }
  });
  // Closes a file left open when an error or the peer stopped a part midway.
  close_out();
  // When the peer left, finish is skipped and `error` may still be empty.
  if (!whole) {
    form.peer_gone = true;
    return form;
  }
  if (form.error.empty()) {
    try {
      stream.finish();
    } catch (const std::exception& e) {
      form.error = std::string("bad multipart body: ") + e.what();
    }
  }
  return form;
}

}  // namespace gv::sim
