#pragma once
// Pedal effects of the amp engine: six kinds of small stateful blocks that
// each take one mono block and give back a block of the same length, carrying
// their filter and delay-line state from block to block; the parameter
// schema the panel renders; and the chain entry factory.
//
// Threads: construction, set(), state() and params() run on control threads
// (the engine serialises set() under its lock). process() runs on the audio
// thread and never locks, allocates, throws or waits. set() builds the new
// derived state aside and publishes it whole (RtPublished), so a concurrent
// process() sees the old state or the new one for a whole block, never a
// mixture.
//
// Parameter values: set() and construction accept numbers, booleans and
// numeric text (converted to a number), and refuse anything else, values that
// are not finite, and values outside the schema's range (the EQ, which has no
// schema, refuses frequencies at or below 0 Hz and gains beyond 60 dB) with
// FxError carrying a user-facing message. Values given at construction stay
// as given when they are JSON numbers (a whole number stays whole); set()
// stores 64-bit floats.

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/rt_publish.h"

namespace gv::amp {

// A refused parameter value, with the message the user sees.
class FxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A number as the schema writes it: whole numbers without a decimal point.
struct SchemaNum {
  double value = 0.0;
  bool whole = true;
  [[nodiscard]] Json json() const;
};

constexpr SchemaNum whole(long v) { return SchemaNum{static_cast<double>(v), true}; }
constexpr SchemaNum frac(double v) { return SchemaNum{v, false}; }

// One parameter descriptor of the schema.
struct ParamSpec {
  std::string_view key;
  std::string_view label;
  SchemaNum min, max, step, def;
  std::string_view unit;
};

// RBJ cookbook biquad. kind: "lowshelf", "highshelf", "peaking", "highpass",
// "lowpass"; anything else gives the identity. f0 is clamped to 0.45*sr.
// REQUIRES: sr > 0, q > 0. a[0] is 1.
struct Biquad {
  std::array<double, 3> b{1.0, 0.0, 0.0};
  std::array<double, 3> a{1.0, 0.0, 0.0};
};
Biquad biquad(std::string_view kind, double f0, double sr, double gain_db = 0.0, double q = 0.707);

// A mono delay line of 32-bit floats, zero at creation, write index at 0.
class Ring {
 public:
  explicit Ring(double size);  // truncated to an integer; at least 1
  // out[k] = line[(w - delay + k) mod L], k = 0 .. out.size()-1.
  void read(long delay, std::span<float> out) const noexcept;
  // line[(w + k) mod L] = x[k], then w = (w + n) mod L.
  void write(std::span<const float> x) noexcept;

  [[nodiscard]] long size() const noexcept { return static_cast<long>(buf_.size()); }
  [[nodiscard]] long pos() const noexcept { return w_; }
  [[nodiscard]] float* data() noexcept { return buf_.data(); }
  void advance(long n) noexcept { w_ = (w_ + n) % size(); }

 private:
  std::vector<float> buf_;
  long w_ = 0;
};

class Effect {
 public:
  static constexpr std::string_view TYPE = "effect";
  static constexpr std::string_view LABEL = "Effect";
  static constexpr std::span<const ParamSpec> PARAMS{};

  // The base block: no parameters, passes its input through.
  explicit Effect(double sr, const Json& params = nullptr, bool on = true);
  Effect(const Effect&) = delete;
  Effect& operator=(const Effect&) = delete;
  virtual ~Effect() = default;

  [[nodiscard]] virtual std::string_view type() const { return TYPE; }
  [[nodiscard]] virtual std::string_view label() const { return LABEL; }
  [[nodiscard]] int sr() const { return sr_; }
  [[nodiscard]] bool on() const { return on_; }
  // A copy of the parameter map, in the type's order.
  [[nodiscard]] Json params() const;
  // {"type", "on", "params"}.
  [[nodiscard]] Json state() const;

  // Stores val (as a 64-bit float) under key and publishes the new derived
  // state. A key the effect lacks changes nothing. Throws FxError; the map
  // then keeps its old value.
  void set(std::string_view key, const Json& val);

  // Audio thread: processes the block in place.
  virtual void process(std::span<float> x) noexcept;

 protected:
  // defaults: the full parameter map in its order. Values of params whose
  // keys are in it replace the defaults (checked first).
  Effect(double sr, Json defaults, const Json& params, bool on);

  // Takes the given params' values for keys in the map (construction only;
  // called by the final class so that its check() applies). Throws FxError.
  void take(const Json& params);
  // val converted to a number and checked. Throws FxError.
  double checked(std::string_view key, const Json& val) const;
  // Throws FxError when v is not acceptable for key.
  virtual void check(std::string_view key, double v) const;
  // Publishes the derived state for a changed key (p already updated).
  virtual void changed(std::string_view /*key*/) {}
  // Whether PARAMS-based range checks apply; the schema of the type.
  [[nodiscard]] virtual std::span<const ParamSpec> schema() const { return PARAMS; }

  // The parameter as a number. Control threads, with the map stable.
  [[nodiscard]] double num(std::string_view key) const;

 private:
  int sr_;
  bool on_;
  mutable std::mutex pm_;  // guards p_ between control threads; never taken by process()
  Json p_;
};

class Gate final : public Effect {
 public:
  static constexpr std::string_view TYPE = "gate";
  static constexpr std::string_view LABEL = "Noise Gate";
  static constexpr std::array<ParamSpec, 2> PARAMS{{
      {"thresh", "Threshold", whole(-80), whole(-20), whole(1), whole(-58), "dB"},
      {"release", "Release", whole(20), whole(400), whole(5), whole(120), "ms"},
  }};
  explicit Gate(double sr, const Json& params = nullptr, bool on = true);
  [[nodiscard]] std::string_view type() const override { return TYPE; }
  [[nodiscard]] std::string_view label() const override { return LABEL; }
  void process(std::span<float> x) noexcept override;

 private:
  struct Dsp {
    double ce, cg, thr;
    double env = 0.0, g = 0.0;  // smoother states, restart at zero with every set
  };
  void changed(std::string_view key) override;
  [[nodiscard]] std::span<const ParamSpec> schema() const override { return PARAMS; }
  std::unique_ptr<Dsp> build() const;
  RtPublished<Dsp> dsp_;
};

class ParaEQ final : public Effect {
 public:
  static constexpr std::string_view TYPE = "eq3";
  static constexpr std::string_view LABEL = "EQ";
  static constexpr std::span<const ParamSpec> PARAMS{};
  static constexpr int NB = 6;
  static constexpr std::array<std::string_view, 5> TYPES{"peaking", "lowshelf", "highshelf", "highpass",
                                                         "lowpass"};
  struct BandDef {
    SchemaNum t, f, g, q, o;
  };
  static constexpr std::array<BandDef, NB> DEF{{
      {whole(3), whole(70), whole(0), frac(0.71), whole(0)},
      {whole(1), whole(110), whole(0), frac(0.71), whole(1)},
      {whole(0), whole(350), whole(0), frac(1.0), whole(0)},
      {whole(0), whole(800), whole(0), frac(0.9), whole(1)},
      {whole(0), whole(2500), whole(0), frac(1.0), whole(0)},
      {whole(2), whole(3600), whole(0), frac(0.71), whole(1)},
  }};
  static constexpr double kMaxGainDb = 60.0;

  explicit ParaEQ(double sr, const Json& params = nullptr, bool on = true);
  [[nodiscard]] std::string_view type() const override { return TYPE; }
  [[nodiscard]] std::string_view label() const override { return LABEL; }
  void process(std::span<float> x) noexcept override;

 private:
  struct Band {
    Biquad c;
    bool run = false;
  };
  struct Dsp {
    std::array<Band, NB> bands;
  };
  void check(std::string_view key, double v) const override;
  void changed(std::string_view key) override;
  [[nodiscard]] Biquad coeffs(int band) const;
  std::unique_ptr<Dsp> build() const;
  RtPublished<Dsp> dsp_;
  std::array<std::array<double, 2>, NB> s_{};  // filter states; audio thread only
};

class Boost final : public Effect {
 public:
  static constexpr std::string_view TYPE = "boost";
  static constexpr std::string_view LABEL = "Boost / OD";
  static constexpr std::array<ParamSpec, 3> PARAMS{{
      {"drive", "Drive", whole(1), whole(12), frac(0.1), whole(2), "\u00d7"},
      {"tone", "Tone", whole(-10), whole(10), frac(0.5), whole(0), "dB"},
      {"level", "Level", whole(-12), whole(6), frac(0.5), whole(0), "dB"},
  }};
  explicit Boost(double sr, const Json& params = nullptr, bool on = true);
  [[nodiscard]] std::string_view type() const override { return TYPE; }
  [[nodiscard]] std::string_view label() const override { return LABEL; }
  void process(std::span<float> x) noexcept override;

 private:
  struct Dsp {
    Biquad hp, shelf;
    double drive, norm, level;  // norm = 1 / tanh(drive)
  };
  void changed(std::string_view key) override;
  [[nodiscard]] std::span<const ParamSpec> schema() const override { return PARAMS; }
  std::unique_ptr<Dsp> build() const;
  RtPublished<Dsp> dsp_;
  std::array<double, 2> s_hp_{}, s_shelf_{};  // survive every set; audio thread only
};

class Comp final : public Effect {
 public:
  static constexpr std::string_view TYPE = "comp";
  static constexpr std::string_view LABEL = "Compressor";
  static constexpr std::array<ParamSpec, 3> PARAMS{{
      {"thresh", "Threshold", whole(-40), whole(0), whole(1), whole(-18), "dB"},
      {"ratio", "Ratio", whole(1), whole(10), frac(0.5), whole(4), ":1"},
      {"makeup", "Makeup", whole(0), whole(18), frac(0.5), whole(4), "dB"},
  }};
  explicit Comp(double sr, const Json& params = nullptr, bool on = true);
  [[nodiscard]] std::string_view type() const override { return TYPE; }
  [[nodiscard]] std::string_view label() const override { return LABEL; }
  void process(std::span<float> x) noexcept override;

 private:
  struct Dsp {
    double c, thr, slope, makeup;  // thr and makeup as gains; slope = 1 - 1/ratio
    double env = 0.0;              // restarts at zero with every set
  };
  void changed(std::string_view key) override;
  [[nodiscard]] std::span<const ParamSpec> schema() const override { return PARAMS; }
  std::unique_ptr<Dsp> build() const;
  RtPublished<Dsp> dsp_;
};

class Delay final : public Effect {
 public:
  static constexpr std::string_view TYPE = "delay";
  static constexpr std::string_view LABEL = "Delay";
  static constexpr std::array<ParamSpec, 3> PARAMS{{
      {"time", "Time", whole(40), whole(900), whole(5), whole(350), "ms"},
      {"feedback", "Feedback", whole(0), frac(0.85), frac(0.01), frac(0.35), ""},
      {"mix", "Mix", whole(0), whole(1), frac(0.01), frac(0.3), ""},
  }};
  explicit Delay(double sr, const Json& params = nullptr, bool on = true);
  [[nodiscard]] std::string_view type() const override { return TYPE; }
  [[nodiscard]] std::string_view label() const override { return LABEL; }
  void process(std::span<float> x) noexcept override;

 private:
  struct Dsp {
    Ring line;
    long delay;  // trunc(time / 1000 * sr) samples
    float feedback, mix;
  };
  void changed(std::string_view key) override;
  [[nodiscard]] std::span<const ParamSpec> schema() const override { return PARAMS; }
  std::unique_ptr<Dsp> build() const;
  RtPublished<Dsp> dsp_;
};

class Reverb final : public Effect {
 public:
  static constexpr std::string_view TYPE = "reverb";
  static constexpr std::string_view LABEL = "Reverb";
  static constexpr std::array<ParamSpec, 2> PARAMS{{
      {"size", "Size", frac(0.1), frac(1.0), frac(0.01), frac(0.6), ""},
      {"mix", "Mix", whole(0), whole(1), frac(0.01), frac(0.25), ""},
  }};
  static constexpr std::array<int, 4> COMBS{1116, 1188, 1277, 1356};
  static constexpr std::array<int, 2> ALLPS{556, 441};
  explicit Reverb(double sr, const Json& params = nullptr, bool on = true);
  [[nodiscard]] std::string_view type() const override { return TYPE; }
  [[nodiscard]] std::string_view label() const override { return LABEL; }
  void process(std::span<float> x) noexcept override;

 private:
  struct Line {
    Ring ring;
    long delay;
  };
  struct Dsp {
    std::vector<Line> combs, allps;
    long piece;  // the shortest line's delay: the longest block run as specified
    float fb, mix;
  };
  void changed(std::string_view key) override;
  [[nodiscard]] std::span<const ParamSpec> schema() const override { return PARAMS; }
  std::unique_ptr<Dsp> build() const;
  void run(Dsp& d, float* x, long n) noexcept;
  RtPublished<Dsp> dsp_;
};

// A registered type: its constants and how to make one.
struct FxType {
  std::string_view type;
  std::string_view label;
  std::span<const ParamSpec> params;
  std::unique_ptr<Effect> (*create)(double sr, const Json& params, bool on);
};

// gate, eq3, boost, comp, delay, reverb.
extern const std::array<FxType, 6> REGISTRY;

// The registered type named type, or null.
const FxType* find_type(std::string_view type);

// A new effect from a chain entry {"type", "on", "params"}, or null when the
// type is missing or not registered. Throws FxError for refused values.
std::unique_ptr<Effect> make(const Json& spec, double sr);

// The parameter schema: one {"type", "label", "params"} per registered type.
Json specs();


// A value as a float conversion reads it: numbers, booleans and numeric text
// (surrounding white space allowed, no hexadecimal); nothing for anything else.
std::optional<double> to_number(const Json& v);

}  // namespace gv::amp
