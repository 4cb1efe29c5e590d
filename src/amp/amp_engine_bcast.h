#pragma once
// The broadcast output's shared pieces: the FIFO of composed chunks that
// the main output feeds and the broadcast stream drains. Internal to the
// engine.

#include <portaudio.h>

#include <vector>

#include "amp/amp_engine_rt.h"
#include "common/rt_fifo.h"

namespace gv::amp {

class Broadcast {
 public:
  static constexpr int kKeep = 24;  // chunks; bounds the broadcast's extra delay
  // chunk_ch: the main output's channel count; oc: the broadcast stream's.
  Broadcast(int max_frames, int chunk_ch, int oc)
      : fifo(kKeep, max_frames, chunk_ch), oc_(oc), chunk_(static_cast<std::size_t>(max_frames) * chunk_ch),
        left_(chunk_.size()) {}

  // The broadcast stream's callback body: fills out (frames x oc) from the
  // FIFO, carrying a chunk's unplayed frames to the next call.
  void fill(float* out, long frames) noexcept;
  // The broadcast stream's channel count.
  [[nodiscard]] int channels() const noexcept { return oc_; }

  ChunkFifo fifo;
  PaStream* stream = nullptr;  // control side only
  CallbackGate gate;           // shut before a stream that ended on its own is given up

 private:
  int oc_;
  std::vector<float> chunk_;  // callback scratch
  std::vector<float> left_;   // frames of the last chunk not played yet
  long left_frames_ = 0;
  long left_off_ = 0;
};

}  // namespace gv::amp
