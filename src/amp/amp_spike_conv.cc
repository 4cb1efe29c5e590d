#include "amp/amp_spike_conv.h"

#include <fftw3.h>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <mutex>

namespace gv::amp {

namespace {

constexpr int kP = PartitionedConvolver::kPart;
constexpr int kN = 2 * kP;           // transform size
constexpr int kBins = kP + 1;        // real-input spectrum bins
constexpr int kBinsPad = 80;         // bins rounded up to whole 16-lane vectors

// FFTW's planner is not thread-safe; every plan made or destroyed here is.
std::mutex& planner_lock() {
  static std::mutex* m = [] {
    fftwf_make_planner_thread_safe();
    return new std::mutex;
  }();
  return *m;
}

struct FftwFree {
  void operator()(float* p) const noexcept { fftwf_free(p); }
};
using FBuf = std::unique_ptr<float, FftwFree>;

FBuf fbuf(std::size_t n) {
  auto* p = static_cast<float*>(fftwf_malloc(sizeof(float) * n));
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, sizeof(float) * n);
  return FBuf(p);
}

// y += a * b over the padded bins, split complex.
inline void cmac(float* __restrict yr, float* __restrict yi, const float* __restrict ar,
                 const float* __restrict ai, const float* __restrict br, const float* __restrict bi) noexcept {
  for (int b = 0; b < kBinsPad; ++b) {
    yr[b] += ar[b] * br[b] - ai[b] * bi[b];
    yi[b] += ar[b] * bi[b] + ai[b] * br[b];
  }
}

// y = a * b.
inline void cmul(float* __restrict yr, float* __restrict yi, const float* __restrict ar,
                 const float* __restrict ai, const float* __restrict br, const float* __restrict bi) noexcept {
  for (int b = 0; b < kBinsPad; ++b) {
    yr[b] = ar[b] * br[b] - ai[b] * bi[b];
    yi[b] = ar[b] * bi[b] + ai[b] * br[b];
  }
}

// The frequency-domain sum of a frame: y = sum over partitions j < k of
// H_j X_j, with X_0 = a (the frame just completed) and X_j (j >= 1) in ring
// slot (head + j - 1) mod (k - 1) of the delay line. Split complex.
struct MacArgs {
  const float* h_re;
  const float* h_im;
  const float* a_re;
  const float* a_im;
  const float* fdl_re;
  const float* fdl_im;
  int k;
  int head;
  float* y_re;
  float* y_im;
};

// The spectrum frame partition j multiplies.
inline std::ptrdiff_t x_offset(const MacArgs& m, int j) noexcept {
  int slot = m.head + j - 1;
  if (slot >= m.k - 1) slot -= m.k - 1;
  return static_cast<std::ptrdiff_t>(slot) * kBinsPad;
}

void mac_generic(const MacArgs& m) noexcept {
  cmul(m.y_re, m.y_im, m.h_re, m.h_im, m.a_re, m.a_im);
  for (int j = 1; j < m.k; ++j) {
    const std::ptrdiff_t x = x_offset(m, j);
    cmac(m.y_re, m.y_im, m.h_re + static_cast<std::ptrdiff_t>(j) * kBinsPad,
         m.h_im + static_cast<std::ptrdiff_t>(j) * kBinsPad, m.fdl_re + x, m.fdl_im + x);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// Every bin's sums stay in registers across all partitions (10 of the 32),
// so each partition costs its four loads and four fused multiply-adds per
// 16 bins, and y is written once.
__attribute__((target("avx512f,fma"))) void mac_avx512(const MacArgs& m) noexcept {
  constexpr int kV = kBinsPad / 16;
  __m512 yr[kV], yi[kV];
  for (int b = 0; b < kV; ++b) {
    const __m512 hr = _mm512_loadu_ps(m.h_re + 16 * b), hi = _mm512_loadu_ps(m.h_im + 16 * b);
    const __m512 xr = _mm512_loadu_ps(m.a_re + 16 * b), xi = _mm512_loadu_ps(m.a_im + 16 * b);
    yr[b] = _mm512_fnmadd_ps(hi, xi, _mm512_mul_ps(hr, xr));
    yi[b] = _mm512_fmadd_ps(hi, xr, _mm512_mul_ps(hr, xi));
  }
  for (int j = 1; j < m.k; ++j) {
    const std::ptrdiff_t x = x_offset(m, j);
    const float* h_re = m.h_re + static_cast<std::ptrdiff_t>(j) * kBinsPad;
    const float* h_im = m.h_im + static_cast<std::ptrdiff_t>(j) * kBinsPad;
    for (int b = 0; b < kV; ++b) {
      const __m512 hr = _mm512_loadu_ps(h_re + 16 * b), hi = _mm512_loadu_ps(h_im + 16 * b);
      const __m512 xr = _mm512_loadu_ps(m.fdl_re + x + 16 * b), xi = _mm512_loadu_ps(m.fdl_im + x + 16 * b);
      yr[b] = _mm512_fnmadd_ps(hi, xi, _mm512_fmadd_ps(hr, xr, yr[b]));
      yi[b] = _mm512_fmadd_ps(hi, xr, _mm512_fmadd_ps(hr, xi, yi[b]));
    }
  }
  for (int b = 0; b < kV; ++b) {
    _mm512_storeu_ps(m.y_re + 16 * b, yr[b]);
    _mm512_storeu_ps(m.y_im + 16 * b, yi[b]);
  }
}

bool cpu_has_avx512() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
}
#else
void mac_avx512(const MacArgs& m) noexcept { mac_generic(m); }
bool cpu_has_avx512() noexcept { return false; }
#endif

}  // namespace

struct PartitionedConvolver::Impl {
  int k = 1;  // partitions
  FBuf h_re, h_im;        // k x kBinsPad, scaled by 1/kN
  FBuf h0s_re, h0s_im;    // H_0 * (-1)^bin
  FBuf fdl_re, fdl_im;    // (k-1) x kBinsPad: X_g, X_{g-1}, ... from index head
  int head = 0;
  FBuf aprev_re, aprev_im;  // spectrum of the previous frame
  FBuf a_re, a_im;          // spectrum of the frame just completed
  FBuf y_re, y_im;          // the next frame's output spectrum without its own H_0 S A term
  FBuf acc_re, acc_im;      // inverse transform input (destroyed by it)
  FBuf tin, tout;           // kN real samples each
  FBuf sign;                // (-1)^bin
  std::vector<float> h0;    // first partition's taps, zero padded
  std::vector<float> cur_rev;  // the current frame, newest sample first at [kP-1-pos]
  std::vector<float> pre;      // time-domain form of y for the current frame
  bool pre_valid = false;
  int pos = 0;
  fftwf_plan fwd = nullptr, inv = nullptr;
  void (*mac)(const MacArgs&) noexcept = mac_generic;

  void finish_frame() noexcept {
    const float* sg = sign.get();
    float* ar = a_re.get();
    float* ai = a_im.get();
    float* pr = aprev_re.get();
    float* pi = aprev_im.get();
    float* yr = y_re.get();
    float* yi = y_im.get();
    if (k > 1) {
      head = (head + k - 2) % (k - 1);
      float* xr = fdl_re.get() + static_cast<std::ptrdiff_t>(head) * kBinsPad;
      float* xi = fdl_im.get() + static_cast<std::ptrdiff_t>(head) * kBinsPad;
      for (int b = 0; b < kBinsPad; ++b) {
        xr[b] = pr[b] + sg[b] * ar[b];
        xi[b] = pi[b] + sg[b] * ai[b];
      }
    }
    mac({h_re.get(), h_im.get(), ar, ai, fdl_re.get(), fdl_im.get(), k, head, yr, yi});
    std::memcpy(pr, ar, sizeof(float) * kBinsPad);
    std::memcpy(pi, ai, sizeof(float) * kBinsPad);
    pre_valid = false;
  }

  // A whole frame at once, aligned to the grid (pos == 0).
  void whole_frame(const float* in, float* out) noexcept {
    float* t = tin.get();
    std::memcpy(t, in, sizeof(float) * kP);
    fftwf_execute(fwd);
    float* cr = acc_re.get();
    float* ci = acc_im.get();
    std::memcpy(cr, y_re.get(), sizeof(float) * kBinsPad);
    std::memcpy(ci, y_im.get(), sizeof(float) * kBinsPad);
    cmac(cr, ci, h0s_re.get(), h0s_im.get(), a_re.get(), a_im.get());
    fftwf_execute(inv);
    std::memcpy(out, tout.get() + kP, sizeof(float) * kP);
    finish_frame();
  }

  void make_pre() noexcept {
    std::memcpy(acc_re.get(), y_re.get(), sizeof(float) * kBinsPad);
    std::memcpy(acc_im.get(), y_im.get(), sizeof(float) * kBinsPad);
    fftwf_execute(inv);
    std::memcpy(pre.data(), tout.get() + kP, sizeof(float) * kP);
    pre_valid = true;
  }

  // Samples of a partial frame: the frame's own first-partition term directly.
  void samples(const float* in, float* out, long n) noexcept {
    if (!pre_valid) make_pre();
    const float* h = h0.data();
    float* cr = cur_rev.data();
    for (long i = 0; i < n; ++i) {
      const int base = kP - 1 - pos;
      cr[base] = in[i];
      float s0 = 0.0f, s1 = 0.0f;
      int j = 0;
      for (; j + 1 <= pos; j += 2) {
        s0 += h[j] * cr[base + j];
        s1 += h[j + 1] * cr[base + j + 1];
      }
      if (j <= pos) s0 += h[j] * cr[base + j];
      out[i] = pre[static_cast<std::size_t>(pos)] + (s0 + s1);
      if (++pos == kP) {
        float* t = tin.get();
        for (int m = 0; m < kP; ++m) t[m] = cr[kP - 1 - m];
        fftwf_execute(fwd);
        finish_frame();
        pos = 0;
      }
    }
  }
};

PartitionedConvolver::PartitionedConvolver(std::span<const float> ir, ConvKernels kernels)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  if (kernels == ConvKernels::automatic && cpu_has_avx512()) m.mac = mac_avx512;
  const long len = std::max<long>(1, static_cast<long>(ir.size()));
  m.k = static_cast<int>((len + kP - 1) / kP);
  const auto kb = static_cast<std::size_t>(m.k) * kBinsPad;
  const auto fb = static_cast<std::size_t>(std::max(1, m.k - 1)) * kBinsPad;
  m.h_re = fbuf(kb);
  m.h_im = fbuf(kb);
  m.h0s_re = fbuf(kBinsPad);
  m.h0s_im = fbuf(kBinsPad);
  m.fdl_re = fbuf(fb);
  m.fdl_im = fbuf(fb);
  m.aprev_re = fbuf(kBinsPad);
  m.aprev_im = fbuf(kBinsPad);
  m.a_re = fbuf(kBinsPad);
  m.a_im = fbuf(kBinsPad);
  m.y_re = fbuf(kBinsPad);
  m.y_im = fbuf(kBinsPad);
  m.acc_re = fbuf(kBinsPad);
  m.acc_im = fbuf(kBinsPad);
  m.tin = fbuf(kN);
  m.tout = fbuf(kN);
  m.sign = fbuf(kBinsPad);
  m.h0.assign(kP, 0.0f);
  m.cur_rev.assign(kP, 0.0f);
  m.pre.assign(kP, 0.0f);
  {
    std::lock_guard lock(planner_lock());
    fftwf_iodim dim{kN, 1, 1};
    m.fwd = fftwf_plan_guru_split_dft_r2c(1, &dim, 0, nullptr, m.tin.get(), m.a_re.get(), m.a_im.get(),
                                          FFTW_MEASURE);
    m.inv = fftwf_plan_guru_split_dft_c2r(1, &dim, 0, nullptr, m.acc_re.get(), m.acc_im.get(), m.tout.get(),
                                          FFTW_MEASURE);
  }
  if (m.fwd == nullptr || m.inv == nullptr) throw std::runtime_error("Couldn't prepare the cabinet convolution.");
  // Planning may scribble on the arrays: clear them, then fill the spectra.
  for (float* p : {m.tin.get(), m.tout.get()}) std::memset(p, 0, sizeof(float) * kN);
  for (float* p : {m.a_re.get(), m.a_im.get(), m.acc_re.get(), m.acc_im.get()})
    std::memset(p, 0, sizeof(float) * kBinsPad);
  const float scale = 1.0f / static_cast<float>(kN);
  for (int j = 0; j < m.k; ++j) {
    float* t = m.tin.get();
    std::memset(t, 0, sizeof(float) * kN);
    for (int i = 0; i < kP; ++i) {
      const std::size_t src = static_cast<std::size_t>(j) * kP + static_cast<std::size_t>(i);
      t[i] = src < ir.size() ? ir[src] * scale : 0.0f;
    }
    fftwf_execute(m.fwd);
    std::memcpy(m.h_re.get() + static_cast<std::ptrdiff_t>(j) * kBinsPad, m.a_re.get(), sizeof(float) * kBinsPad);
    std::memcpy(m.h_im.get() + static_cast<std::ptrdiff_t>(j) * kBinsPad, m.a_im.get(), sizeof(float) * kBinsPad);
  }
  for (int b = 0; b < kBinsPad; ++b) {
    const float s = b >= kBins ? 0.0f : (b % 2 == 0 ? 1.0f : -1.0f);
    m.sign.get()[b] = s;
    m.h0s_re.get()[b] = m.h_re.get()[b] * s;
    m.h0s_im.get()[b] = m.h_im.get()[b] * s;
  }
  for (int i = 0; i < kP && static_cast<std::size_t>(i) < ir.size(); ++i) m.h0[static_cast<std::size_t>(i)] = ir[static_cast<std::size_t>(i)];
  std::memset(m.tin.get(), 0, sizeof(float) * kN);
  std::memset(m.a_re.get(), 0, sizeof(float) * kBinsPad);
  std::memset(m.a_im.get(), 0, sizeof(float) * kBinsPad);
}

PartitionedConvolver::~PartitionedConvolver() {
  std::lock_guard lock(planner_lock());
  if (impl_->fwd != nullptr) fftwf_destroy_plan(impl_->fwd);
  if (impl_->inv != nullptr) fftwf_destroy_plan(impl_->inv);
}

int PartitionedConvolver::partitions() const noexcept { return impl_->k; }

void PartitionedConvolver::process(const float* in, float* out, long n) noexcept {
  Impl& m = *impl_;
  long i = 0;
  while (i < n) {
    if (m.pos == 0 && n - i >= kP) {
      m.whole_frame(in + i, out + i);
      i += kP;
    } else {
      const long take = std::min<long>(n - i, kP - m.pos);
      m.samples(in + i, out + i, take);
      i += take;
    }
  }
}

// ---------------------------------------------------------------- direct form

namespace {
constexpr long kDirectChunk = 256;
}

DirectConvolver::DirectConvolver(std::span<const float> ir)
    : ir_(ir.begin(), ir.end()), hist_(ir.empty() ? 0 : ir.size() - 1 + kDirectChunk, 0.0f) {
  if (ir_.empty()) ir_.push_back(0.0f), hist_.assign(kDirectChunk, 0.0f);
}

void DirectConvolver::process(const float* in, float* out, long n) noexcept {
  const long m = static_cast<long>(ir_.size());
  float* ext = hist_.data();
  for (long done = 0; done < n;) {
    const long c = std::min(kDirectChunk, n - done);
    std::memcpy(ext + (m - 1), in + done, sizeof(float) * static_cast<std::size_t>(c));
    for (long k = 0; k < c; ++k) {
      float s = 0.0f;
      for (long j = 0; j < m; ++j) s += ir_[static_cast<std::size_t>(j)] * ext[k + m - 1 - j];
      out[done + k] = s;
    }
    // The tail: the last m-1 samples of ext.
    std::memmove(ext, ext + c, sizeof(float) * static_cast<std::size_t>(m - 1));
    done += c;
  }
}

}  // namespace gv::amp
