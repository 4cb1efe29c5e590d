/*
 * Implements six mono pedal effects (gate, parametric EQ, boost, compressor, delay, reverb) and
 * the registry that builds them from chain-entry JSON. Each effect keeps a JSON parameter map
 * behind a mutex and derives its filter and delay-line state from that map. The derived state
 * lives in an RtPublished slot, which control threads replace wholesale and the audio thread reads
 * through RtReadGuard. Construction runs in a fixed order: the base stores the defaults, then the
 * final class's take() checks and applies the given params, then build() makes the first derived
 * state. After that, set() validates a value, stores it and calls changed(), which republishes the
 * derived state. Refused values raise FxError, with messages filled from the templates below.
 */
#include "amp/amp_fx.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <optional>

namespace gv::amp {

namespace {

// Each {} is filled in order by fill(). The curly quotes belong to the user-facing text.
constexpr std::string_view kNotNumber = "The {}’s “{}” must be a number.";
constexpr std::string_view kOutOfRange = "The {}’s “{}” must be between {} and {}.";
constexpr std::string_view kNotPositive = "The {}’s “{}” must be above 0 Hz.";
constexpr std::string_view kBadParams = "The “params” of a {} block must be an object.";
constexpr std::string_view kBadRate = "The sample rate must be at least 1 Hz.";

// Replaces each {} of the template with the next argument.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  auto it = args.begin();
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    // Once the arguments run out, any further "{}" is copied literally, and arguments beyond the
    // last placeholder are ignored; e.g. fill("a{}b{}", {"x"}) gives "axb{}".
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && it != args.end()) {
      out += *it++;
      // Skips the closing brace of the pair just replaced.
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

std::string num_text(const SchemaNum& n) {
  // Whole schema numbers print as integers, e.g. -80 gives "-80" rather than a decimal form.
  if (n.whole) return std::to_string(static_cast<long>(n.value));
  std::string s;
  append_float_text(s, n.value);
  return s;
}

// First-order smoother: y = (1 - c) x + c y[-1].
inline double smooth(double x, double c, double& y) noexcept {
  // y is both the previous output and the new state, so the caller's variable carries the smoother
  // across samples.
  y = (1.0 - c) * x + c * y;
  return y;
}

// Transposed direct form II biquad (a[0] = 1).
inline double tdf2(const Biquad& q, std::array<double, 2>& s, double x) noexcept {
  const double y = q.b[0] * x + s[0];
  // Must run before the next line, because it reads the old s[1] before that line overwrites it.
  s[0] = q.b[1] * x - q.a[1] * y + s[1];
  s[1] = q.b[2] * x - q.a[2] * y;
  return y;
}

}  // namespace

Json SchemaNum::json() const {
  // Whole values become JSON integers, so the schema shows 120 rather than 120.0.
  if (whole) return Json(static_cast<long>(value));
  return Json(value);
}

std::optional<double> to_number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  // Booleans read as 1 or 0.
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    auto b = s.find_first_not_of(" \t\n\r\f\v");
    // Empty or all-white-space text is refused.
    if (b == std::string::npos) return std::nullopt;
    auto e = s.find_last_not_of(" \t\n\r\f\v");
    std::string t = s.substr(b, e - b + 1);
    // Refuses text with an x or X anywhere when either of its first two characters is '0', e.g.
    // "0x10" and "-0x1p3".
    if (t.size() > 1 && (t[0] == '0' || t[1] == '0') && t.find_first_of("xX") != std::string::npos) {
      return std::nullopt;  // no hexadecimal floats
    }
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(t.c_str(), &end);
    // The whole trimmed text must be consumed, so "12abc" is refused. strtod accepts "inf" and
    // "nan", which checked() then refuses as not finite.
    if (end != t.c_str() + t.size()) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- biquad

Biquad biquad(std::string_view kind, double f0, double sr, double gain_db, double q) {
  // a_ is 10^(gain/40), the square root of the linear gain; 6 dB gives about 1.413.
  const double a_ = std::pow(10.0, gain_db / 40.0);
  // The clamp keeps w0 below pi; at sr 48000 an f0 of 30000 becomes 21600 Hz.
  const double w0 = 2.0 * std::numbers::pi * std::min(f0, 0.45 * sr) / sr;
  const double cs = std::cos(w0);
  const double alpha = std::sin(w0) / (2.0 * q);
  // This term is used only by the shelf formulas.
  const double sa = 2.0 * std::sqrt(a_) * alpha;
  double b0, b1, b2, a0, a1, a2;
  if (kind == "peaking") {
    b0 = 1.0 + alpha * a_;
    b1 = -2.0 * cs;
    b2 = 1.0 - alpha * a_;
    a0 = 1.0 + alpha / a_;
    a1 = -2.0 * cs;
    a2 = 1.0 - alpha / a_;
  } else if (kind == "lowshelf") {
    b0 = a_ * ((a_ + 1.0) - (a_ - 1.0) * cs + sa);
    b1 = 2.0 * a_ * ((a_ - 1.0) - (a_ + 1.0) * cs);
    b2 = a_ * ((a_ + 1.0) - (a_ - 1.0) * cs - sa);
    a0 = (a_ + 1.0) + (a_ - 1.0) * cs + sa;
    a1 = -2.0 * ((a_ - 1.0) + (a_ + 1.0) * cs);
    a2 = (a_ + 1.0) + (a_ - 1.0) * cs - sa;
  } else if (kind == "highshelf") {
    b0 = a_ * ((a_ + 1.0) + (a_ - 1.0) * cs + sa);
    b1 = -2.0 * a_ * ((a_ - 1.0) + (a_ + 1.0) * cs);
    b2 = a_ * ((a_ + 1.0) + (a_ - 1.0) * cs - sa);
    a0 = (a_ + 1.0) - (a_ - 1.0) * cs + sa;
    a1 = 2.0 * ((a_ - 1.0) - (a_ + 1.0) * cs);
    a2 = (a_ + 1.0) - (a_ - 1.0) * cs - sa;
  } else if (kind == "highpass") {
    b0 = (1.0 + cs) / 2.0;
    b1 = -(1.0 + cs);
    b2 = (1.0 + cs) / 2.0;
    a0 = 1.0 + alpha;
    a1 = -2.0 * cs;
    a2 = 1.0 - alpha;
  } else if (kind == "lowpass") {
    b0 = (1.0 - cs) / 2.0;
    b1 = 1.0 - cs;
    b2 = (1.0 - cs) / 2.0;
    a0 = 1.0 + alpha;
    a1 = -2.0 * cs;
    a2 = 1.0 - alpha;
  } else {
    // An unknown kind gives the default coefficients b = {1,0,0}, a = {1,0,0}, a pass-through.
    return Biquad{};
  }
  // Dividing by a0 makes a[0] equal 1, as tdf2 assumes.
  return Biquad{{b0 / a0, b1 / a0, b2 / a0}, {1.0, a1 / a0, a2 / a0}};
}

// ---------------------------------------------------------------- Ring

Ring::Ring(double size) : buf_(static_cast<std::size_t>(std::max(1.0, std::trunc(size))), 0.0f) {}

void Ring::read(long delay, std::span<float> out) const noexcept {
  const long l = size();
  // The double modulo wraps negative positions; with l=10, w_=2 and delay=5, (-3 % 10 + 10) % 10 =
  // 7.
  long r = ((w_ - delay) % l + l) % l;
  for (float& o : out) {
    o = buf_[static_cast<std::size_t>(r)];
    if (++r == l) r = 0;
  }
}

void Ring::write(std::span<const float> x) noexcept {
  const long l = size();
  long w = w_;
  for (float v : x) {
    buf_[static_cast<std::size_t>(w)] = v;
    if (++w == l) w = 0;
  }
  // The write index is stored once, after the whole span.
  w_ = w;
}

// ---------------------------------------------------------------- Effect

Effect::Effect(double sr, const Json& params, bool on) : Effect(sr, Json::object(), params, on) { take(params); }

// params is unused here; the public constructor and the final classes apply it through take() once
// the object is built.
Effect::Effect(double sr, Json defaults, const Json& /*params*/, bool on) : on_(on), p_(std::move(defaults)) {
  // The negated comparison also refuses NaN. The rate is then truncated, e.g. 44100.9 becomes
  // 44100.
  if (!(sr >= 1.0) || !std::isfinite(sr)) throw FxError(std::string(kBadRate));
  sr_ = static_cast<int>(std::trunc(sr));
}

void Effect::take(const Json& params) {
  // Null means no params given, so the defaults stand.
  if (params.is_null()) return;
  if (!params.is_object()) throw FxError(fill(kBadParams, {label()}));
  for (auto it = params.begin(); it != params.end(); ++it) {
    // Keys outside the map are skipped silently.
    if (!p_.contains(it.key())) continue;
    // Throws before storing, though keys earlier in the loop are already stored by then.
    const double v = checked(it.key(), it.value());
    // A JSON number stands as it was given; other convertible values become numbers.
    p_[it.key()] = it.value().is_number() ? it.value() : Json(v);
  }
}

double Effect::checked(std::string_view key, const Json& val) const {
  auto v = to_number(val);
  if (!v || !std::isfinite(*v)) {
    std::string name(key);
    // The message uses the schema label when one exists; the EQ has no schema, so its raw key,
    // e.g. "f2", stays.
    for (const ParamSpec& d : schema())
      if (d.key == key) name = d.label;
    throw FxError(fill(kNotNumber, {label(), name}));
  }
  check(key, *v);
  return *v;
}

Json Effect::params() const {
  std::lock_guard lock(pm_);
  return p_;
}

Json Effect::state() const {
  std::lock_guard lock(pm_);
  Json s = Json::object();
  s["type"] = std::string(type());
  s["on"] = on_;
  s["params"] = p_;
  return s;
}

// Takes no lock. Callers are construction or changed() under set()'s lock. at() throws for a key
// not in the map.
double Effect::num(std::string_view key) const { return p_.at(std::string(key)).get<double>(); }

void Effect::check(std::string_view key, double v) const {
  // Keys absent from the schema pass unchecked.
  for (const ParamSpec& d : schema()) {
    if (d.key != key) continue;
    if (v < d.min.value || v > d.max.value) {
      std::string lo = num_text(d.min), hi = num_text(d.max);
      // "×" and ":1" attach to both bounds, e.g. "1:1" and "10:1"; any other unit follows only the
      // upper bound after a space, e.g. "-80" and "-20 dB".
      if (d.unit == "\u00d7" || d.unit == ":1") {
        lo += d.unit;
        hi += d.unit;
      } else if (!d.unit.empty()) {
        hi += " ";
        hi += d.unit;
      }
      throw FxError(fill(kOutOfRange, {label(), d.label, lo, hi}));
    }
    return;
  }
}

void Effect::set(std::string_view key, const Json& val) {
  // The lock is held through the check, store and changed(), so build() reads a consistent map.
  std::lock_guard lock(pm_);
  const std::string k(key);
  // An unknown key returns before conversion, so even an unconvertible value for it is not
  // refused.
  if (!p_.contains(k)) return;
  const double v = checked(key, val);
  // Stored only after checked() succeeds, so a refusal leaves the map unchanged. changed() runs
  // after the store and so sees the new value.
  p_[k] = v;
  changed(key);
}

void Effect::process(std::span<float> /*x*/) noexcept {}

namespace {

// Maps each schema key to its default, keeping whole numbers whole.
Json defaults_of(std::span<const ParamSpec> params) {
  Json d = Json::object();
  for (const ParamSpec& p : params) d[std::string(p.key)] = p.def.json();
  return d;
}

}  // namespace

// ---------------------------------------------------------------- Gate

Gate::Gate(double sr, const Json& params, bool on)
    : Effect(sr, defaults_of(PARAMS), params, on), dsp_((take(params), build())) {}

std::unique_ptr<Gate::Dsp> Gate::build() const {
  const double r = sr();
  const double release = num("release");
  // The envelope time constant is fixed at 3 ms: at r=48000, ce = exp(-1/144), about 0.9931.
  // Release is floored at 1 ms, and -58 dB gives thr = 10^-2.9, about 0.00126.
  return std::make_unique<Dsp>(Dsp{.ce = std::exp(-1.0 / (0.003 * r)),
                                   .cg = std::exp(-1.0 / (std::max(0.001, release / 1000.0) * r)),
                                   .thr = std::pow(10.0, num("thresh") / 20.0)});
}

// Any key rebuilds the whole state, so env and g restart at zero.
void Gate::changed(std::string_view /*key*/) { dsp_.publish(build()); }

void Gate::process(std::span<float> x) noexcept {
  RtReadGuard d(dsp_);
  const double ce = d->ce, cg = d->cg, thr = d->thr;
  double env = d->env, g = d->g;
  for (float& v : x) {
    const double s = v;
    smooth(std::fabs(s), ce, env);
    // Smoothing a hard 0/1 decision with cg makes the gain both open and close with the release
    // time constant.
    smooth(env > thr ? 1.0 : 0.0, cg, g);
    v = static_cast<float>(s * g);
  }
  // State is kept in locals for the loop and written back to the published Dsp once per block.
  d->env = env;
  d->g = g;
}

// ---------------------------------------------------------------- ParaEQ

namespace {

// Keys are a letter plus the band digit: t indexes TYPES, f is Hz, g is dB, q is the Q, and o
// switches the band on.
Json eq_defaults() {
  Json d = Json::object();
  for (int i = 0; i < ParaEQ::NB; ++i) {
    const auto& b = ParaEQ::DEF[static_cast<std::size_t>(i)];
    const std::string n = std::to_string(i);
    d["t" + n] = b.t.json();
    d["f" + n] = b.f.json();
    d["g" + n] = b.g.json();
    d["q" + n] = b.q.json();
    d["o" + n] = b.o.json();
  }
  return d;
}

}  // namespace

// The comma operator runs take(params) after the base has stored the defaults and before build().
// During ParaEQ's own constructor, virtual calls reach ParaEQ::check.
ParaEQ::ParaEQ(double sr, const Json& params, bool on)
    : Effect(sr, eq_defaults(), params, on), dsp_((take(params), build())) {}

// Only frequency and gain are checked; t, q and o take any finite number, and coeffs() and build()
// interpret them.
void ParaEQ::check(std::string_view key, double v) const {
  if (key.empty()) return;
  if (key[0] == 'f' && !(v > 0.0)) throw FxError(fill(kNotPositive, {label(), key}));
  if (key[0] == 'g' && std::fabs(v) > kMaxGainDb) throw FxError(fill(kOutOfRange, {label(), key, "-60", "60 dB"}));
}

Biquad ParaEQ::coeffs(int band) const {
  const std::string n = std::to_string(band);
  // A fractional type truncates, e.g. 2.9 gives highshelf. Out-of-range indices, e.g. 7 or -1,
  // fall back to peaking.
  const double t = std::trunc(num("t" + n));
  std::string_view kind = TYPES[0];
  if (t >= 0.0 && t < static_cast<double>(TYPES.size())) kind = TYPES[static_cast<std::size_t>(t)];
  // The 0.1 floor keeps q positive, as biquad() requires.
  return biquad(kind, num("f" + n), sr(), num("g" + n), std::max(0.1, num("q" + n)));
}

std::unique_ptr<ParaEQ::Dsp> ParaEQ::build() const {
  auto d = std::make_unique<Dsp>();
  for (int i = 0; i < NB; ++i) {
    auto& b = d->bands[static_cast<std::size_t>(i)];
    b.c = coeffs(i);
    // A band runs when o is at least 0.5, so 0.5 is on and 0.4 is off.
    b.run = num("o" + std::to_string(i)) >= 0.5;
  }
  return d;
}

void ParaEQ::changed(std::string_view key) {
  // Keys are t0 ... o5: one letter and the band.
  const int band = key[1] - '0';
  // Starts from the latest published state and replaces only the changed band, so the other bands
  // keep their coefficients.
  auto next = std::make_unique<Dsp>(*dsp_.latest());
  auto& b = next->bands[static_cast<std::size_t>(band)];
  if (key[0] == 'o') {
    b.run = num(key) >= 0.5;
  } else {
    b.c = coeffs(band);
  }
  dsp_.publish(std::move(next));
}

// Bands run in series in index order. The filter states s_ persist across every set, and a band
// switched off keeps its state untouched.
void ParaEQ::process(std::span<float> x) noexcept {
  RtReadGuard d(dsp_);
  for (float& v : x) {
    double y = v;
    for (std::size_t i = 0; i < NB; ++i) {
      const Band& b = d->bands[i];
      if (b.run) y = tdf2(b.c, s_[i], y);
    }
    v = static_cast<float>(y);
  }
}

// ---------------------------------------------------------------- Boost

Boost::Boost(double sr, const Json& params, bool on)
    : Effect(sr, defaults_of(PARAMS), params, on), dsp_((take(params), build())) {}

std::unique_ptr<Boost::Dsp> Boost::build() const {
  const double drive = num("drive");
  // The 720 Hz highpass before the tanh and the 2600 Hz shelf use biquad()'s default Q of 0.707.
  return std::make_unique<Dsp>(Dsp{.hp = biquad("highpass", 720.0, sr()),
                                   .shelf = biquad("highshelf", 2600.0, sr(), num("tone")),
                                   .drive = drive,
                                   .norm = 1.0 / std::tanh(drive),
                                   .level = std::pow(10.0, num("level") / 20.0)});
}

void Boost::changed(std::string_view /*key*/) { dsp_.publish(build()); }

void Boost::process(std::span<float> x) noexcept {
  RtReadGuard d(dsp_);
  for (float& v : x) {
    double y = tdf2(d->hp, s_hp_, static_cast<double>(v));
    y = std::tanh(d->drive * y) * d->norm;
    y = tdf2(d->shelf, s_shelf_, y);
    v = static_cast<float>(y * d->level);
  }
}

// ---------------------------------------------------------------- Comp

Comp::Comp(double sr, const Json& params, bool on)
    : Effect(sr, defaults_of(PARAMS), params, on), dsp_((take(params), build())) {}

std::unique_ptr<Comp::Dsp> Comp::build() const {
  // Envelope smoothing is fixed at 10 ms. Ratio 4 gives slope 0.75, ratio 1 gives slope 0 (no
  // compression), -18 dB gives thr of about 0.126, and 4 dB of makeup about 1.585.
  return std::make_unique<Dsp>(Dsp{.c = std::exp(-1.0 / (0.01 * sr())),
                                   .thr = std::pow(10.0, num("thresh") / 20.0),
                                   .slope = 1.0 - 1.0 / num("ratio"),
                                   .makeup = std::pow(10.0, num("makeup") / 20.0)});
}

void Comp::changed(std::string_view /*key*/) { dsp_.publish(build()); }

// The gain in decibels, makeup - slope * max(0, level - thresh), taken in
// the linear domain: the makeup alone below the threshold, times
// (envelope / threshold)^-slope above it; one power per sample above the
// threshold and none below.
void Comp::process(std::span<float> x) noexcept {
  RtReadGuard d(dsp_);
  const double c = d->c, thr = d->thr, slope = d->slope, makeup = d->makeup;
  double env = d->env;
  for (float& v : x) {
    const double s = v;
    smooth(std::fabs(s), c, env);
    const double e = env + 1e-9;
    // With thr 0.126, env 0.5 and slope 0.75: (0.5/0.126)^-0.75 is about 0.356, times 1.585 gives
    // a gain of about 0.56.
    const double gain = e > thr ? makeup * std::pow(e / thr, -slope) : makeup;
    v = static_cast<float>(s * gain);
  }
  d->env = env;
}

// ---------------------------------------------------------------- Delay

Delay::Delay(double sr, const Json& params, bool on)
    : Effect(sr, defaults_of(PARAMS), params, on), dsp_((take(params), build())) {}

std::unique_ptr<Delay::Dsp> Delay::build() const {
  // The line holds sr + 4096 samples, enough for the 900 ms maximum. Every set builds a new,
  // zeroed line, so echoes restart empty.
  return std::make_unique<Dsp>(Dsp{.line = Ring(sr() + 4096.0),
                                   .delay = static_cast<long>(std::trunc(num("time") / 1000.0 * sr())),
                                   .feedback = static_cast<float>(num("feedback")),
                                   .mix = static_cast<float>(num("mix"))});
}

void Delay::changed(std::string_view /*key*/) { dsp_.publish(build()); }

void Delay::process(std::span<float> x) noexcept {
  RtReadGuard d(dsp_);
  Ring& line = d->line;
  const long l = line.size();
  float* buf = line.data();
  const float fb = d->feedback, wet_gain = d->mix;
  const float dry_gain = static_cast<float>(1.0 - static_cast<double>(d->mix));
  // A block longer than the line runs in pieces of the line's length, so a
  // read still reaches back at least one piece.
  for (std::size_t done = 0; done < x.size();) {
    const long n = static_cast<long>(std::min<std::size_t>(x.size() - done, static_cast<std::size_t>(l)));
    // The delay is kept between the piece length and the line length; 40 ms at 48000 is 1920
    // samples, so in a 4096-sample piece it becomes 4096.
    const long delay = std::min(l, std::max(n, d->delay));
    long w = line.pos();
    long r = ((w - delay) % l + l) % l;
    // Reading sample k before writing sample k matches reading the whole
    // block first: with n <= delay <= l no read position is written earlier
    // in the same block.
    for (long k = 0; k < n; ++k) {
      float& v = x[done + static_cast<std::size_t>(k)];
      const float wet = buf[r];
      // The input plus the feedback of the echo goes back into the line.
      buf[w] = v + fb * wet;
      v = v * dry_gain + wet * wet_gain;
      if (++r == l) r = 0;
      if (++w == l) w = 0;
    }
    // Only the local w moved, so the line's own index is advanced once per piece.
    line.advance(n);
    done += static_cast<std::size_t>(n);
  }
}

// ---------------------------------------------------------------- Reverb

Reverb::Reverb(double sr, const Json& params, bool on)
    : Effect(sr, defaults_of(PARAMS), params, on), dsp_((take(params), build())) {}

std::unique_ptr<Reverb::Dsp> Reverb::build() const {
  auto d = std::make_unique<Dsp>();
  // Delays scale from 44100; at 48000, 1116 becomes 1214.
  const double scale = sr() / 44100.0;
  long shortest = -1;
  auto add = [&](std::vector<Line>& lines, int base) {
    const long delay = static_cast<long>(std::trunc(base * scale));
    // Each ring is 64 samples longer than its delay.
    lines.push_back(Line{Ring(static_cast<double>(delay + 64)), delay});
    shortest = shortest < 0 ? delay : std::min(shortest, delay);
  };
  for (int b : COMBS) add(d->combs, b);
  for (int b : ALLPS) add(d->allps, b);
  // The shortest delay sets the piece length used by process(), with at least 1.
  d->piece = std::max(1L, shortest);
  // Size 0.6 gives 0.868; the maximum size of 1 gives 0.98.
  d->fb = static_cast<float>(0.7 + 0.28 * num("size"));
  d->mix = static_cast<float>(num("mix"));
  return d;
}

void Reverb::changed(std::string_view /*key*/) { dsp_.publish(build()); }

void Reverb::run(Dsp& d, float* x, long n) noexcept {
  // n <= every line's delay <= its length: reading sample k before writing
  // sample k equals reading the whole block first (see Delay::process).
  constexpr std::size_t kCombs = COMBS.size(), kAllps = ALLPS.size();
  std::array<float*, kCombs> cb{};
  std::array<long, kCombs> cl{}, cr{}, cw{};
  for (std::size_t i = 0; i < kCombs; ++i) {
    Ring& ring = d.combs[i].ring;
    cb[i] = ring.data();
    cl[i] = ring.size();
    cw[i] = ring.pos();
    // Read positions are computed once here and then advanced in step with the write positions.
    cr[i] = ((cw[i] - d.combs[i].delay) % cl[i] + cl[i]) % cl[i];
  }
  std::array<float*, kAllps> ab{};
  std::array<long, kAllps> al{}, ar{}, aw{};
  for (std::size_t i = 0; i < kAllps; ++i) {
    Ring& ring = d.allps[i].ring;
    ab[i] = ring.data();
    al[i] = ring.size();
    aw[i] = ring.pos();
    ar[i] = ((aw[i] - d.allps[i].delay) % al[i] + al[i]) % al[i];
  }
  const float fb = d.fb, g = 0.5f, wet_gain = d.mix;
  const float dry_gain = static_cast<float>(1.0 - static_cast<double>(d.mix));
  for (long k = 0; k < n; ++k) {
    const float in = x[k];
    float acc = 0.0f;
    for (std::size_t i = 0; i < kCombs; ++i) {
      const float y = cb[i][cr[i]];
      cb[i][cw[i]] = in + fb * y;
      acc += y;
      if (++cr[i] == cl[i]) cr[i] = 0;
      if (++cw[i] == cl[i]) cw[i] = 0;
    }
    // The combs run in parallel and their outputs are averaged, then pass through the allpasses in
    // series.
    acc = acc / static_cast<float>(kCombs);
    for (std::size_t i = 0; i < kAllps; ++i) {
      const float v = ab[i][ar[i]];
      // Allpass with g=0.5: the output is -g*in plus the delayed value, and in plus g times the
      // delayed value is stored.
      const float out = -g * acc + v;
      ab[i][aw[i]] = acc + g * v;
      acc = out;
      if (++ar[i] == al[i]) ar[i] = 0;
      if (++aw[i] == al[i]) aw[i] = 0;
    }
    x[k] = in * dry_gain + acc * wet_gain;
  }
  // Each ring's index advances once, after all n samples.
  for (auto& c : d.combs) c.ring.advance(n);
  for (auto& a : d.allps) a.ring.advance(n);
}

void Reverb::process(std::span<float> x) noexcept {
  RtReadGuard d(dsp_);
  // Blocks longer than the shortest line run in pieces of that line's delay,
  // so no line reads a sample its own block has yet to write.
  for (std::size_t done = 0; done < x.size();) {
    const long n = static_cast<long>(std::min<std::size_t>(x.size() - done, static_cast<std::size_t>(d->piece)));
    run(*d, x.data() + done, n);
    done += static_cast<std::size_t>(n);
  }
}

// ---------------------------------------------------------------- registry

namespace {

template <class T>
std::unique_ptr<Effect> create(double sr, const Json& params, bool on) {
  return std::make_unique<T>(sr, params, on);
}

}  // namespace

// This order sets the search order of find_type and the order of specs() output.
const std::array<FxType, 6> REGISTRY{{
    {Gate::TYPE, Gate::LABEL, Gate::PARAMS, &create<Gate>},
    {ParaEQ::TYPE, ParaEQ::LABEL, ParaEQ::PARAMS, &create<ParaEQ>},
    {Boost::TYPE, Boost::LABEL, Boost::PARAMS, &create<Boost>},
    {Comp::TYPE, Comp::LABEL, Comp::PARAMS, &create<Comp>},
    {Delay::TYPE, Delay::LABEL, Delay::PARAMS, &create<Delay>},
    {Reverb::TYPE, Reverb::LABEL, Reverb::PARAMS, &create<Reverb>},
}};

const FxType* find_type(std::string_view type) {
  for (const FxType& t : REGISTRY)
    if (t.type == type) return &t;
  return nullptr;
}

// Returns null for a non-object, for a missing or non-string type, and for an unregistered type. A
// missing "params" passes null, which take() treats as none, and a missing "on" means true.
std::unique_ptr<Effect> make(const Json& spec, double sr) {
  if (!spec.is_object()) return nullptr;
  auto t = spec.find("type");
  if (t == spec.end() || !t->is_string()) return nullptr;
  const FxType* ft = find_type(t->get_ref<const std::string&>());
  if (ft == nullptr) return nullptr;
  auto p = spec.find("params");
  auto o = spec.find("on");
  return ft->create(sr, p == spec.end() ? Json() : *p, o == spec.end() ? true : truthy(*o));
}

// The EQ's schema is empty, so its entry carries an empty params array.
Json specs() {
  Json out = Json::array();
  for (const FxType& t : REGISTRY) {
    Json params = Json::array();
    for (const ParamSpec& d : t.params) {
      Json j = Json::object();
      j["key"] = std::string(d.key);
      j["label"] = std::string(d.label);
      j["min"] = d.min.json();
      j["max"] = d.max.json();
      j["step"] = d.step.json();
      j["default"] = d.def.json();
      j["unit"] = std::string(d.unit);
      params.push_back(std::move(j));
    }
    Json e = Json::object();
    e["type"] = std::string(t.type);
    e["label"] = std::string(t.label);
    e["params"] = std::move(params);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace gv::amp
