#pragma once
// The tray icon's image: a blue house with three white level bars, drawn at
// 256 x 256 and scaled down with a Lanczos-3 filter.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace gv::agent {

// 8-bit RGBA, not premultiplied, rows top to bottom without padding.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4

  [[nodiscard]] const std::uint8_t* at(int x, int y) const {
    return pixels.data() + (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
  }
  bool operator==(const RgbaImage&) const = default;
};

inline constexpr int kTrayCanvasSize = 256;
inline constexpr int kTrayImageSize = 64;

// The drawing at kTrayCanvasSize before scaling.
[[nodiscard]] RgbaImage tray_canvas();

// The tray image, kTrayImageSize x kTrayImageSize.
[[nodiscard]] RgbaImage tray_image();

// Scales with a separable Lanczos-3 filter (the kernel widened by the scale
// factor when shrinking), filtering premultiplied colour so transparent
// pixels do not bleed their colour into the edges. Samples beyond the border
// repeat the border pixel. Throws std::invalid_argument on empty sizes.
[[nodiscard]] RgbaImage lanczos_resize(const RgbaImage& src, int width, int height);

// Writes the image as a PNG file; throws std::runtime_error on failure.
void write_png(const RgbaImage& image, const std::filesystem::path& file);

}  // namespace gv::agent
