#pragma once
// The latency probe's core: can guitar go from the interface's input to its
// output with low latency? Device and model listings, and a passthrough over
// an input and an output stream bridged by a small FIFO, optionally through
// the amp and cabinet stages and the limiter, with the latencies PortAudio
// reports and a verdict. The program gigvane-latency-probe is a thin main
// over this.
//
// Threads: everything here runs on the calling thread except the two stream
// callbacks of a Passthrough, which share its FIFO (one producer, one
// consumer, neither waits) and its input peak.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace gv::amp::probe {

struct Options {
  bool list = false;
  bool probe = false;
  std::optional<std::string> in;
  std::optional<std::string> out;
  std::optional<std::string> api;
  bool shared = false;
  int block = 64;
  int sr = 48000;
  double gain = 1.0;
  std::optional<std::string> amp;
  std::optional<std::string> cab;
  double cab_mix = 1.0;
  double drive = 1.0;
  double out_db = 0.0;
  std::optional<std::string> list_amps;  // the filter; empty when given bare
  std::optional<std::string> list_cabs;
};

// Parses the command line. Returns the exit status when the program should
// end now (help printed: 0; unknown option or bad value: usage on `err`,
// non-zero), nothing otherwise.
std::optional<int> parse_options(int argc, const char* const* argv, Options& opts, std::FILE* out = stdout,
                                 std::FILE* err = stderr);

// What PortAudio says about the machine's host APIs and devices.
struct HostApiRow {
  std::string name;
  int default_in = -1;
  int default_out = -1;
};
struct DeviceRow {
  std::string name;
  int host_api = -1;
  int max_in = 0;
  int max_out = 0;
  double default_sr = 0;
  double lo_in = 0;   // default low input latency, seconds
  double lo_out = 0;  // default low output latency, seconds
};
struct DeviceTable {
  std::vector<HostApiRow> apis;
  std::vector<DeviceRow> devices;
};
// The table of the initialised PortAudio.
DeviceTable read_device_table();

// The host API and device listing with the hint for picking ids.
void list_devices(const DeviceTable& table, std::FILE* out);

// The catalogue of `subdir` under `root` whose file names contain `filt`
// (case aside; everything when empty), with its count line.
void print_catalog(const std::filesystem::path& root, const std::string& subdir, const std::set<std::string>& exts,
                   const std::string& filt, std::FILE* out);

// The rate for the streams, chosen as the engine chooses it (pick_rate in
// amp_spike_devices.h: the input's default rate, 48000 when unknown, then
// 48000, 44100, 96000 and 88200), a fallback announced on `out`; `want`
// when none passes.
int negotiate_rate(int want, std::optional<double> input_default_sr, const std::function<bool(int)>& passes,
                   std::FILE* out);

// The figures of a running passthrough.
struct Report {
  std::string in;   // device index, or "default"
  std::string out;
  int sr = 48000;
  int block = 64;
  bool exclusive = false;
  double in_latency_s = 0;
  double out_latency_s = 0;

  [[nodiscard]] double ring_ms() const;
  [[nodiscard]] double round_trip_ms() const;
};
// "PLAYABLE" below 15 ms, "usable-ish" below 25 ms, "HIGH" otherwise.
const char* verdict(double round_trip_ms);
void print_report(const Report& r, std::FILE* out);
// The probe mode's input peak line.
void print_peak(double peak, std::FILE* out);

// The passthrough: resolves the devices, negotiates the rate, builds the
// stages, opens and starts both streams (input first, then two silent blocks
// into the FIFO, then output). Throws with PortAudio's message when a stream
// cannot be opened or started. Closing stops and closes the input stream,
// then the output stream.
class Passthrough {
 public:
  Passthrough(const Options& opts, std::FILE* out);
  ~Passthrough();
  Passthrough(const Passthrough&) = delete;
  Passthrough& operator=(const Passthrough&) = delete;

  [[nodiscard]] const Report& report() const;
  // The largest absolute input sample seen so far.
  [[nodiscard]] double input_peak() const;
  [[nodiscard]] bool has_amp() const;
  [[nodiscard]] bool has_cab() const;
  void close() noexcept;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// main's body after parsing: the listing asked for, or the passthrough (with
// the probe's measurement, or playing until `interrupted`), and the closing
// lines. Returns the exit status (0 in every case once parsed).
int run(const Options& opts, const std::atomic<bool>& interrupted, std::FILE* out);

}  // namespace gv::amp::probe
