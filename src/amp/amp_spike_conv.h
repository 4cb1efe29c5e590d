#pragma once
// Zero-latency partitioned convolution of a mono stream with a fixed impulse
// response, for blocks of any length.
//
// The response is cut into K partitions of kPart taps. The input is cut into
// frames of kPart samples. With A_j the spectrum of frame j zero-extended to
// 2*kPart points, H_k that of partition k and S = (-1)^bin (a shift by half
// the transform), the spectrum of the overlap-save buffer [frame j-1, frame
// j] is X_j = A_{j-1} + S*A_j, and output frame g is the second half of
// IFFT(sum_k H_k X_{g-k}). Everything except frame g's own term H_0 S A_g is
// known when frame g-1 completes, so it is accumulated then ("pre"). When a
// call holds a whole frame aligned to the partition grid, the frame's own
// term is added in the frequency domain (one forward and one inverse
// transform per frame, like a plain uniformly partitioned convolution);
// otherwise each sample adds it directly in the time domain
// (sum_{j<=pos} h[j] x[pos-j]), so outputs never wait for a frame to fill.
// Both paths give the direct form's samples to float precision.
//
// The frequency-domain sums run on AVX-512 when the CPU has it, else on the
// baseline instruction set; both give the direct form's samples to float
// precision.
//
// Plans are made at construction (FFTW, serialised by a process-wide lock);
// process() only executes them.

#include <memory>
#include <span>
#include <vector>

namespace gv::amp {

// Which code sums the spectra: the fastest the CPU runs, or the baseline.
enum class ConvKernels { automatic, generic };

class PartitionedConvolver {
 public:
  static constexpr int kPart = 64;

  explicit PartitionedConvolver(std::span<const float> ir, ConvKernels kernels = ConvKernels::automatic);
  PartitionedConvolver(const PartitionedConvolver&) = delete;
  PartitionedConvolver& operator=(const PartitionedConvolver&) = delete;
  ~PartitionedConvolver();

  // y = ir * x with the input history carried from call to call. in and out
  // may be the same buffer. Any n >= 0. Audio thread safe.
  void process(const float* in, float* out, long n) noexcept;

  [[nodiscard]] int partitions() const noexcept;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The direct form: y[k] = sum_j ir[j] x[k - j] over the carried history.
class DirectConvolver {
 public:
  explicit DirectConvolver(std::span<const float> ir);
  void process(const float* in, float* out, long n) noexcept;

 private:
  std::vector<float> ir_;
  std::vector<float> hist_;  // the last M-1 inputs, then room for one block
};

}  // namespace gv::amp
