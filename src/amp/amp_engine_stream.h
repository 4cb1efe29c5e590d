#pragma once
// The engine's PortAudio streams and their callbacks. Internal to the
// engine: Streams owns the open streams and every buffer their callbacks
// use, and is freed only after the streams are stopped and closed.

#include <portaudio.h>

#include <memory>
#include <string>
#include <vector>

#include "amp/amp_engine_tuner.h"
#include "common/json.h"
#include "amp/amp_engine_rt.h"
#include "common/rt_fifo.h"

namespace gv::amp {

class Engine;

struct Streams {
  Streams(Engine* e, bool dup, int blk, int out_channels, int max_frames)
      : eng(e), duplex(dup), block(blk), oc(out_channels), ampmax(max_frames),
        guitar(static_cast<std::size_t>(max_frames)) {}
  Engine* eng;
  bool duplex;
  int block;
  int oc;
  int ampmax;
  int sr = 48000;
  PaStream* ins = nullptr;   // input stream (dual) or the duplex stream
  PaStream* outs = nullptr;  // output stream (dual)
  std::unique_ptr<BlockFifo> ring;  // dual only
  std::shared_ptr<TunerWindow> tw;
  std::vector<float> guitar;  // callback scratch: one mono block
  CallbackGate gate;
};

// The callbacks (PortAudio's signature; user data is the Streams):
// the dual layout's input and output, and the duplex stream's.
int engine_in_cb(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                 PaStreamCallbackFlags status, void* user);
int engine_out_cb(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                  PaStreamCallbackFlags status, void* user);
int engine_duplex_cb(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                     PaStreamCallbackFlags status, void* user);

// PortAudio's failure as an error whose text carries the code.
[[noreturn]] void throw_pa(PaError err);

void open_dual_streams(Streams& s, int in, int out, int sr, int block);
void start_dual_streams(Streams& s);
// suggested_s < 0: each device's default low latency.
void open_duplex_stream(Streams& s, int in, int out, int sr, double suggested_s);
void start_duplex_stream(Streams& s);
// Stops, then closes, the input or duplex stream and then the output stream,
// ignoring failures. No callback of them runs once this returns.
void close_streams(Streams& s) noexcept;
// Whether every open stream still runs: false once one ended without being
// stopped (its device vanished, its audio server quit).
bool streams_active(const Streams& s) noexcept;
// Closes streams that ended on their own, without stopping them first (a
// stop can wait for a host that no longer answers). May take long.
void close_dead_streams(const std::vector<PaStream*>& dead) noexcept;
// Input latency + output latency as PortAudio reports them, in seconds.
double stream_latency_s(const Streams& s);

// A whole number from a configuration value: numbers truncate, text must
// read as a whole number, and the result must fit an int. Throws AmpError
// naming `what`.
int to_int(const Json& v, const char* what);
// A number from a value: numbers, booleans and numeric text. Throws AmpError.
double to_number(const Json& v, const char* what);

}  // namespace gv::amp
