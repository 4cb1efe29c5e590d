#pragma once
// The engine's operations by name, JSON in and JSON out: what the library's
// C interface dispatches and the agent's /amp routes call.
//
//   operation      input                          engine call
//   start          the body                       start
//   stop           -                              stop
//   set            the body                       set
//   set_chain      the chain list                 set_chain
//   set_param      {"block", "key", "value"}      set_param
//   toggle_block   {"block", "on"}                toggle_block
//   set_broadcast  the device (null: off)         set_broadcast
//   track          the body                       track
//   clear_stems    -                              clear_stems
//   set_mix        the gains object               set_mix
//   state, meter, tuner, track_state, chain_state, devices, catalog, specs
//                  -                              the report
//
// Uploads: "load_track" and "load_stem" with {"sr", "ch", "fmt", "name",
// "tid", "off"} and the raw PCM bytes.
//
// Failures throw std::exception carrying the user-facing message.

#include <string_view>

#include "common/json.h"

namespace gv::amp {

class Engine;

Json call_operation(Engine& e, std::string_view op, const Json& input);
Json call_upload(Engine& e, std::string_view op, const Json& params, std::string_view pcm);

}  // namespace gv::amp
