// GraphQL handlers of the simulated device: the configuration table.
// Each entry is a document exactly as the device's client sends it, the root
// field its answer carries, and the handler (run under the library's lock with
// the variables checked against the document's declarations).
//
// Like a device, the simulator checks the values of the settings it knows
// before storing them (a refused value leaves the stored one as it was) and
// never lets a client change its firmware `version`. Names it does not know
// are stored as given.

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

#include "common/text.h"
#include "revod_sim/sim_gql.h"

namespace gv::sim {

namespace {

constexpr std::string_view kLanguages[] = {"de", "en", "es", "fr", "it"};
constexpr size_t kMaxNameLength = 32;

// The whole number that `text` holds (digits with an optional sign), if any.
std::optional<long long> whole_number(const std::string& text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (size_t j = i; j < text.size(); ++j) {
    if (std::isdigit(static_cast<unsigned char>(text[j])) == 0) return std::nullopt;
  }
  return std::stoll(text);
}

void check_percent(const std::string& value, const char* what) {
  const std::optional<long long> n = whole_number(value);
  if (!n || *n < 0 || *n > 100) {
    throw GqlError(std::string(what) + " must be a whole number from 0 to 100, not “" + value + "”");
  }
}

// Throws GqlError with the device's words when it would refuse `value` for `name`.
void check_setting(const std::string& name, const std::string& value) {
  if (name == "version") throw GqlError("The firmware version is read-only — it changes only with a firmware update");
  if (name == "brightness") return check_percent(value, "Brightness");
  if (name == "click_volume") return check_percent(value, "Click volume");
  if (name == "language") {
    if (std::find(std::begin(kLanguages), std::end(kLanguages), value) != std::end(kLanguages)) return;
    std::string known;
    for (std::string_view l : kLanguages) known += (known.empty() ? "" : ", ") + std::string(l);
    throw GqlError("Unknown language “" + value + "” — the device speaks " + known);
  }
  if (name == "device_name") {
    if (trim(value, " \t\r\n").empty()) throw GqlError("The device name must not be empty");
    if (value.size() > kMaxNameLength) {
      throw GqlError("The device name must be at most " + std::to_string(kMaxNameLength) + " characters");
    }
  }
}

}  // namespace

std::vector<Library::Op> Library::settings_ops() {
  using L = Library;
  return {
    {"{ configs{ name value } }", "configs",
     [](L& l, const Json&) -> Json { return l.rows("SELECT name, value FROM config ORDER BY rowid"); }},
    {"{ configs { name } }", "configs",
     [](L& l, const Json&) -> Json { return l.rows("SELECT name FROM config ORDER BY rowid"); }},
    {"mutation($n:String!,$v:String!){ setConfig(name:$n, value:$v) }", "setConfig",
     [](L& l, const Json& v) -> Json {
       const std::string name(trim(v["n"].get<std::string>(), " \t\r\n"));
       if (name.empty()) throw GqlError("name must not be empty");
       check_setting(name, v["v"].get<std::string>());
       l.run("INSERT INTO config(name, value) VALUES(?, ?) ON CONFLICT(name) DO UPDATE SET value=excluded.value",
             Json::array({v["n"], v["v"]}));
       return ok_value();
     }},
  };
}

}  // namespace gv::sim
