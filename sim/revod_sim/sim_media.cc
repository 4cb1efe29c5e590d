/*
 * Reads WAV files, derives waveform peak levels from them, and builds the sample library's small
 * files. wav_layout walks the RIFF chunks to find the format and the data chunk. wav_info and
 * waveform_of work on bytes in memory, while waveform_of_file reads the file's head, then streams
 * the data chunk in 1 MiB pieces. WavePeaks decodes the samples fed to it in pieces and keeps the
 * largest magnitude of each bucket. make_sine_wav, make_png and make_midi write their formats byte
 * by byte, with zlib used only for the PNG checksums.
 */
#include "revod_sim/sim_media.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "revod_sim/sim_bytes.h"

namespace fs = std::filesystem;

namespace gv::sim {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Little-endian reads at offset `at`; they check no bounds, so each caller first makes sure the
// bytes exist.
unsigned le16(std::string_view b, size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(le16(b, at)) | (static_cast<uint32_t>(le16(b, at + 2)) << 16);
}

// zlib's crc32 or adler32 of the bytes, from its initial value.
uint32_t checksum(uLong (*fn)(uLong, const Bytef*, uInt), std::string_view data) {
  // Calling the zlib function with no data gives its initial value (1 for adler32, 0 for crc32),
  // from which the checksum of data is computed.
  return static_cast<uint32_t>(
      fn(fn(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

}  // namespace

std::string make_midi() {
  std::string trk;
  // Each note is a note-on at delta 0 with velocity 0x60, then a note-off after the delta 83 60, a
  // variable-length number: 3*128 + 96 = 480 ticks, one quarter note at the header's 480 ticks per
  // quarter.
  const int notes[] = {60, 64, 67, 72};
  for (int n : notes) {
    trk += std::string("\x00\x90", 2) + static_cast<char>(n) + '\x60';
    trk += std::string("\x83\x60\x80", 3) + static_cast<char>(n) + '\x40';
  }
  // The end-of-track meta event, required at the end of every track.
  trk += std::string("\x00\xFF\x2F\x00", 4);
  std::string out = "MThd";
  put32be(out, 6);
  out += std::string("\x00\x00\x00\x01\x01\xE0", 6);  // format 0, 1 track, 480 ticks
  out += "MTrk";
  put32be(out, static_cast<uint32_t>(trk.size()));
  return out + trk;
}

// The image data in stored deflate blocks.
std::string make_png(int w, int h) {
  // Each row starts with filter byte 0 (no filter), then RGB per pixel: red rises with x, green
  // with y, blue fixed at 128; for w = 3, red runs 0, 127, 255, and max(1, w-1) keeps a 1-pixel
  // width from dividing by zero.
  std::string raw;
  for (int y = 0; y < h; ++y) {
    raw += '\0';
    for (int x = 0; x < w; ++x) {
      raw += static_cast<char>(x * 255 / std::max(1, w - 1));
      raw += static_cast<char>(y * 255 / std::max(1, h - 1));
      raw += static_cast<char>(128);
    }
  }
  // zlib header bytes for deflate without compression, followed by stored blocks.
  std::string z = "\x78\x01";
  // Blocks hold at most 65535 bytes; the `pos == 0` term makes an empty image still emit one final
  // empty block.
  for (size_t pos = 0; pos < raw.size() || pos == 0;) {
    const size_t n = std::min<size_t>(65535, raw.size() - pos);
    const bool last = pos + n >= raw.size();
    z += static_cast<char>(last ? 1 : 0);
    // Stored-block length and its ones' complement, both little-endian.
    put16le(z, static_cast<unsigned>(n));
    put16le(z, static_cast<unsigned>(~n & 0xFFFF));
    z += raw.substr(pos, n);
    pos += n;
    if (last) break;
  }
  // The zlib trailer is the Adler-32 of the uncompressed rows, big-endian.
  put32be(z, checksum(adler32, raw));
  // A PNG chunk is length, type, data, then the CRC-32 over type and data.
  auto chunk = [](const std::string& type, const std::string& data) {
    std::string c;
    put32be(c, static_cast<uint32_t>(data.size()));
    c += type + data;
    put32be(c, checksum(crc32, type + data));
    return c;
  };
  std::string ihdr;
  put32be(ihdr, static_cast<uint32_t>(w));
  put32be(ihdr, static_cast<uint32_t>(h));
  // Bit depth 8, colour type 2 (RGB), then compression, filter and interlace methods, all 0.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

std::optional<WavLayout> wav_layout(std::string_view b, uint64_t file_size) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return std::nullopt;
  WavLayout w;
  uint64_t pos = 12;
  bool have_fmt = false;
  // Chunks are walked only while a chunk header lies within the bytes given, so the data chunk's
  // header must fall inside the head.
  while (pos + 8 <= b.size()) {
    const std::string_view id = b.substr(pos, 4);
    const uint64_t len = le32(b, pos + 4);
    const uint64_t body = pos + 8;
    // Format tag, channel count, sample rate and bits per sample sit at offsets 0, 2, 4 and 14 of
    // the fmt body.
    if (id == "fmt " && len >= 16 && body + 16 <= b.size()) {
      w.info.format = static_cast<int>(le16(b, body));
      w.info.channels = static_cast<int>(le16(b, body + 2));
      w.info.rate = static_cast<int>(le32(b, body + 4));
      w.info.bits = static_cast<int>(le16(b, body + 14));
      have_fmt = true;
    } else if (id == "data" && have_fmt) {
      w.data_offset = body;
      // Clipped to the bytes that follow body in the file: file_size 1000, body 44 and len 4000
      // give 956.
      w.data_length = std::min(len, file_size - std::min(file_size, body));
      // Frame size in bytes; fewer than 8 bits per sample counts as one byte.
      const int frame = w.info.channels * std::max(1, w.info.bits / 8);
      if (w.info.rate <= 0 || frame <= 0) return std::nullopt;
      // Whole frames over the rate: 88200 bytes of stereo 16-bit audio is 22050 frames of 4 bytes,
      // which at 22050 Hz is 1.0 s.
      w.info.seconds = static_cast<double>(w.data_length / static_cast<uint64_t>(frame)) / w.info.rate;
      return w;
    }
    // Chunks are padded to an even length, so an odd length skips one extra byte.
    pos = body + len + (len & 1);
  }
  return std::nullopt;
}

std::optional<WavInfo> wav_info(std::string_view b) {
  const auto w = wav_layout(b, b.size());
  if (!w) return std::nullopt;
  return w->info;
}

WavePeaks::WavePeaks(const WavLayout& wav, int points) : points_(points) {
  // Only 2-, 3- and 4-byte samples are decoded; any other width sets bytes_ to 0, so feed does
  // nothing and result is empty.
  bytes_ = wav.info.bits / 8;
  float32_ = wav.info.format == 3 && wav.info.bits == 32;
  if (bytes_ != 2 && bytes_ != 3 && bytes_ != 4) bytes_ = 0;
  // Counts single samples across all channels, not frames, so interleaved channels share the
  // buckets.
  samples_ = bytes_ ? wav.data_length / static_cast<uint64_t>(bytes_) : 0;
  empty_ = wav.data_length == 0;
  bucket_end_ = samples_ / static_cast<uint64_t>(points_ > 0 ? points_ : 1);
}

// Before counting sample index_, every bucket whose end it has reached is closed; a loop is needed
// because with fewer samples than points some buckets end without a sample. With 1000 samples and
// 200 points, sample 5 closes bucket 0.
void WavePeaks::sample(double v) {
  while (bucket_ < points_ && index_ >= bucket_end_) close_bucket();
  peak_ = std::max(peak_, std::fabs(v));
  ++index_;
}

void WavePeaks::close_bucket() {
  // Float samples above 1 are clipped, and each level is rounded to three decimals.
  list_.push_back(std::round(std::min(peak_, 1.0) * 1000.0) / 1000.0);
  peak_ = 0;
  ++bucket_;
  // Each end is computed from the start, samples*(b+1)/points, so rounding spreads evenly: 10
  // samples in 4 buckets end at 2, 5, 7 and 10.
  bucket_end_ = samples_ * static_cast<uint64_t>(bucket_ + 1) / static_cast<uint64_t>(points_);
}

void WavePeaks::feed(std::string_view data) {
  if (bytes_ == 0) return;
  const auto width = static_cast<size_t>(bytes_);
  // Decoders map to about [-1, 1]: 16-bit over 32768, 24-bit sign-extended from bit 23 over
  // 8388608 (bytes 00 00 80 give -1.0), 32-bit integers over 2^31, 32-bit floats as they are.
  auto one = [&](std::string_view s) {
    if (float32_) {
      uint32_t u = le32(s, 0);
      float f;
      std::memcpy(&f, &u, 4);
      sample(f);
    } else if (bytes_ == 2) {
      sample(static_cast<int16_t>(le16(s, 0)) / 32768.0);
    } else if (bytes_ == 3) {
      int32_t v = static_cast<int32_t>(le16(s, 0) | (static_cast<unsigned char>(s[2]) << 16));
      if (v & 0x800000) v -= 0x1000000;
      sample(v / 8388608.0);
    } else {
      sample(static_cast<int32_t>(le32(s, 0)) / 2147483648.0);
    }
  };
  if (!carry_.empty()) {  // a sample split between two pieces
    // Takes only the bytes that complete the sample held over from the previous piece.
    const size_t take = std::min(width - carry_.size(), data.size());
    carry_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (carry_.size() < width) return;
    // Bytes beyond the counted samples are ignored, here and in the loop below.
    if (index_ < samples_) one(carry_);
    carry_.clear();
  }
  while (data.size() >= width && index_ < samples_) {
    one(data.substr(0, width));
    data.remove_prefix(width);
  }
  // The leftover partial sample waits for the next piece; once every sample was seen, nothing is
  // kept.
  if (index_ < samples_) carry_.assign(data);
}

// Closes the bucket in progress and any that are still empty, so a supported file gives exactly
// `points` levels when points is positive.
Json WavePeaks::result() {
  if (bytes_ == 0 || empty_) return Json{{"wavepoints", Json::array()}};
  while (bucket_ < points_) close_bucket();
  return Json{{"wavepoints", list_}};
}

Json waveform_of(std::string_view wav, int points) {
  const auto w = wav_layout(wav, wav.size());
  if (!w) return Json{{"wavepoints", Json::array()}};
  WavePeaks peaks(*w, points);
  // The whole data chunk goes to WavePeaks in one piece.
  peaks.feed(wav.substr(w->data_offset, w->data_length));
  return peaks.result();
}

Json waveform_of_file(const fs::path& wav, int points) {
  std::ifstream in(wav, std::ios::binary);
  // Only the first kWavHead bytes are read for parsing; wav_layout must find the data chunk header
  // within them.
  std::string buf(kWavHead, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  buf.resize(static_cast<size_t>(in.gcount()));
  std::error_code ec;
  // The real file size limits data_length; if the size can't be read, the file is treated as not a
  // WAV.
  const uint64_t size = fs::file_size(wav, ec);
  const auto w = ec ? std::nullopt : wav_layout(buf, size);
  if (!w) return Json{{"wavepoints", Json::array()}};
  WavePeaks peaks(*w, points);
  // A file shorter than the head sets eof and failbit, and the seek would fail unless they are
  // cleared.
  in.clear();
  in.seekg(static_cast<std::streamoff>(w->data_offset));
  buf.resize(1 << 20);
  // Reading stops at the data's end or a failed read; result still fills the buckets of a short
  // file.
  for (uint64_t left = w->data_length; left > 0 && in;) {
    in.read(buf.data(), static_cast<std::streamsize>(std::min<uint64_t>(left, buf.size())));
    const auto n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    peaks.feed(std::string_view(buf).substr(0, n));
    left -= n;
  }
  return peaks.result();
}

std::string make_sine_wav(double freq, double seconds, int rate) {
  // Frame count, with any fractional frame dropped.
  const auto frames = static_cast<uint32_t>(seconds * rate);
  std::string s = "RIFF";
  // RIFF size = 36 + data bytes: "WAVE" (4), the fmt chunk (24) and the data chunk header (8).
  put32le(s, 36 + frames * 2);
  s += "WAVEfmt ";
  put32le(s, 16);
  // PCM format 1, one channel, the rate, byte rate rate*2, block align 2, 16 bits.
  put16le(s, 1);
  put16le(s, 1);
  put32le(s, static_cast<uint32_t>(rate));
  put32le(s, static_cast<uint32_t>(rate) * 2);
  put16le(s, 2);
  put16le(s, 16);
  s += "data";
  put32le(s, frames * 2);
  for (uint32_t i = 0; i < frames; ++i) {
    // A linear fade in and out over 10 ms: at 22050 Hz that is 220.5 frames, so frame 110 has gain
    // of about 0.5.
    const double env = std::min(1.0, std::min(i, frames - i) / (0.01 * rate));
    // Peak amplitude is half of full scale.
    const auto v = static_cast<int16_t>(std::lround(0.5 * env * 32767.0 * std::sin(2 * kPi * freq * i / rate)));
    put16le(s, static_cast<uint16_t>(v));
  }
  return s;
}

}  // namespace gv::sim
