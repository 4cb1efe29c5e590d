/*
 * Turns a parsed .nam configuration into checked values. fail() wraps a reason in a NamError that
 * names the file. Section reads typed members of one JSON object and names its place in each
 * error. parse_activation maps an activation name or object onto an Activation. The Section
 * readers throw rather than return on bad input, so a builder can read members one after another
 * and go on only with values already in range. check_weight_count and require_mono are the shared
 * checks the architecture builders call before reading any weight.
 */
#include "nam_rt/loader.h"

#include <cmath>
#include <utility>

namespace gv::nam::detail {

// The message puts the name in curly quotes and adds the final full stop itself, so `why` must be
// a phrase without one.
void fail(const std::string& name, const std::string& why) {
  throw NamError("Cannot load the amp model “" + name + "”: " + why + ".");
}

// obj_ is a reference, so the JSON object must outlive this Section; a non-object fails at once,
// with where_ naming it.
Section::Section(const std::string& file, std::string where, const JsonValue& obj)
    : file_(file), where_(std::move(where)), obj_(obj) {
  if (!obj_.is_object()) fail(where_ + " is not an object");
}

// Only the file name is added here; callers prefix where_ themselves so each message names the
// section.
void Section::fail(const std::string& why) const { detail::fail(file_, why); }

// A null value counts as absent, so the *_or readers return their fallback for "key": null.
bool Section::has(const char* key) const {
  auto it = obj_.find(key);
  return it != obj_.end() && !it->is_null();
}

// Absent and null both fail; the returned reference points into the JSON the Section was built on.
const JsonValue& Section::member(const char* key) const {
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) fail(where_ + " lacks “" + key + "”");
  return *it;
}

namespace {

// An integer, or a float with an integral value (some exporters write 3.0).
bool as_integer(const JsonValue& v, long& out) {
  // Integers beyond ±2^40 are refused here, before any caller's range check, so a huge value is
  // reported as "not a whole number" rather than as out of range.
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<unsigned long long>();
      if (u > static_cast<unsigned long long>(1L << 40)) return false;
      out = static_cast<long>(u);
    } else {
      auto s = v.get<long long>();
      if (s > (1LL << 40) || s < -(1LL << 40)) return false;
      out = static_cast<long>(s);
    }
    return true;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // A float counts only when finite, integral and at most 1e12 in size: 3.0 gives 3, while 3.5
    // or infinity are refused.
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 1e12) return false;
    out = static_cast<long>(d);
    return true;
  }
  return false;
}

std::string range_text(long lo, long hi) {
  return "between " + std::to_string(lo) + " and " + std::to_string(hi);
}

}  // namespace

// Both bounds are inclusive: with lo 1 and hi 1024, 1024 passes and 0 fails as "is 0, it must be
// between 1 and 1024".
long Section::integer(const char* key, long lo, long hi) const {
  const JsonValue& v = member(key);
  long out = 0;
  if (!as_integer(v, out)) fail(where_ + ": “" + key + "” is not a whole number");
  if (out < lo || out > hi)
    fail(where_ + ": “" + key + "” is " + std::to_string(out) + ", it must be " + range_text(lo, hi));
  return out;
}

// The range is checked only for a present value; the fallback is returned unchecked.
long Section::integer_or(const char* key, long fallback, long lo, long hi) const {
  return has(key) ? integer(key, lo, hi) : fallback;
}

bool Section::boolean(const char* key) const {
  const JsonValue& v = member(key);
  if (!v.is_boolean()) fail(where_ + ": “" + key + "” is not true or false");
  return v.get<bool>();
}

bool Section::boolean_or(const char* key, bool fallback) const {
  return has(key) ? boolean(key) : fallback;
}

// Integers and floats are both accepted and returned as double, with no range applied.
double Section::number(const char* key) const {
  const JsonValue& v = member(key);
  if (!v.is_number()) fail(where_ + ": “" + key + "” is not a number");
  return v.get<double>();
}

// Stops at the first bad element; an empty list passes and yields an empty vector, leaving
// emptiness to the caller (build_convnet rejects empty dilations).
std::vector<long> Section::integers(const char* key, long lo, long hi) const {
  const JsonValue& v = member(key);
  if (!v.is_array()) fail(where_ + ": “" + key + "” is not a list");
  std::vector<long> out;
  for (const auto& item : v) {
    long n = 0;
    if (!as_integer(item, n)) fail(where_ + ": “" + key + "” holds something other than whole numbers");
    if (n < lo || n > hi)
      fail(where_ + ": “" + key + "” holds " + std::to_string(n) + ", each must be " + range_text(lo, hi));
    out.push_back(n);
  }
  return out;
}

void Section::reject(const char* key) const {
  if (has(key)) fail(where_ + " uses “" + key + "”, which this runtime does not support");
}

// Accepts only a name or an object whose "type" is a name; the list form is refused outright, and
// parameters exist only in the object form, so a bare name gets the defaults.
Activation parse_activation(const Section& owner, const char* key, long channels) {
  const JsonValue& v = owner.member(key);
  const JsonValue* params = nullptr;
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object()) {
    auto t = v.find("type");
    if (t == v.end() || !t->is_string()) owner.fail(owner.where() + ": the activation object lacks a “type” name");
    name = t->get<std::string>();
    params = &v;
  } else if (v.is_array()) {
    owner.fail(owner.where() + ": one activation per layer is not supported by this runtime");
  } else {
    owner.fail(owner.where() + ": “" + key + "” is neither a name nor an object");
  }

  // No object, a missing key or null all give the fallback; a non-number fails; a number is
  // narrowed from double to float.
  auto param = [&](const char* p, float fallback) {
    if (!params) return fallback;
    auto it = params->find(p);
    if (it == params->end() || it->is_null()) return fallback;
    if (!it->is_number()) owner.fail(owner.where() + ": activation parameter “" + p + "” is not a number");
    return static_cast<float>(it->get<double>());
  };

  Activation a;
  if (name == "Tanh") {
    a.kind = ActKind::tanh;
  } else if (name == "Sigmoid") {
    a.kind = ActKind::sigmoid;
  } else if (name == "ReLU") {
    a.kind = ActKind::relu;
  } else if (name == "Hardtanh") {
    a.kind = ActKind::hardtanh;
  } else if (name == "LeakyReLU") {
    a.kind = ActKind::leaky_relu;
    a.slope = param("negative_slope", 0.01f);
  } else if (name == "PReLU") {
    a.kind = ActKind::prelu;
    a.slope = param("negative_slope", 0.01f);
    // PReLU keeps the single slope and, when given, the per-channel list, which must hold at least
    // `channels` values (extras are kept): 3 values for 4 channels fails as "has 3 values for 4
    // channels".
    if (params && params->contains("negative_slopes") && !(*params)["negative_slopes"].is_null()) {
      const JsonValue& s = (*params)["negative_slopes"];
      if (!s.is_array()) owner.fail(owner.where() + ": “negative_slopes” is not a list");
      for (const auto& x : s) {
        if (!x.is_number()) owner.fail(owner.where() + ": “negative_slopes” holds something other than numbers");
        a.slopes.push_back(static_cast<float>(x.get<double>()));
      }
      if (static_cast<long>(a.slopes.size()) < channels)
        owner.fail(owner.where() + ": “negative_slopes” has " + std::to_string(a.slopes.size()) +
                   " values for " + std::to_string(channels) + " channels");
    }
  } else if (name == "SiLU") {
    a.kind = ActKind::silu;
  } else if (name == "Hardswish") {
    a.kind = ActKind::hardswish;
  } else if (name == "Softsign") {
    a.kind = ActKind::softsign;
  } else if (name == "LeakyHardtanh" || name == "LeakyHardTanh") {
    a.kind = ActKind::leaky_hardtanh;
    a.min_val = param("min_val", -1.0f);
    a.max_val = param("max_val", 1.0f);
    a.min_slope = param("min_slope", 0.01f);
    a.max_slope = param("max_slope", 0.01f);
  } else if (name == "Fasttanh") {
    a.kind = ActKind::fast_tanh;
  } else {
    // Names compare case-sensitively, so "tanh" ends up here.
    owner.fail(owner.where() + ": unknown activation “" + name + "”");
  }
  return a;
}

// Exact match only: surplus weights fail just as missing ones do.
void check_weight_count(const Section& cfg, size_t have, unsigned long long need) {
  if (have != need)
    cfg.fail("the file has " + std::to_string(have) + " weights where its configuration needs " +
             std::to_string(need));
}

// Absent keys count as 1, so a configuration naming neither passes; 2 passes the range check but
// fails this one.
void require_mono(const Section& cfg) {
  if (cfg.integer_or("in_channels", 1, 1, kMaxChannels) != 1 || cfg.integer_or("out_channels", 1, 1, kMaxChannels) != 1)
    cfg.fail("config: only models with one input and one output channel are supported");
}

}  // namespace gv::nam::detail
