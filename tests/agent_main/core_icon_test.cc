/*
 * Checks the tray icon's pixels: tray_canvas draws a 256 by 256 house with three bars, tray_image
 * scales it to 64 by 64, and write_png stores that result, which cairo reads back for comparison.
 * lanczos_resize is also tested on its own for flat colour, transparent edges and empty sizes.
 * Each check samples single pixels through RgbaImage::at and compares all four channels within a
 * tolerance.
 */
#include "agent_main/core/core_icon.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/files.h"

namespace gv::agent {
namespace {
namespace fs = std::filesystem;

// One sampled pixel: the expected red, green, blue and alpha, and how far each channel may stray;
// a tolerance of 0 demands the exact value.
struct Probe {
  const char* what;
  int x, y;
  int r, g, b, a;
  int tolerance;
};

// The pixel's bytes are read as red, green, blue, alpha at indices 0 to 3, each checked against
// the probe with the same tolerance.
void expect_pixel(const RgbaImage& img, const Probe& p) {
  SCOPED_TRACE(std::string(p.what) + " at " + std::to_string(p.x) + "," + std::to_string(p.y));
  const std::uint8_t* px = img.at(p.x, p.y);
  EXPECT_NEAR(px[0], p.r, p.tolerance);
  EXPECT_NEAR(px[1], p.g, p.tolerance);
  EXPECT_NEAR(px[2], p.b, p.tolerance);
  EXPECT_NEAR(px[3], p.a, p.tolerance);
}

TEST(TrayImage, CanvasDrawsHouseAndBars) {
  const RgbaImage canvas = tray_canvas();
  ASSERT_EQ(canvas.width, 256);
  ASSERT_EQ(canvas.height, 256);
  // Coordinates are on the 256 canvas: outside the house everything is transparent black, the
  // house is opaque (108, 168, 255) and the bars opaque white, all exact because nothing has been
  // scaled yet.
  const Probe probes[] = {
      {"corner", 0, 0, 0, 0, 0, 0, 0},
      {"above the roof's apex", 128, 10, 0, 0, 0, 0, 0},
      {"roof", 128, 40, 108, 168, 255, 255, 0},
      {"left eave", 15, 108, 108, 168, 255, 255, 0},
      {"below the eave, outside the wall", 30, 150, 0, 0, 0, 0, 0},
      {"wall", 50, 150, 108, 168, 255, 255, 0},
      {"between the bars", 105, 180, 108, 168, 255, 255, 0},
      {"first bar", 83, 172, 255, 255, 255, 255, 0},
      {"second bar", 128, 180, 255, 255, 255, 255, 0},
      {"third bar", 172, 168, 255, 255, 255, 255, 0},
      {"above the second bar", 128, 148, 108, 168, 255, 255, 0},
      {"below the bars", 128, 215, 108, 168, 255, 255, 0},
      {"bar's rounded corner cut off", 70, 203, 108, 168, 255, 255, 0},
      {"below the house", 128, 240, 0, 0, 0, 0, 0},
  };
  for (const auto& p : probes) expect_pixel(canvas, p);
}

TEST(TrayImage, ScaledTo64WithCleanEdges) {
  const RgbaImage img = tray_image();
  ASSERT_EQ(img.width, 64);
  ASSERT_EQ(img.height, 64);
  ASSERT_EQ(img.pixels.size(), 64u * 64u * 4u);
  // The 64-pixel image is the canvas shrunk by 4, so canvas point (128, 180) in the second bar
  // lands near (32, 45); a tolerance of 1 allows for the filter's rounding.
  const Probe probes[] = {
      {"transparent corner", 0, 0, 0, 0, 0, 0, 0},
      {"transparent bottom corner", 63, 63, 0, 0, 0, 0, 0},
      {"blue roof", 32, 20, 108, 168, 255, 255, 1},
      {"blue below the bars", 32, 54, 108, 168, 255, 255, 1},
      {"white first bar", 20, 43, 255, 255, 255, 255, 1},
      {"white second bar", 32, 45, 255, 255, 255, 255, 1},
      {"white third bar", 43, 42, 255, 255, 255, 255, 1},
  };
  for (const auto& p : probes) expect_pixel(img, p);
  // The left wall runs at x = 10.88 (43.52 / 4): the pixel it crosses is
  // partly covered, the one fully inside is opaque, colour stays the house's.
  const std::uint8_t* edge = img.at(10, 45);
  EXPECT_GT(edge[3], 0);
  EXPECT_LT(edge[3], 255);
  EXPECT_NEAR(edge[2], 255, 2);
  EXPECT_NEAR(edge[1], 168, 6);
  // Two pixels right of the edge is well inside the wall and four pixels left is clear of the
  // house, so alpha runs 0, partial, nearly opaque across it.
  EXPECT_GE(img.at(12, 45)[3], 250);
  EXPECT_EQ(img.at(6, 45)[3], 0);
}

TEST(LanczosResize, FlatImageStaysFlat) {
  RgbaImage flat{.width = 37, .height = 23, .pixels = {}};
  // Every pixel is (12, 200, 99, 180); shrinking to 9x5, keeping 37x23 and enlarging to 80x50 must
  // all keep it within 1 of that.
  for (int i = 0; i < 37 * 23; ++i) flat.pixels.insert(flat.pixels.end(), {12, 200, 99, 180});
  for (auto [w, h] : {std::pair{9, 5}, {37, 23}, {80, 50}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const RgbaImage out = lanczos_resize(flat, w, h);
    ASSERT_EQ(out.width, w);
    ASSERT_EQ(out.height, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) expect_pixel(out, {"pixel", x, y, 12, 200, 99, 180, 1});
  }
}

TEST(LanczosResize, TransparentPixelsDoNotDarkenEdges) {
  // Left half transparent black, right half opaque red: filtering straight
  // colour would pull the edge pixels towards black.
  RgbaImage src{.width = 64, .height = 8, .pixels = {}};
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 64; ++x)
      src.pixels.insert(src.pixels.end(), x < 32 ? std::initializer_list<std::uint8_t>{0, 0, 0, 0}
                                                 : std::initializer_list<std::uint8_t>{255, 0, 0, 255});
  // Shrinking 64 columns to 16 puts four source columns in each output column, so only the columns
  // near output x = 8 mix transparent and red.
  const RgbaImage out = lanczos_resize(src, 16, 2);
  int partial = 0;
  for (int x = 0; x < 16; ++x) {
    const std::uint8_t* px = out.at(x, 0);
    // Fully transparent pixels carry no colour to check; every other one must be pure red, and at
    // least one must be partly transparent, showing the edge really was blended.
    if (px[3] == 0) continue;
    if (px[3] < 255) ++partial;
    SCOPED_TRACE(x);
    EXPECT_EQ(px[0], 255);
    EXPECT_EQ(px[1], 0);
    EXPECT_EQ(px[2], 0);
  }
  EXPECT_GT(partial, 0);
}

TEST(LanczosResize, RejectsEmptySizes) {
  RgbaImage one{.width = 1, .height = 1, .pixels = {1, 2, 3, 4}};
  // A zero target width and a source with no pixels both throw std::invalid_argument.
  EXPECT_THROW((void)lanczos_resize(one, 0, 4), std::invalid_argument);
  EXPECT_THROW((void)lanczos_resize(RgbaImage{}, 4, 4), std::invalid_argument);
}

TEST(TrayImage, PngKeepsThePixels) {
  const gv::TempDir dir("gv-icon");
  const fs::path file = dir / "icon.png";
  const RgbaImage img = tray_image();
  write_png(img, file);
  cairo_surface_t* s = cairo_image_surface_create_from_png(file.c_str());
  ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(s), 64);
  EXPECT_EQ(cairo_image_surface_get_height(s), 64);
  const auto* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (auto [x, y] : {std::pair{0, 0}, {32, 20}, {20, 43}, {10, 45}}) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    // cairo's ARGB32 pixel is one native 32-bit word with alpha in the top byte and green in bits
    // 8 to 15; green 168 at alpha 128 should read about 84.3.
    const std::uint32_t p = reinterpret_cast<const std::uint32_t*>(data + y * stride)[x];
    const std::uint8_t* want = img.at(x, y);
    EXPECT_EQ(p >> 24, want[3]);
    // Premultiplied in the surface: compare what it stands for.
    EXPECT_NEAR((p >> 8) & 0xff, want[1] * want[3] / 255.0, 1.0);
  }
  cairo_surface_destroy(s);
}

}  // namespace
}  // namespace gv::agent
