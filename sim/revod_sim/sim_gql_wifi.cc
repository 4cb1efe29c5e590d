// GraphQL handlers of the simulated device: the network status and Wi-Fi networks.
// Each entry is a document exactly as the device's client sends it, the root
// field its answer carries, and the handler (run under the library's lock with
// the variables checked against the document's declarations).

#include "revod_sim/sim_gql.h"

namespace gv::sim {

std::vector<Library::Op> Library::wifi_ops() {
  using L = Library;
  return {
    {"{ netStatus{ hotspot wireless ip ssid_connected wifi_networks{ ssid known power } } }", "netStatus",
     [](L& l, const Json&) -> Json { return l.net_status(); }},
    {"{ nets{ known ssid } }", "nets",
     [](L& l, const Json&) -> Json {
       Json out = Json::array();
       for (const Json& r : l.rows("SELECT known, ssid FROM wifi_networks ORDER BY power DESC, ssid")) {
         out.push_back({{"known", r["known"].get<long long>() != 0}, {"ssid", r["ssid"]}});
       }
       return out;
     }},
    {"mutation($s:String!,$p:String!){ setPassword(ssid:$s, password:$p) }", "setPassword",
     [](L& l, const Json& v) -> Json {
       const std::string s = v["s"];
       if (l.rows("SELECT 1 FROM wifi_networks WHERE ssid=?", Json::array({s})).empty()) {
         throw GqlError("Network " + s + " not found");
       }
       l.wifi_passwords_[s] = v["p"].get<std::string>();
       l.run("UPDATE wifi_networks SET known=1 WHERE ssid=?", Json::array({s}));
       return ok_value();
     }},
    {"mutation($s:String!){ connectTo(ssid:$s) }", "connectTo",
     [](L& l, const Json& v) -> Json {
       const std::string s = v["s"];
       const Json r = l.rows("SELECT secure, known FROM wifi_networks WHERE ssid=?", Json::array({s}));
       if (r.empty()) return false;
       // A known network's password is saved on the device.
       const bool secure = r[0]["secure"].get<long long>() != 0;
       const bool known = r[0]["known"].get<long long>() != 0;
       if (secure && !known && l.wifi_passwords_.count(s) == 0) return false;
       l.connected_ssid_ = s;
       l.run("UPDATE wifi_networks SET known=1 WHERE ssid=?", Json::array({s}));
       return true;
     }},
    {"mutation($s:String!){ forgetNetwork(ssid:$s) }", "forgetNetwork",
     [](L& l, const Json& v) -> Json {
       const std::string s = v["s"];
       l.wifi_passwords_.erase(s);
       l.run("UPDATE wifi_networks SET known=0 WHERE ssid=?", Json::array({s}));
       if (l.connected_ssid_ == s) l.connected_ssid_.clear();
       return ok_value();
     }},
  };
}

Json Library::net_status() {
  Json nets = Json::array();
  std::string ip;
  for (const Json& r : rows("SELECT ssid, known, power, ip FROM wifi_networks ORDER BY power DESC, ssid")) {
    nets.push_back({{"ssid", r["ssid"]}, {"known", r["known"].get<long long>() != 0}, {"power", r["power"]}});
    if (r["ssid"] == connected_ssid_) ip = text_of(r["ip"]);
  }
  const bool on = !connected_ssid_.empty();
  return {{"hotspot", !on}, {"wireless", true}, {"ip", on ? ip : std::string()},
          {"ssid_connected", on ? Json(connected_ssid_) : Json(nullptr)}, {"wifi_networks", nets}};
}

}  // namespace gv::sim
