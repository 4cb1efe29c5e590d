#pragma once
// The backing-track player: a song built from stems (each with a start offset
// and a live gain) or from one pre-mixed buffer (the stem "_mix"), read block
// by block on the audio thread with an optional A-B loop; and the conversion
// of uploaded PCM to 32-bit float at the engine's rate.
//
// Threads: the control methods (load, load_stem, set_name, clear_stems,
// set_mix, track, track_state) run on request threads; they serialise on a
// mutex of the player's own, which the audio thread never takes. read() and
// mix_into() run on one audio thread at a time and never lock, allocate,
// wait or spin. The song (every stem's audio, offset and length, the song
// length, the channel count and the loop) is built aside and published whole
// (RtPublished): a block is always read from one consistent song, and a
// replaced stem buffer is freed on a control thread once no read can still
// use it. The playhead, the playing flag, the level and each stem's gain are
// atomic values. A read advances the playhead only if no control operation
// moved it meanwhile, so a seek or stop issued during a read is never undone.
//
// Rate: the song is kept at one rate, the engine's. Audio arrives converted
// to the engine's rate of the moment; when the engine later runs at another
// rate (a device that refuses 48 kHz), set_rate converts the whole song
// again, offsets, playhead and loop included, so the track never plays at the
// wrong speed and pitch. A stem arriving at another rate than the song's
// (the configuration changed while stopped) brings the song to its rate.
//
// Units: positions and lengths in frames of the song's rate; gains and the
// level linear. Records speak milliseconds at the song's rate (the rate the
// caller passes while no audio is loaded).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/rt_publish.h"

namespace gv::amp {

// Frames x channels, interleaved 32-bit float.
struct Audio {
  std::vector<float> data;
  long frames = 0;
  int ch = 1;
  int rate = 0;  // Hz; 0 while unknown (straight from pcm_to_float)
};

// The upload's bytes as float samples: fmt "i16" reads 16-bit signed
// little-endian integers divided by 32768; any other fmt reads 32-bit floats.
// ch is max(1, ch). Samples that are not finite become 0, so a corrupt upload
// cannot poison the mix. Throws AmpError (the user's message) when the bytes
// are not a whole number of samples or the samples do not fill whole frames.
Audio pcm_to_float(std::string_view pcm, long long ch, std::string_view fmt);

// The audio resampled from sr to target (48000 when target is 0 or less):
// ceil(frames * up / down) frames with up/down the reduced ratio
// target/sr, starting aligned with the input, by the high-quality linear
// phase resampler, with rate set to target. The samples are returned
// unchanged when the rates agree or there are no frames. Throws AmpError
// when sr or target is outside 1000 .. 1000000 Hz.
Audio to_engine_rate(Audio audio, long long sr, int target);

// trunc(ms * sr / 1000): a position in milliseconds as frames at rate sr,
// whole milliseconds landing exactly (9 ms at 48 kHz is frame 432). Not a
// number gives 0; beyond +-9e15 frames saturates.
long long ms_to_frames(double ms, int sr);

class Player {
 public:
  // Audio-side ceiling on a gain or the level (+120 dB): the records keep the
  // value as set, the audio never multiplies by more, so a huge number cannot
  // overflow the mix to infinity.
  static constexpr float kMaxGain = 1.0e6f;

  Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // ---- control threads ----

  // Clears the song and loads one pre-mixed buffer as the stem "_mix" at
  // offset 0; ch becomes the buffer's channel count. Stops and clears the
  // loop, like clear_stems.
  void load(Audio audio, std::string name = "");
  // Adds or replaces one stem. A new id joins the mixing order at its end and
  // gets gain 1.0 unless set_mix gave it one before; offset max(0, off).
  // ch becomes max(ch, min(2, audio.ch)). The transport and the loop stay.
  void load_stem(const std::string& tid, Audio audio, long long off);
  void set_name(std::string name);
  // Brings the song to the engine's rate sr (see Rate above); nothing to do
  // when it is there already or nothing is loaded. Takes about a second per
  // few minutes of stems; call it on the control side when a start has
  // settled its rate. The resampling runs outside the player's mutex: the
  // reports and the audio go on with the song as it was until the converted
  // one is published whole.
  void set_rate(int sr);
  // Stops, rewinds, clears the loop and every stem and gain; name and ch stay.
  void clear_stems();
  // gains: object id -> gain; each value converted to a number is floored at
  // 0, values that do not convert to a finite number are skipped. Ids
  // without a stem are kept.
  void set_mix(const Json& gains);
  // The panel's transport command {"cmd", "ms", "level", "loop"} at rate sr.
  // Throws AmpError for an "ms", "level" or loop point that is not a number
  // (a level must also be finite),
  // and for a loop that does not end after it starts within the song (the
  // previous loop stays); what earlier steps of the call changed stays.
  void track(const Json& cmd, int sr);

  // ---- any thread ----

  // The track state record at rate sr (48000 when 0 or less).
  [[nodiscard]] Json track_state(int sr) const;
  [[nodiscard]] bool playing() const noexcept { return playing_.load(std::memory_order_acquire); }
  [[nodiscard]] long long nframes() const noexcept { return nf_.load(std::memory_order_acquire); }
  [[nodiscard]] int ch() const noexcept { return ch_.load(std::memory_order_acquire); }
  [[nodiscard]] double level() const noexcept { return level_.load(std::memory_order_relaxed); }
  [[nodiscard]] long long pos() const noexcept { return pos_.load(std::memory_order_acquire); }

  // ---- audio thread (one at a time) ----

  // Reads the next n frames of the song at the playhead, following the loop,
  // and ADDS them, times scale, into the first min(oc, ch) channels of out
  // (n frames x oc channels, interleaved; n >= 0, oc >= 1). Advances the
  // playhead; at the song's end without a loop, stops there and leaves the
  // rest silent. Returns false, touching nothing, when there is no song.
  bool read(float* out, long n, int oc, float scale = 1.0f) noexcept;
  // The engine's mix step: when playing, read(out, n, oc, level).
  bool mix_into(float* out, long n, int oc) noexcept;

 private:
  struct Stem {
    std::shared_ptr<const std::vector<float>> audio;
    long long frames = 0;
    int ch = 1;
    long long off = 0;
    std::shared_ptr<std::atomic<float>> gain;
  };
  // What read() sees, published whole.
  struct Song {
    std::vector<Stem> stems;  // mixing order
    long long nf = 0;
    int ch = 2;
    bool loop = false;  // set only with loop_a < loop_b
    long long loop_a = 0, loop_b = 0;
  };
  struct Gain {
    std::string id;
    double value = 1.0;
    std::shared_ptr<std::atomic<float>> cell;
  };

  // Control side, under mu_.
  Gain& gain_for(const std::string& id);
  void clear_locked();
  void publish_locked();
  // The stems resampled from one rate to another; offsets follow. No lock.
  static std::unordered_map<std::string, Stem> converted(std::unordered_map<std::string, Stem> stems, int from,
                                                         int to);
  // Takes converted stems at rate sr; the playhead and the loop follow.
  void adopt_locked(std::unordered_map<std::string, Stem> stems, int sr);
  [[nodiscard]] int rate_or(int sr) const { return rate_ > 0 ? rate_ : (sr > 0 ? sr : 48000); }

  mutable std::mutex mu_;
  std::vector<std::string> order_;
  std::unordered_map<std::string, Stem> stems_;
  std::vector<Gain> gains_;  // insertion order
  std::unordered_map<std::string, std::size_t> gain_index_;
  std::optional<std::pair<long long, long long>> loop_;
  std::string name_;
  int rate_ = 0;  // the song's rate; 0 while no audio is loaded
  std::uint64_t generation_ = 0;  // counts changes of the stems or their rate

  RtPublished<Song> song_;
  std::atomic<long long> nf_{0};
  std::atomic<int> ch_{2};
  std::atomic<long long> pos_{0};
  std::atomic<bool> playing_{false};
  std::atomic<double> level_{0.35};
};

}  // namespace gv::amp
