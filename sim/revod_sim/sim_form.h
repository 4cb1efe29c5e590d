#pragma once
// A multipart/form-data upload received as it arrives: field parts are kept
// in memory (each up to kMaxFieldBytes), file parts are written straight to
// files, so an upload of any size needs a fixed amount of memory.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "revod_sim/sim_body.h"
#include "revod_sim/sim_multipart.h"

namespace gv::sim {

constexpr size_t kMaxFieldBytes = 1 << 20;

struct ReceivedPart {
  FormPart head;                // name, filename, content type, headers (data empty)
  std::string value;            // a field part's data
  std::filesystem::path file;   // a file part's data, written here
  uint64_t size = 0;            // the part's data length
};

struct ReceivedForm {
  std::vector<ReceivedPart> parts;
  std::string error;        // why the body is not a well-formed form ("" when it is)
  int error_status = 400;   // 400, 413 (a field too large) or 500 (a file could not be written)
  bool peer_gone = false;   // the client stopped before the declared length

  // Removes the files of the parts that nobody took away.
  ~ReceivedForm();
  ReceivedForm() = default;
  ReceivedForm(const ReceivedForm&) = delete;
  ReceivedForm& operator=(const ReceivedForm&) = delete;
  ReceivedForm(ReceivedForm&&) = default;

  [[nodiscard]] std::optional<std::string> field(const std::string& name) const;
  [[nodiscard]] const ReceivedPart* file_part(const std::string& name) const;
};

// Reads the whole body from `in`. `new_file` names a fresh file for each file
// part; `on_piece` sees each part's data as it arrives, with the part's index
// and head (the request log).
using PieceFn = std::function<void(size_t part, const FormPart& head, std::string_view data)>;
ReceivedForm receive_form(BodyIn& in, const std::string& boundary,
                          const std::function<std::filesystem::path()>& new_file, const PieceFn& on_piece = nullptr);

}  // namespace gv::sim
