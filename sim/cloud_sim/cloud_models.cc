/*
 * Builds and serves the amp model pack. Captures are small JSON documents describing linear
 * filters, and cabinet impulse responses are synthesized as mono float WAV files. demo_model_pack
 * or model_pack_of gathers the members, and zip_model_pack turns them into ZIP bytes through a
 * temporary file. serve_models then publishes those bytes together with a manifest whose digest
 * and size are computed from the same bytes.
 */
#include "cloud_sim/cloud_models.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <utility>

#include "common/json.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "platform/zip_archive.h"

namespace gv::sim {

namespace {

// A linear capture: y[t] = sum_k taps[k] x[t-k], recorded at 48 kHz.
std::string linear_capture(const std::vector<double>& taps) {
  // The receptive field is the tap count: taps {0.85, 0.2, -0.05} give receptive_field 3.
  Json doc = {{"version", "0.5.4"},
              {"architecture", "Linear"},
              {"config", {{"receptive_field", taps.size()}, {"bias", false}}},
              {"weights", taps},
              {"sample_rate", 48000}};
  return json_text(doc);
}

// Little-endian, as WAV requires: 0x12345678 is appended as 78 56 34 12.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

// A mono 32-bit float WAV file at 48 kHz.
std::string float_wav(const std::vector<float>& samples) {
  // Four bytes per sample: the 1024-sample responses below make 4096 data bytes.
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 4);
  std::string out = "RIFF";
  // The RIFF size counts everything after this field: 4 ("WAVE") + 24 (fmt chunk with its header)
  // + 8 (data header) = 36, plus the samples.
  put_u32(out, 36 + data_bytes);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 3);  // IEEE float
  // One channel; the next fields are the sample rate, the byte rate (rate × 4-byte frames), the
  // block alignment of 4 and 32 bits per sample.
  put_u16(out, 1);
  put_u32(out, 48000);
  put_u32(out, 48000 * 4);
  put_u16(out, 4);
  put_u16(out, 32);
  out += "data";
  put_u32(out, data_bytes);
  for (float s : samples) {
    std::uint32_t bits = 0;
    // Copies the float's bit pattern, so the samples are written little-endian whatever the host
    // order.
    std::memcpy(&bits, &s, 4);
    put_u32(out, bits);
  }
  return out;
}

// A speaker-like response: a decaying, low-passed noise burst.
std::vector<float> cabinet_response(std::uint32_t seed, double decay_ms, double smooth) {
  // 1024 samples at 48 kHz last about 21.3 ms.
  std::vector<float> ir(1024);
  std::uint32_t state = seed;
  double lp = 0.0;
  for (size_t i = 0; i < ir.size(); ++i) {
    // A linear congruential step; unsigned wraparound gives the modulo 2^32, and the same seed
    // always yields the same response.
    state = state * 1664525u + 1013904223u;
    // The top 24 bits range over [0, 2^24); dividing by 2^23 and subtracting 1 maps them onto [-1,
    // 1).
    const double white = static_cast<double>(state >> 8) / 8388608.0 - 1.0;
    // A one-pole low-pass: a smaller `smooth` follows the noise more slowly, so 0.2 gives a darker
    // response than 0.35.
    lp += (white - lp) * smooth;
    // 48 samples per millisecond at 48 kHz, so sample 120 lies at 2.5 ms; there, a decay_ms of 2.5
    // leaves about 37% of the amplitude.
    const double t_ms = static_cast<double>(i) / 48.0;
    ir[i] = static_cast<float>(lp * std::exp(-t_ms / decay_ms));
  }
  // Adds a direct spike at time zero on top of the noise tail.
  ir[0] += 0.6f;
  return ir;
}

}  // namespace

// An empty tag adds nothing to the names, while tag "x" gives e.g. "Glasswater Clean x.nam". The
// leading "amps/" member has a trailing slash, so zip_model_pack stores it as a directory entry.
std::vector<PackMember> demo_model_pack(const std::string& tag) {
  const std::string t = tag.empty() ? "" : " " + tag;
  std::vector<PackMember> pack = {
      {"amps/", ""},
      {"amps/Clean/Glasswater Clean" + t + ".nam", linear_capture({0.85, 0.2, -0.05})},
      {"amps/Crunch/Ember Crunch" + t + ".nam", linear_capture({1.4, -0.35, 0.1, -0.05})},
      {"amps/Lead/Basalt Lead" + t + ".nam", linear_capture({1.9, -0.6, 0.2})},
  };
  for (PackMember& cab : demo_cabinets()) pack.push_back(std::move(cab));
  return pack;
}

std::vector<PackMember> demo_cabinets() {
  return {
      {"cabs/1x12 Open Back.wav", float_wav(cabinet_response(7, 2.5, 0.35))},
      {"cabs/4x12 Closed Back.wav", float_wav(cabinet_response(11, 4.0, 0.2))},
  };
}

// Walks the folder recursively and keeps regular ".nam" files. It sorts them so the pack order
// does not depend on the directory listing, and names each by its forward-slash path relative to
// amps_dir. Unlike the demo pack, it has no "amps/" directory entry.
std::vector<PackMember> model_pack_of(const std::filesystem::path& amps_dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(amps_dir)) {
    if (e.is_regular_file() && e.path().extension() == ".nam") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<PackMember> pack;
  for (const auto& f : files) {
    pack.push_back({"amps/" + std::filesystem::relative(f, amps_dir).generic_string(), read_file(f)});
  }
  for (PackMember& cab : demo_cabinets()) pack.push_back(std::move(cab));
  return pack;
}

// ZipWriter writes to a path, so the archive goes through a file in a temporary folder and is read
// back. The inner block ends the writer before the read, and the TempDir is removed on return. The
// symlink flag is tested first, so a link named with a trailing slash stays a link, and an empty
// name is added as plain bytes.
std::string zip_model_pack(const std::vector<PackMember>& members) {
  TempDir dir("gigvane-sim-pack");
  const auto zip = dir / "pack.zip";
  {
    ZipWriter w(zip);
    for (const PackMember& m : members) {
      if (m.symlink) {
        w.add_symlink(m.name, m.bytes);
      } else if (!m.name.empty() && m.name.back() == '/') {
        w.add_directory(m.name);
      } else {
        w.add_bytes(m.name, m.bytes);
      }
    }
    w.close();
  }
  return read_file(zip);
}

std::string models_manifest_json(const ModelsManifest& m) {
  return json_text(Json{{"url", m.url},
                        {"sha256", m.sha256},
                        {"bytes", m.bytes},
                        {"version", m.version},
                        {"amps", m.amps},
                        {"cabs", m.cabs}});
}

// Serves the pack before the manifest, so any client that sees the manifest can already fetch the
// pack. Calling again on the same paths replaces both routes.
ModelsManifest serve_models(CloudSim& sim, const std::string& pack, const std::string& version, int amps, int cabs,
                            const std::string& pack_path) {
  ModelsManifest m{.url = sim.base_url() + pack_path,
                   .sha256 = sha256_hex(pack),
                   .bytes = static_cast<long long>(pack.size()),
                   .version = version,
                   .amps = amps,
                   .cabs = cabs};
  sim.serve_bytes(pack_path, pack, "application/zip");
  sim.serve_bytes(kModelsManifestPath, models_manifest_json(m), "application/json");
  return m;
}

}  // namespace gv::sim
