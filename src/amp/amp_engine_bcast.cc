// The broadcast output: the engine's final mix mirrored to a second output
// device on its own clock, through a FIFO of chunks capped at 24.

#include "amp/amp_engine_bcast.h"

#include <algorithm>

#include "amp/amp_engine_core.h"
#include "amp/amp_engine_stream.h"
#include "amp/amp_spike_devices.h"

namespace gv::amp {
namespace {

int bcast_cb(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags,
             void* user) {
  // Status flags of this stream are no dropouts of the amp: ignored.
  auto& b = *static_cast<Broadcast*>(user);
  const CallbackPass pass(b.gate);
  if (pass) {
    b.fill(static_cast<float*>(output), static_cast<long>(frames));
  } else {
    std::fill_n(static_cast<float*>(output), static_cast<long>(frames) * b.channels(), 0.0f);
  }
  return paContinue;
}

}  // namespace

void Broadcast::fill(float* out, long frames) noexcept {
  const int ch = fifo.channels();
  const int m = std::min(ch, oc_);
  std::fill_n(out, frames * oc_, 0.0f);
  long pos = 0;
  auto take = [&](const float* src, long n) {
    for (long i = 0; i < n; ++i) {
      for (int c = 0; c < m; ++c) out[(pos + i) * oc_ + c] = src[i * ch + c];
    }
    pos += n;
  };
  // The unplayed rest of the last chunk first.
  if (left_frames_ > 0) {
    const long n = std::min(left_frames_, frames);
    take(&left_[static_cast<std::size_t>(left_off_ * ch)], n);
    left_off_ += n;
    left_frames_ -= n;
  }
  while (pos < frames) {
    const int n = fifo.pop(chunk_.data());
    if (n < 0) break;  // the device runs ahead: the rest stays silent
    const long use = std::min<long>(n, frames - pos);
    take(chunk_.data(), use);
    if (use < n) {
      std::copy(chunk_.begin() + use * ch, chunk_.begin() + static_cast<long>(n) * ch, left_.begin());
      left_off_ = 0;
      left_frames_ = n - use;
    }
  }
}

Json Engine::set_broadcast(const Json& device) {
  std::lock_guard lock(lock_);
  stop_broadcast_locked();
  if (device.is_null() || (device.is_string() && device.get<std::string>().empty())) {
    {
      std::lock_guard r(report_mu_);
      bcast_dev_.reset();
    }
    return state();
  }
  try {
    const std::optional<int> dev = resolve_device(device, false);
    if (!dev) throw AmpError("output not found");
    if (on_lost_jack(*dev)) throw AmpError(std::string(kServerGone));
    const PaDeviceInfo* d = Pa_GetDeviceInfo(*dev);
    if (!d) throw_pa(paInvalidDevice);
    const int ch = std::min(2, d->maxOutputChannels == 0 ? 2 : d->maxOutputChannels);
    auto b = std::make_unique<Broadcast>(std::max(ampmax_.load(), 8192), out_ch_, ch);
    Broadcast* raw = b.get();
    bcast_.publish(std::move(b));  // the composition feeds it from here on
    bcast_open_.store(true);
    const PaStreamParameters op{*dev, ch, paFloat32, d->defaultHighOutputLatency, nullptr};
    PaError err = Pa_OpenStream(&raw->stream, nullptr, &op, rate(), paFramesPerBufferUnspecified, paNoFlag,
                                &bcast_cb, raw);
    if (err == paNoError) err = Pa_StartStream(raw->stream);
    if (err != paNoError) throw_pa(err);
    std::lock_guard r(report_mu_);
    bcast_dev_ = device;
  } catch (const std::exception& e) {
    stop_broadcast_locked();
    {
      std::lock_guard r(report_mu_);
      bcast_dev_.reset();
    }
    throw AmpError(std::string("Couldn't open stream-out device: ") + e.what());
  }
  engine_log("amp broadcast on " + (device.is_string() ? device.get<std::string>() : dump_json(device)));
  return state();
}

void Engine::stop_broadcast_locked() {
  if (const Broadcast* b = bcast_.latest()) {
    if (b->stream) {
      (void)Pa_StopStream(b->stream);
      (void)Pa_CloseStream(b->stream);
    }
  }
  // The composition may still hold the old FIFO for the block it is in: it
  // is freed once it lets go.
  if (bcast_.latest()) bcast_.publish(nullptr);
  bcast_open_.store(false);
}

}  // namespace gv::amp
