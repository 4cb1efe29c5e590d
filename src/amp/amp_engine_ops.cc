/*
 * Maps an operation name to an Engine call. call_operation compares the name against a fixed list
 * and passes the whole body, or chosen members of it, to the matching method. call_upload reads
 * rate, channels, format, name, track id and offset from the parameters, with defaults, and hands
 * the raw PCM to load_track or load_stem. An unknown name throws std::invalid_argument, which the
 * C entry points turn into an error reply.
 */
#include "amp/amp_engine_ops.h"

#include <stdexcept>
#include <string>

#include "amp/amp_engine_core.h"
#include "amp/amp_engine_stream.h"

namespace gv::amp {
namespace {

// A missing key or a non-object input gives null, so engine methods see null for absent fields
// instead of an exception.
Json member(const Json& in, const char* key) {
  return in.is_object() && in.contains(key) ? in[key] : Json();
}

}  // namespace

Json call_operation(Engine& e, std::string_view op, const Json& in) {
  if (op == "start") return e.start(in);
  if (op == "stop") return e.stop();
  if (op == "set") return e.set(in);
  if (op == "set_chain") return e.set_chain(in);
  if (op == "set_param") return e.set_param(member(in, "block"), member(in, "key"), member(in, "value"));
  if (op == "toggle_block") return e.toggle_block(member(in, "block"), member(in, "on"));
  if (op == "set_broadcast") return e.set_broadcast(in);
  if (op == "track") return e.track(in);
  if (op == "clear_stems") return e.clear_stems();
  if (op == "set_mix") return e.set_mix(in);
  if (op == "state") return e.state();
  if (op == "meter") return e.meter();
  if (op == "tuner") return e.tuner();
  if (op == "track_state") return e.track_state();
  if (op == "chain_state") return e.chain_state();
  if (op == "devices") return e.devices();
  if (op == "catalog") return catalog();
  if (op == "specs") return specs();
  throw std::invalid_argument("unknown amp operation: " + std::string(op));
}

Json call_upload(Engine& e, std::string_view op, const Json& p, std::string_view pcm) {
  // An absent or null value gives def; any other value goes through to_int, which can fail with
  // the key's name.
  const auto whole = [&](const char* key, long long def) -> long long {
    const Json v = member(p, key);
    return v.is_null() ? def : to_int(v, key);
  };
  const auto text = [&](const char* key, const char* def) -> std::string {
    const Json v = member(p, key);
    return v.is_string() ? v.get<std::string>() : std::string(def);
  };
  // The defaults are 48000 Hz and 2 channels when the parameters leave them out.
  const long long sr = whole("sr", 48000);
  const long long ch = whole("ch", 2);
  if (op == "load_track") return e.load_track(pcm, sr, ch, text("name", ""), text("fmt", "f32"));
  if (op == "load_stem") {
    const Json off = member(p, "off");
    return e.load_stem(pcm, sr, ch, text("tid", ""), text("name", ""), text("fmt", "f32"),
                       off.is_null() ? 0.0 : to_number(off, "stem's lead"));
  }
  throw std::invalid_argument("unknown amp upload: " + std::string(op));
}

}  // namespace gv::amp
