/*
 * Draws the tray icon with cairo on a 256-pixel canvas, turns cairo's premultiplied pixels into
 * straight RGBA, and shrinks the result with a two-pass Lanczos-3 filter. write_png goes the other
 * way, premultiplying straight RGBA back into a cairo surface to save it. The resize premultiplies
 * into a buffer of doubles, filters each row into an intermediate buffer that has the target width
 * and the source height, then filters each column and un-premultiplies with clamping. make_taps
 * computes, for one axis, each output sample's window of source samples and its weights; every row
 * or column of that pass shares them.
 */
#include "agent_main/core/core_icon.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>

namespace gv::agent {

namespace {

using SurfacePtr = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using ContextPtr = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

// The icon's blue, as cairo's 0 to 1 colour components.
constexpr double kBlue[3] = {108 / 255.0, 168 / 255.0, 255 / 255.0};

// Four quarter arcs, starting at the top-right corner, trace a rectangle with corners of radius r;
// the new sub-path keeps it from joining whatever was drawn before.
void rounded_rect(cairo_t* cr, double left, double top, double right, double bottom, double r) {
  constexpr double pi = std::numbers::pi;
  cairo_new_sub_path(cr);
  cairo_arc(cr, right - r, top + r, r, -pi / 2, 0);
  cairo_arc(cr, right - r, bottom - r, r, 0, pi / 2);
  cairo_arc(cr, left + r, bottom - r, r, pi / 2, pi);
  cairo_arc(cr, left + r, top + r, r, pi, 3 * pi / 2);
  cairo_close_path(cr);
}

// Cairo's ARGB32 is premultiplied, one native-endian 32-bit word per pixel.
RgbaImage from_cairo(cairo_surface_t* surface) {
  // The flush makes pending drawing land in the memory that is read below.
  cairo_surface_flush(surface);
  RgbaImage img;
  img.width = cairo_image_surface_get_width(surface);
  img.height = cairo_image_surface_get_height(surface);
  // The stride can be larger than width * 4, so rows are addressed by stride and not by width.
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  img.pixels.resize(static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 4);
  for (int y = 0; y < img.height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (int x = 0; x < img.width; ++x) {
      const std::uint32_t p = row[x];
      // Alpha is the top byte of the word, followed by red, green and blue.
      const unsigned a = p >> 24;
      unsigned c[3] = {(p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff};
      std::uint8_t* out = img.pixels.data() + (static_cast<size_t>(y) * static_cast<size_t>(img.width) + static_cast<size_t>(x)) * 4;
      for (int k = 0; k < 3; ++k)
        out[k] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (c[k] * 255 + a / 2) / a));
      out[3] = static_cast<std::uint8_t>(a);
    }
  }
  return img;
}

double sinc(double x) {
  // sinc(0) is defined as 1 to avoid dividing 0 by 0.
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double lanczos3(double x) {
  x = std::abs(x);
  // The kernel is zero for |x| of 3 or more.
  return x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
}

// For each output index, the first contributing source index and the
// normalised weights of the consecutive source samples from there.
struct Taps {
  std::vector<int> first;
  std::vector<std::vector<double>> weights;
};

// Example: shrinking 256 to 64 gives scale 4, widen 4 and support 12. Output 0 then has centre
// 2.0, lo = -10 and hi = 14, so 25 taps. The weights are normalised to sum to 1, so a flat area
// stays flat. Indexes outside the image are clamped by the passes.
Taps make_taps(int src_len, int dst_len) {
  const double scale = static_cast<double>(src_len) / dst_len;
  const double widen = std::max(1.0, scale);  // shrinking widens the kernel
  const double support = 3.0 * widen;
  Taps t;
  t.first.resize(static_cast<size_t>(dst_len));
  t.weights.resize(static_cast<size_t>(dst_len));
  for (int i = 0; i < dst_len; ++i) {
    const double centre = (i + 0.5) * scale;  // in source pixel edges
    const int lo = static_cast<int>(std::floor(centre - support));
    const int hi = static_cast<int>(std::ceil(centre + support));
    std::vector<double> w;
    double sum = 0;
    for (int j = lo; j <= hi; ++j) {
      // j + 0.5 is the centre of source pixel j; dividing by widen stretches the kernel over 3 *
      // widen source pixels.
      const double v = lanczos3((j + 0.5 - centre) / widen);
      w.push_back(v);
      sum += v;
    }
    for (double& v : w) v /= sum;
    t.first[static_cast<size_t>(i)] = lo;
    t.weights[static_cast<size_t>(i)] = std::move(w);
  }
  return t;
}

}  // namespace

RgbaImage lanczos_resize(const RgbaImage& src, int width, int height) {
  if (src.width <= 0 || src.height <= 0 || width <= 0 || height <= 0)
    throw std::invalid_argument("lanczos_resize: empty image size");
  const auto idx = [](int x, int y, int w) {
    return (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 4;
  };
  // Premultiplied working copy.
  std::vector<double> pre(src.pixels.size());
  for (size_t i = 0; i < src.pixels.size(); i += 4) {
    const double a = src.pixels[i + 3] / 255.0;
    // Colours become c times a fraction of alpha, while alpha keeps its 0 to 255 scale, so each
    // colour stays at or below its alpha, which the final clamp relies on.
    for (size_t k = 0; k < 3; ++k) pre[i + k] = src.pixels[i + k] * a;
    pre[i + 3] = src.pixels[i + 3];
  }
  // Horizontal pass: src.width -> width, all rows.
  const Taps tx = make_taps(src.width, width);
  std::vector<double> mid(static_cast<size_t>(width) * static_cast<size_t>(src.height) * 4, 0.0);
  for (int y = 0; y < src.height; ++y) {
    for (int x = 0; x < width; ++x) {
      double acc[4] = {0, 0, 0, 0};
      const auto& w = tx.weights[static_cast<size_t>(x)];
      for (size_t n = 0; n < w.size(); ++n) {
        // Clamping repeats the border pixel for taps beyond the edge.
        const int sx = std::clamp(tx.first[static_cast<size_t>(x)] + static_cast<int>(n), 0, src.width - 1);
        const double* p = pre.data() + idx(sx, y, src.width);
        for (int k = 0; k < 4; ++k) acc[k] += w[n] * p[k];
      }
      double* out = mid.data() + idx(x, y, width);
      for (int k = 0; k < 4; ++k) out[k] = acc[k];
    }
  }
  // Vertical pass: src.height -> height.
  const Taps ty = make_taps(src.height, height);
  RgbaImage dst;
  dst.width = width;
  dst.height = height;
  dst.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  for (int y = 0; y < height; ++y) {
    const auto& w = ty.weights[static_cast<size_t>(y)];
    for (int x = 0; x < width; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (size_t n = 0; n < w.size(); ++n) {
        const int sy = std::clamp(ty.first[static_cast<size_t>(y)] + static_cast<int>(n), 0, src.height - 1);
        const double* p = mid.data() + idx(x, sy, width);
        for (int k = 0; k < 4; ++k) acc[k] += w[n] * p[k];
      }
      // The filter's negative lobes overshoot at edges: clamp alpha to its
      // range and each colour to the alpha it is premultiplied by.
      const double a = std::clamp(acc[3], 0.0, 255.0);
      std::uint8_t* out = dst.pixels.data() + idx(x, y, width);
      // When alpha rounds to 0, the colour is forced to 0 instead of dividing by a tiny value.
      const long alpha = std::lround(a);
      out[3] = static_cast<std::uint8_t>(alpha);
      for (int k = 0; k < 3; ++k) {
        // Example: a = 127.5 and acc = 63.75 give 63.75 * 255 / 127.5 = 127.5, which rounds to
        // 128.
        const double c = alpha == 0 ? 0.0 : std::clamp(acc[k], 0.0, a) * 255.0 / a;
        out[k] = static_cast<std::uint8_t>(std::lround(std::clamp(c, 0.0, 255.0)));
      }
    }
  }
  return dst;
}

RgbaImage tray_canvas() {
  // The shape coordinates below are fractions of the canvas, scaled by S; for example, the house's
  // apex lands at (128, 17.92).
  constexpr double S = kTrayCanvasSize;
  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kTrayCanvasSize, kTrayCanvasSize),
                     &cairo_surface_destroy);
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error("cannot create the icon canvas");
  ContextPtr cr(cairo_create(surface.get()), &cairo_destroy);

  // The house (y grows downwards).
  constexpr double house[][2] = {{0.5, 0.07},  {0.96, 0.435}, {0.83, 0.435}, {0.83, 0.9},
                                 {0.17, 0.9},  {0.17, 0.435}, {0.04, 0.435}};
  cairo_move_to(cr.get(), house[0][0] * S, house[0][1] * S);
  for (size_t i = 1; i < std::size(house); ++i) cairo_line_to(cr.get(), house[i][0] * S, house[i][1] * S);
  cairo_close_path(cr.get());
  cairo_set_source_rgba(cr.get(), kBlue[0], kBlue[1], kBlue[2], 1.0);
  cairo_fill(cr.get());

  // Three level bars: centre x and top edge, bottom edge shared.
  constexpr double bars[][2] = {{0.325, 0.545}, {0.5, 0.6}, {0.675, 0.52}};
  // At 256 pixels each bar is 29.44 wide with a corner radius of 13.248, so its ends are almost
  // fully round; all bars end at y = 204.8.
  constexpr double width = 0.115 * S;
  constexpr double bottom = 0.8 * S;
  constexpr double radius = 0.45 * width;
  cairo_set_source_rgba(cr.get(), 1.0, 1.0, 1.0, 1.0);
  for (const auto& bar : bars) {
    const double left = bar[0] * S - width / 2;
    rounded_rect(cr.get(), left, bar[1] * S, left + width, bottom, radius);
    cairo_fill(cr.get());
  }
  return from_cairo(surface.get());
}

// Shrinks 256 to 64 on both axes, which is a scale of 4.
RgbaImage tray_image() { return lanczos_resize(tray_canvas(), kTrayImageSize, kTrayImageSize); }

void write_png(const RgbaImage& image, const std::filesystem::path& file) {
  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height),
                     &cairo_surface_destroy);
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error("cannot create an image surface");
  // The flush comes before the raw memory is written, and the mark_dirty that follows tells cairo
  // the pixels changed.
  cairo_surface_flush(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  unsigned char* data = cairo_image_surface_get_data(surface.get());
  for (int y = 0; y < image.height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t* p = image.at(x, y);
      const unsigned a = p[3];
      // Premultiplies with rounding: c = 255 and a = 128 give (32640 + 127) / 255 = 128.
      const auto pm = [a](unsigned c) { return (c * a + 127) / 255; };
      // Packs alpha, red, green and blue into one native-endian word, the inverse of from_cairo's
      // unpacking.
      row[x] = (a << 24) | (pm(p[0]) << 16) | (pm(p[1]) << 8) | pm(p[2]);
    }
  }
  cairo_surface_mark_dirty(surface.get());
  if (cairo_surface_write_to_png(surface.get(), file.c_str()) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error("cannot write " + file.string());
}

}  // namespace gv::agent
