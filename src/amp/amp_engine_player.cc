/*
 * Converts uploaded PCM into float audio at the engine's rate and plays a song made of stems.
 * Control methods change the stems, gains, loop and position under mu_, bump generation_ when the
 * stem set changes, and publish a fresh Song snapshot. The audio thread's read mixes from that
 * snapshot through RtReadGuard. Position, play flag, level and frame count are atomics shared by
 * both sides. Each stem's gain is a shared atomic cell, so set_mix changes volume without
 * publishing a new song.
 */
#include "amp/amp_engine_player.h"

#include <soxr.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>

#include "amp/amp_engine_num.h"
#include "amp/amp_fx.h"
#include "amp/amp_spike.h"

namespace gv::amp {

namespace {

// The float path copies bytes straight into floats and the 16-bit path copies into int16, so both
// read the upload in host byte order.
static_assert(std::endian::native == std::endian::little, "PCM uploads are read as little-endian samples");

// Capping the channel count keeps it within an int and keeps the per-frame stride bounded.
constexpr long long kMaxChannels = 1024;
constexpr long long kMinRate = 1000, kMaxRate = 1000000;

// A position in frames at rate `from`, in frames at rate `to`, rounded down.
long long rescale(long long frames, int to, int from) {
  // The long double product keeps frames * to from overflowing. For example, 96000 frames going
  // from 48000 to 44100 Hz become 96000 * 44100 / 48000 = 88200.
  return static_cast<long long>(std::floor(static_cast<long double>(frames) * to / from));
}

std::string pcm_error(std::size_t bytes, const char* what) {
  return "That audio upload is cut off — " + std::to_string(bytes) + " bytes is not a whole number of " + what +
         " samples.";
}

}  // namespace

// ---------------------------------------------------------------- conversion

long long ms_to_frames(double ms, int sr) {
  // Clamping before the cast keeps huge or infinite products convertible to long long. For
  // example, 1500 ms at 48000 Hz gives 72000 frames.
  constexpr double kLimit = 9.0e15;  // within a double's exact whole numbers
  if (std::isnan(ms)) return 0;
  return static_cast<long long>(std::clamp(std::trunc(ms * sr / 1000.0), -kLimit, kLimit));
}

Audio pcm_to_float(std::string_view pcm, long long ch, std::string_view fmt) {
  // Any format other than "i16" is read as 32-bit float.
  const bool i16 = fmt == "i16";
  const std::size_t width = i16 ? 2 : 4;
  // For example, 7 bytes of i16 data throws, because no sample may be split.
  if (pcm.size() % width != 0) throw AmpError(pcm_error(pcm.size(), i16 ? "16-bit" : "32-bit float"));
  // A channel count below 1 is treated as mono.
  ch = std::max(1LL, ch);
  if (ch > kMaxChannels) {
    throw AmpError("That audio upload names " + std::to_string(ch) + " channels — at most " +
                   std::to_string(kMaxChannels) + " are supported.");
  }
  const std::size_t samples = pcm.size() / width;
  // For example, 6 samples with ch = 4 throws, because 6 samples do not fill whole frames.
  if (samples % static_cast<std::size_t>(ch) != 0) {
    throw AmpError("That audio upload is cut off — " + std::to_string(samples) + " samples do not fill whole frames of " +
                   std::to_string(ch) + " channels.");
  }
  Audio a;
  a.ch = static_cast<int>(ch);
  a.frames = static_cast<long>(samples / static_cast<std::size_t>(ch));
  a.data.resize(samples);
  if (i16) {
    for (std::size_t k = 0; k < samples; ++k) {
      std::int16_t v;
      std::memcpy(&v, pcm.data() + 2 * k, 2);
      // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
      a.data[k] = static_cast<float>(v) / 32768.0f;
    }
  } else {
    std::memcpy(a.data.data(), pcm.data(), samples * 4);
    for (float& v : a.data) {
      // NaN and infinite samples become silence so they cannot spread through the mix.
      if (!std::isfinite(v)) v = 0.0f;
    }
  }
  return a;
}

Audio to_engine_rate(Audio audio, long long sr, int target) {
  // Outside this range a rate is a mistake, and a tiny one would blow a
  // short upload up to gigabytes.
  if (sr < kMinRate || sr > kMaxRate) {
    throw AmpError("The audio's sample rate must be between " + std::to_string(kMinRate) + " and " +
                   std::to_string(kMaxRate) + " Hz.");
  }
  // A target rate of 0 or below means 48000.
  if (target <= 0) target = 48000;
  if (target < kMinRate || target > kMaxRate) {
    throw AmpError("The amp's sample rate (" + std::to_string(target) + " Hz) must be between " +
                   std::to_string(kMinRate) + " and " + std::to_string(kMaxRate) + " Hz — set a usual rate first.");
  }
  // When the rate already matches, or there is no audio, only the rate field changes and soxr is
  // not called.
  if (sr == target || audio.frames <= 0) {
    audio.rate = target;
    return audio;
  }
  // The gcd reduces the ratio. For 44100 to 48000 Hz, g = 300, up = 160 and down = 147, so 1000
  // frames need ceil(160000 / 147) = 1089 output frames.
  long long g = std::gcd(sr, static_cast<long long>(target));
  if (g == 0) g = 1;
  const long long up = target / g;
  const long long down = sr / g;
  // ceil(frames * up / down), in integers (frames < 2^31, up <= 2^31).
  const long long want = (static_cast<long long>(audio.frames) * up + down - 1) / down;
  const int ch = audio.ch;

  // Input and output are interleaved float32, at high quality, on one thread.
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  Audio out;
  out.ch = ch;
  out.rate = target;
  out.frames = static_cast<long>(want);
  out.data.resize(static_cast<std::size_t>(want) * static_cast<std::size_t>(ch));
  // One call with the whole input drains the resampler's filter (about
  // 20 ms that a streaming call would hold back). It ends at
  // frames * up / down rounded to the nearest frame; the frames up to the
  // ceiling that it does not produce are silence.
  std::size_t done = 0;
  const soxr_error_t err = soxr_oneshot(static_cast<double>(sr), static_cast<double>(target), static_cast<unsigned>(ch),
                                        audio.data.data(), static_cast<std::size_t>(audio.frames), nullptr,
                                        out.data.data(), static_cast<std::size_t>(want), &done, &io, &q, &rt);
  if (err != nullptr) throw AmpError(std::string("The audio could not be resampled: ") + err + ".");
  // done counts frames, so the zeroing starts at done * ch samples.
  std::fill(out.data.begin() + static_cast<std::ptrdiff_t>(done * static_cast<std::size_t>(ch)), out.data.end(), 0.0f);
  return out;
}

// ---------------------------------------------------------------- control side

Player::Player() : song_(std::make_unique<Song>()) {}

// Finds the gain entry for an id, or appends one at unity. gain_index_ stores its position in
// gains_. The cell is shared, so published songs keep reading the same atomic value that set_mix
// later stores into.
Player::Gain& Player::gain_for(const std::string& id) {
  auto it = gain_index_.find(id);
  if (it != gain_index_.end()) return gains_[it->second];
  gain_index_.emplace(id, gains_.size());
  gains_.push_back(Gain{id, 1.0, std::make_shared<std::atomic<float>>(1.0f)});
  return gains_.back();
}

// The caller holds mu_. Setting rate_ to 0 lets the next load set the rate, and bumping
// generation_ makes a set_rate that is running without the lock retry instead of adopting stems
// from before the clear.
void Player::clear_locked() {
  playing_.store(false, std::memory_order_release);
  pos_.store(0, std::memory_order_release);
  loop_.reset();
  order_.clear();
  stems_.clear();
  gains_.clear();
  gain_index_.clear();
  rate_ = 0;
  ++generation_;
}

// Works on its own copy: each stem's samples are copied out of the shared vector, resampled, and
// given a new vector, so songs already published still hold the old audio. Offsets are rescaled,
// rounding down. A resampling failure throws before the caller's stems change.
std::unordered_map<std::string, Player::Stem> Player::converted(std::unordered_map<std::string, Stem> stems, int from,
                                                                int to) {
  for (auto& [id, st] : stems) {
    Audio a;
    a.data = *st.audio;
    a.frames = static_cast<long>(st.frames);
    a.ch = st.ch;
    a = to_engine_rate(std::move(a), from, to);
    st.frames = a.frames;
    st.audio = std::make_shared<const std::vector<float>>(std::move(a.data));
    st.off = rescale(st.off, to, from);
  }
  return stems;
}

void Player::adopt_locked(std::unordered_map<std::string, Stem> stems, int sr) {
  // The old rate is read before rate_ changes, because position and loop are rescaled from it. For
  // example, position 48000 at 48000 Hz becomes 44100 at 44100 Hz.
  const int from = rate_;
  stems_ = std::move(stems);
  pos_.store(rescale(pos_.load(std::memory_order_acquire), sr, from), std::memory_order_release);
  if (loop_) {
    const long long a = rescale(loop_->first, sr, from), b = rescale(loop_->second, sr, from);
    // A loop that becomes empty when its ends round down is dropped.
    if (a < b) {
      loop_.emplace(a, b);
    } else {
      loop_.reset();
    }
  }
  rate_ = sr;
  ++generation_;
}

void Player::set_rate(int sr) {
  // The resampling (about a second per few minutes of stems) runs without
  // the lock, from a copy that shares the stems' audio; the result is
  // adopted only if the song did not change meanwhile, else the song as it
  // now is gets converted. A failure leaves the song as it was.
  for (;;) {
    std::unordered_map<std::string, Stem> stems;
    int from = 0;
    std::uint64_t seen = 0;
    {
      std::lock_guard lk(mu_);
      // Returns without work when there are no stems, when either rate is unknown, or when the
      // rate already matches.
      if (stems_.empty() || sr <= 0 || rate_ <= 0 || sr == rate_) return;
      // The copied map shares the stems' audio vectors, so this copy does not duplicate the
      // samples.
      stems = stems_;
      from = rate_;
      seen = generation_;
    }
    stems = converted(std::move(stems), from, sr);
    std::lock_guard lk(mu_);
    // The song changed while it was being converted, so the loop starts again from the song as it
    // now is.
    if (generation_ != seen) continue;
    adopt_locked(std::move(stems), sr);
    publish_locked();
    return;
  }
}

void Player::publish_locked() {
  // Builds the new snapshot in order_, which is also the mixing order. nf is the latest end over
  // offset plus frames. For example, a stem at offset 1000 with 5000 frames and one at 0 with 4000
  // frames give nf = 6000.
  auto song = std::make_unique<Song>();
  song->stems.reserve(order_.size());
  long long nf = 0;
  for (const std::string& id : order_) {
    // at throws if order_ names an id missing from stems_; load, load_stem and clear_locked change
    // the two together.
    Stem st = stems_.at(id);
    st.gain = gain_for(id).cell;
    nf = std::max(nf, st.off + st.frames);
    song->stems.push_back(std::move(st));
  }
  song->nf = nf;
  song->ch = ch_.load(std::memory_order_relaxed);
  // Only a loop with a start before its end is published.
  if (loop_ && loop_->first < loop_->second) {
    song->loop = true;
    song->loop_a = loop_->first;
    song->loop_b = loop_->second;
  }
  song_.publish(std::move(song));
  // nf_ is stored after the publish, so play, seek and loop checks use the published length.
  nf_.store(nf, std::memory_order_release);
}

void Player::load(Audio audio, std::string name) {
  std::lock_guard lk(mu_);
  // Loading a track replaces the whole song with the single "_mix" stem.
  clear_locked();
  name_ = std::move(name);
  rate_ = audio.rate;
  // Here the song takes the track's channel count unchanged, while load_stem caps it at 2.
  ch_.store(std::max(1, audio.ch), std::memory_order_release);
  Stem st;
  st.frames = audio.frames;
  st.ch = std::max(1, audio.ch);
  st.audio = std::make_shared<const std::vector<float>>(std::move(audio.data));
  stems_["_mix"] = std::move(st);
  ++generation_;
  order_.push_back("_mix");
  gain_for("_mix");
  publish_locked();
}

void Player::load_stem(const std::string& tid, Audio audio, long long off) {
  // The newest audio carries the engine's current rate: the song follows it.
  if (audio.rate > 0) set_rate(audio.rate);
  std::lock_guard lk(mu_);
  // The first stem, or the first after a clear, sets the song's rate.
  if (stems_.empty() || rate_ == 0) rate_ = audio.rate;
  if (audio.rate > 0 && rate_ > 0 && audio.rate != rate_) {
    // Another rate arrived between the conversion and here.
    adopt_locked(converted(stems_, rate_, audio.rate), audio.rate);
  }
  Stem st;
  st.frames = audio.frames;
  st.ch = std::max(1, audio.ch);
  st.off = std::max(0LL, off);
  st.audio = std::make_shared<const std::vector<float>>(std::move(audio.data));
  // Replacing an existing tid keeps its place in the mixing order; a new tid is added at the end.
  if (stems_.find(tid) == stems_.end()) order_.push_back(tid);
  stems_[tid] = std::move(st);
  ++generation_;
  gain_for(tid);
  // ch_ only grows through this path: a mono stem counts as 1 and anything wider counts as 2.
  ch_.store(std::max(ch_.load(std::memory_order_relaxed), std::min(2, std::max(1, audio.ch))),
            std::memory_order_release);
  publish_locked();
}

void Player::set_name(std::string name) {
  std::lock_guard lk(mu_);
  name_ = std::move(name);
}

void Player::clear_stems() {
  std::lock_guard lk(mu_);
  clear_locked();
  publish_locked();
}

void Player::set_mix(const Json& gains) {
  // A gains value that is not an object is ignored.
  if (!gains.is_object()) return;
  std::lock_guard lk(mu_);
  for (auto it = gains.begin(); it != gains.end(); ++it) {
    const std::optional<double> v = to_number(it.value());
    // Entries that are not numbers, or are not finite, are skipped without an error.
    if (!v || !std::isfinite(*v)) continue;
    Gain& g = gain_for(it.key());
    // Negative gains become 0. The stored value is reported uncapped, while the audio cell is
    // capped at kMaxGain. An unknown id gets a new gain entry.
    g.value = std::max(0.0, *v);
    g.cell->store(static_cast<float>(std::min(g.value, static_cast<double>(kMaxGain))), std::memory_order_relaxed);
  }
  song_.reclaim();
}

void Player::track(const Json& cmd, int engine_sr) {
  std::lock_guard lk(mu_);
  const int sr = rate_or(engine_sr);
  song_.reclaim();
  if (!cmd.is_object()) return;
  const long long nf = nf_.load(std::memory_order_relaxed);
  auto member = [&](const char* key) -> const Json* {
    auto it = cmd.find(key);
    return it == cmd.end() ? nullptr : &*it;
  };
  if (const Json* c = member("cmd"); c != nullptr && c->is_string()) {
    const std::string& what = c->get_ref<const std::string&>();
    if (what == "play") {
      // Play starts only when the published song has frames.
      playing_.store(nf > 0, std::memory_order_release);
    } else if (what == "pause") {
      playing_.store(false, std::memory_order_release);
    } else if (what == "stop") {
      playing_.store(false, std::memory_order_release);
      pos_.store(0, std::memory_order_release);
    } else if (what == "seek") {
      const Json* ms = member("ms");
      // A seek without "ms" goes to the start.
      const std::optional<double> v = ms == nullptr ? std::optional<double>(0.0) : to_number(*ms);
      if (!v || std::isnan(*v)) throw AmpError("The seek position must be a number of milliseconds.");
      // For example, 2500 ms at 48000 Hz is frame 120000, clamped into 0 to nf.
      pos_.store(std::clamp(ms_to_frames(*v, sr), 0LL, nf), std::memory_order_release);
    }
  }
  if (const Json* l = member("level")) {
    const std::optional<double> v = to_number(*l);
    if (!v || !std::isfinite(*v)) throw AmpError("The track level must be a number.");
    level_.store(std::max(0.0, *v), std::memory_order_relaxed);
  }
  if (const Json* lp = member("loop")) {
    // A falsy loop value clears the loop and publishes the song without it.
    if (!truthy(*lp)) {
      loop_.reset();
      publish_locked();
      return;
    }
    if (!lp->is_object()) throw AmpError("The loop must be an object with “a” and “b” in milliseconds.");
    auto point = [&](const char* key) {
      auto it = lp->find(key);
      // A missing point counts as 0 ms, so a loop without "b" fails the check below.
      const std::optional<double> v = it == lp->end() ? std::optional<double>(0.0) : to_number(*it);
      if (!v || std::isnan(*v)) throw AmpError("The loop points must be numbers of milliseconds.");
      return ms_to_frames(*v, sr);
    };
    const long long a = std::max(0LL, point("a"));
    // B is clipped to the song's end, so a B past the end loops to the last frame.
    const long long b = std::min(nf, point("b"));
    if (!(a < b)) {
      throw AmpError("The loop must end after it starts, within the song — set B after A, before the song's end.");
    }
    loop_.emplace(a, b);
    publish_locked();
  }
}

Json Player::track_state(int engine_sr) const {
  std::lock_guard lk(mu_);
  const int sr = rate_or(engine_sr);
  // Frames convert to milliseconds at 1000 / sr per frame, rounding halves to even. For example,
  // position 72000 at 48000 Hz reports 1500 ms.
  const double per_ms = 1000.0 / sr;
  const long long nf = nf_.load(std::memory_order_acquire);
  Json mix = Json::object();
  for (const Gain& g : gains_) mix[g.id] = round_digits(g.value, 3);
  Json loop = nullptr;
  if (loop_) {
    loop = Json::object();
    loop["a"] = round_even(static_cast<double>(loop_->first) * per_ms);
    loop["b"] = round_even(static_cast<double>(loop_->second) * per_ms);
  }
  Json r = Json::object();
  r["loaded"] = nf > 0;
  r["name"] = name_;
  r["playing"] = playing_.load(std::memory_order_acquire);
  r["pos_ms"] = round_even(static_cast<double>(pos_.load(std::memory_order_acquire)) * per_ms);
  r["dur_ms"] = round_even(static_cast<double>(nf) * per_ms);
  r["level"] = round_digits(level_.load(std::memory_order_relaxed), 3);
  r["stems"] = order_.size();
  r["mix"] = std::move(mix);
  r["loop"] = std::move(loop);
  return r;
}

// ---------------------------------------------------------------- audio side

bool Player::read(float* out, long n, int oc, float scale) noexcept {
  // The snapshot held here stays the same for the whole call, even if a control method publishes
  // meanwhile.
  RtReadGuard<Song> song(song_);
  // false means there is nothing to play; zero frames or zero output channels still count as
  // played.
  if (song->stems.empty() || song->nf <= 0) return false;
  if (n <= 0 || oc <= 0) return true;
  const int ch = song->ch;
  // Only the first min(output, song) channels are written, and samples are added to what out
  // already holds.
  const int used = std::min(oc, ch);
  long long start = pos_.load(std::memory_order_acquire);
  long long p = start;
  bool ended = false;
  long i = 0;
  // Each turn either adds at least one frame or jumps back to the loop's
  // start, which lies before its end: the loop always ends.
  while (i < n) {
    const long long end = song->loop ? song->loop_b : song->nf;
    if (p >= end) {
      if (!song->loop) {
        ended = true;
        break;
      }
      p = song->loop_a;
      continue;
    }
    // For example, n = 512, i = 0, p = 1000 and end = 1300 gives take = 300, then the loop wraps
    // or ends.
    const long take = static_cast<long>(std::min<long long>(n - i, end - p));
    for (const Stem& st : song->stems) {
      const float g = std::min(st.gain->load(std::memory_order_relaxed), kMaxGain) * scale;
      // A zero or NaN gain skips the stem.
      if (!(g > 0.0f)) continue;
      // The stem's span, from off for frames frames, is overlapped with the window of take frames
      // from p. For example, p = 1000, take = 256 and a stem at 1100 with 50 frames give 1100 to
      // 1150, written 100 frames into the window.
      const long long s0 = std::max(p, st.off);
      const long long s1 = std::min(p + take, st.off + st.frames);
      if (s1 <= s0) continue;
      const float* src = st.audio->data() + (s0 - st.off) * st.ch;
      float* dst = out + (i + (s0 - p)) * oc;
      const long len = static_cast<long>(s1 - s0);
      if (st.ch == 1) {
        // A one-channel stem sounds in every channel of the song.
        for (long j = 0; j < len; ++j) {
          const float v = src[j] * g;
          for (int c = 0; c < used; ++c) dst[j * oc + c] += v;
        }
      } else {
        // A wider stem writes only the channels both the stem and the output have; its other
        // channels are dropped.
        const int nc = std::min(used, st.ch);
        for (long j = 0; j < len; ++j) {
          for (int c = 0; c < nc; ++c) dst[j * oc + c] += src[j * st.ch + c] * g;
        }
      }
    }
    p += take;
    i += take;
  }
  // A seek or stop that landed during this read wins over the advance.
  if (pos_.compare_exchange_strong(start, p, std::memory_order_acq_rel) && ended) {
    playing_.store(false, std::memory_order_release);
  }
  return true;
}

bool Player::mix_into(float* out, long n, int oc) noexcept {
  // Nothing is mixed while paused; the level is capped at kMaxGain and scales every stem's gain.
  if (!playing_.load(std::memory_order_acquire)) return false;
  const float level = static_cast<float>(std::min(level_.load(std::memory_order_relaxed), static_cast<double>(kMaxGain)));
  return read(out, n, oc, level);
}

}  // namespace gv::amp
