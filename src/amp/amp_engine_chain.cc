// The engine's guitar chain: built from a chain specification, written
// back, edited live, reported.

#include <string>

#include "amp/amp_engine_core.h"
#include "amp/amp_engine_stream.h"

namespace gv::amp {
namespace {

using Chain = std::vector<std::unique_ptr<ChainEntry>>;

// The anchors carry no effect of their own: the callback runs the graph's amp or cabinet stage in
// their place, and chain_state reports them as fixed.
bool is_anchor(const std::string& t) { return t == "amp" || t == "cab"; }

// A chain position: a whole number (a boolean counts as 0 or 1).
long long index_of(const Json& idx) {
  // A float such as 1.0 is refused rather than truncated; negative or oversized positions get
  // through here, and each caller checks the range and then changes nothing.
  if (idx.is_number_integer() || idx.is_number_unsigned()) return idx.get<long long>();
  if (idx.is_boolean()) return idx.get<bool>() ? 1 : 0;
  throw AmpError("The block position must be a whole number.");
}

}  // namespace

// Every element is checked to be an object before anything is built, so a malformed list throws
// and leaves the current chain untouched; for example, [{"type":"amp"}, 3] fails on the 3 before
// any effect is made.
void Engine::build_chain_locked(const Json& spec, int sr) {
  if (!spec.is_array()) throw AmpError("The chain must be a list of blocks.");
  for (const Json& entry : spec) {
    if (!entry.is_object()) throw AmpError("Each block of the chain must be an object.");
  }
  auto chain = std::make_shared<Chain>();
  bool has_amp = false;
  for (const Json& entry : spec) {
    // A missing "type" becomes null, which is not an anchor and so goes to make(); a missing "on"
    // defaults to true.
    const Json type = entry.contains("type") ? entry["type"] : Json();
    const Json on = entry.contains("on") ? entry["on"] : Json(true);
    auto e = std::make_unique<ChainEntry>();
    if (type.is_string() && is_anchor(type.get<std::string>())) {
      e->type = type.get<std::string>();
    } else {
      // make() gets the whole entry at the given rate, so the effect's own parameters come from
      // the specification.
      std::unique_ptr<Effect> fx = make(entry, sr);
      if (!fx) continue;  // unregistered types are dropped
      e->type = std::string(fx->type());
      e->fx = std::move(fx);
    }
    e->on_raw = on;
    // on_raw keeps the value exactly as given, for writing the specification back; the atomic
    // holds its truthy() reading for the callback.
    e->on.store(truthy(on));
    has_amp = has_amp || e->type == "amp";
    chain->push_back(std::move(e));
  }
  // A chain without an amp gets one at the front, so [eq3, cab] becomes [amp, eq3, cab].
  if (!has_amp) {
    auto e = std::make_unique<ChainEntry>();
    e->type = "amp";
    e->on_raw = true;
    chain->insert(chain->begin(), std::move(e));
  }
  // The new chain is published beside the graph's current amp and cab, so replacing the chain
  // keeps the loaded stages.
  const Graph* g = graph_.latest();
  publish_graph(chain, g->amp, g->cab);
  // chain_ and chain_spec_ change together under report_mu_. The specification is regenerated from
  // the entries, so dropped types disappear from it and effects write back their actual
  // parameters.
  std::lock_guard r(report_mu_);
  chain_ = std::move(chain);
  chain_spec_ = spec_from_chain_locked();
}

// report_mu_ held.
Json Engine::spec_from_chain_locked() const {
  // Anchors are written with type and on only, and effects add their params(), so the result can
  // be fed back into build_chain_locked.
  Json spec = Json::array();
  if (!chain_) return spec;
  for (const auto& e : *chain_) {
    Json entry = {{"type", e->type}, {"on", e->on_raw}};
    if (e->fx) entry["params"] = e->fx->params();
    spec.push_back(std::move(entry));
  }
  return spec;
}

Json Engine::set_chain(const Json& spec) {
  std::lock_guard lock(lock_);
  build_chain_locked(spec, rate());
  return state();
}

Json Engine::set_param(const Json& idx, const Json& key, const Json& val) {
  std::lock_guard lock(lock_);
  // A bad position throws here, before anything is read or changed.
  const long long i = index_of(idx);
  std::shared_ptr<Chain> chain;
  {
    std::lock_guard r(report_mu_);
    // The shared_ptr copy keeps the entries alive while they are edited outside report_mu_.
    chain = chain_;
  }
  if (i >= 0 && i < static_cast<long long>(chain->size())) {
    ChainEntry& e = *(*chain)[static_cast<std::size_t>(i)];
    const std::string k = key.is_string() ? key.get<std::string>() : dump_json(key);
    // The amp anchor takes only "drive". It is applied to the loaded amp stage and stored in cfg_,
    // so the next amp that is built gets it too. Other keys, or no loaded amp, change nothing.
    if (e.type == "amp") {
      const Graph* g = graph_.latest();
      if (k == "drive" && g->amp) {
        const double d = to_number(val, "drive");
        g->amp->set_drive(d);
        std::lock_guard r(report_mu_);
        cfg_["drive"] = d;
      }
    } else if (e.fx) {
      e.fx->set(k, val);
    }
    std::lock_guard r(report_mu_);
    chain_spec_ = spec_from_chain_locked();
  }
  return state();
}

Json Engine::toggle_block(const Json& idx, const Json& on) {
  std::lock_guard lock(lock_);
  const long long i = index_of(idx);
  {
    std::lock_guard r(report_mu_);
    if (i >= 0 && i < static_cast<long long>(chain_->size())) {
      ChainEntry& e = *(*chain_)[static_cast<std::size_t>(i)];
      const bool b = truthy(on);
      e.on.store(b);
      // on_raw becomes a plain boolean, so a toggled block is written back as true or false,
      // whatever form it was first given in.
      e.on_raw = b;
      chain_spec_ = spec_from_chain_locked();
    }
  }
  return state();
}

Json Engine::chain_state() const {
  std::lock_guard r(report_mu_);
  return chain_state_unlocked();
}

// The caller holds report_mu_. Effects supply their own labels, and anchors show "Amp" or "Cab"
// with an empty params object.
Json Engine::chain_state_unlocked() const {
  Json list = Json::array();
  if (!chain_) return list;
  for (const auto& e : *chain_) {
    std::string label = e->type == "amp" ? "Amp" : e->type == "cab" ? "Cab" : e->type;
    if (e->fx) label = std::string(e->fx->label());
    list.push_back(Json{{"type", e->type},
                        {"label", label},
                        {"on", e->on_raw},
                        {"fixed", is_anchor(e->type)},
                        {"params", e->fx ? e->fx->params() : Json::object()}});
  }
  return list;
}

}  // namespace gv::amp
