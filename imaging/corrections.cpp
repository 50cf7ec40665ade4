#include "imaging/corrections.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "imaging/helpers.h"
#include "imaging/pixelops.h"
#include "imaging/startup.h"

namespace {

// The pixels of an ie24RGB image as one block of rows (3 bytes a pixel, no padding), so that a
// filter can read any row whatever the image's storage.
std::vector<uint8_t> ReadPixels(TIEBitmap& Bitmap) {
  const size_t rowBytes = size_t(Bitmap.Width()) * 3;
  std::vector<uint8_t> px(rowBytes * size_t(Bitmap.Height()));
  for (int32_t y = 0; y < Bitmap.Height(); ++y)
    std::memcpy(px.data() + rowBytes * size_t(y), Bitmap.ScanLine(y), rowBytes);
  return px;
}

void WritePixels(TIEBitmap& Bitmap, const std::vector<uint8_t>& Pixels) {
  const size_t rowBytes = size_t(Bitmap.Width()) * 3;
  for (int32_t y = 0; y < Bitmap.Height(); ++y)
    std::memcpy(Bitmap.ScanLine(y), Pixels.data() + rowBytes * size_t(y), rowBytes);
  Bitmap.ReleaseRows();
}

uint8_t RoundByte(double v) { return uint8_t(ClampByte(ClampRound(v))); }

// One extended box filter of radius L + A along a line of N values: each value becomes the mean of
// the 2L + 1 values around it plus A times each of the next two, over 2L + 1 + 2A. Values beyond the
// ends repeat the end values.
void BoxPass(const float* In, float* Out, int32_t N, int32_t L, double A) {
  auto at = [&](int64_t i) -> double { return In[i < 0 ? 0 : (i >= N ? N - 1 : i)]; };
  // The window around the first value: L copies of In[0] before it, then In[0..L] (the part past
  // the end repeating In[N - 1]).
  const int64_t inside = std::min<int64_t>(L, N - 1);
  double sum = double(L) * In[0];
  for (int64_t j = 0; j <= inside; ++j) sum += In[j];
  sum += double(int64_t(L) - inside) * In[N - 1];
  const double norm = 1.0 / (2.0 * L + 1.0 + 2.0 * A);
  for (int32_t i = 0; i < N; ++i) {
    Out[i] = float((sum + A * (at(int64_t(i) - L - 1) + at(int64_t(i) + L + 1))) * norm);
    sum += at(int64_t(i) + L + 1) - at(int64_t(i) - L);
  }
}

// Three extended box filters whose variances add up to Sigma squared (Gwosdek, Grewenig, Bruhn and
// Weickert, "Theoretical foundations of Gaussian convolution by extended box filtering").
constexpr int kPasses = 3;
void BoxRadius(double Sigma, int32_t& L, double& A) {
  const double s2 = Sigma * Sigma / kPasses;
  const double l = std::floor((std::sqrt(12.0 * s2 + 1.0) - 1.0) / 2.0);
  A = (2 * l + 1) * (l * (l + 1) - 3 * s2) / (6 * (s2 - (l + 1) * (l + 1)));
  L = ClampTrunc(l);
}

// Blurs the line of N values found Stride bytes apart from First, in place.
void BlurLine(uint8_t* First, int64_t Stride, int32_t N, int32_t L, double A, std::vector<float>& a,
              std::vector<float>& b) {
  for (int32_t i = 0; i < N; ++i) a[size_t(i)] = First[Stride * i];
  for (int p = 0; p < kPasses; ++p) {
    BoxPass(a.data(), b.data(), N, L, A);
    a.swap(b);
  }
  for (int32_t i = 0; i < N; ++i) First[Stride * i] = RoundByte(a[size_t(i)]);
}

void BlurPixels(std::vector<uint8_t>& Pixels, int32_t W, int32_t H, double Sigma) {
  int32_t L = 0;
  double A = 0;
  BoxRadius(Sigma, L, A);
  std::vector<float> a(size_t(std::max(W, H))), b(a.size());
  const int64_t rowBytes = int64_t(W) * 3;
  for (int32_t y = 0; y < H; ++y)
    for (int c = 0; c < 3; ++c) BlurLine(Pixels.data() + rowBytes * y + c, 3, W, L, A, a, b);
  for (int32_t x = 0; x < W; ++x)
    for (int c = 0; c < 3; ++c) BlurLine(Pixels.data() + int64_t(x) * 3 + c, rowBytes, H, L, A, a, b);
}

// Larger deviations blur every pixel into the mean of its line anyway; the cap keeps the box sums
// in range.
constexpr double kMaxSigma = 1e5;

bool Blurrable(TIEBitmap& Bitmap, double Sigma) {
  return Bitmap.PixelFormat() == ie24RGB && !Bitmap.IsEmpty() && std::isfinite(Sigma) && Sigma > 0;
}

}  // namespace

void AdjustColorsRgb24(TIEBitmap& Bitmap, bool Grayscale, int32_t Brightness, int32_t Contrast, int32_t Saturation) {
  if (Bitmap.PixelFormat() != ie24RGB || Bitmap.IsEmpty()) return;
  Brightness = std::clamp(Brightness, -100, 100);
  Contrast = std::clamp(Contrast, -100, 100);
  Saturation = std::clamp(Saturation, -100, 100);
  if (!Grayscale && Brightness == 0 && Contrast == 0 && Saturation == 0) return;
  // Brightness and contrast through one table; saturation needs the pixel's grey level.
  uint8_t table[256];
  const int32_t shift = ClampRound(Brightness * 255 / 100.0);
  for (int32_t c = 0; c < 256; ++c) {
    const int32_t bright = ClampByte(c + shift);
    table[c] = RoundByte(128 + std::nearbyint((bright - 128) * (100 + Contrast) / 100.0));
  }
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  for (int32_t y = 0; y < h; ++y) {
    auto* p = static_cast<uint8_t*>(Bitmap.ScanLine(y));
    for (int32_t x = 0; x < w; ++x, p += 3) {
      int32_t b = p[0], g = p[1], r = p[2];
      if (Grayscale) b = g = r = ClampByte(G8(r, g, b));
      b = table[b];
      g = table[g];
      r = table[r];
      if (Saturation != 0) {
        const int32_t grey = ClampByte(G8(r, g, b));
        const double f = (100 + Saturation) / 100.0;
        b = RoundByte(grey + std::nearbyint((b - grey) * f));
        g = RoundByte(grey + std::nearbyint((g - grey) * f));
        r = RoundByte(grey + std::nearbyint((r - grey) * f));
      }
      p[0] = uint8_t(b);
      p[1] = uint8_t(g);
      p[2] = uint8_t(r);
    }
  }
  Bitmap.ReleaseRows();
}

void GaussianBlurRgb24(TIEBitmap& Bitmap, double Sigma) {
  if (!Blurrable(Bitmap, Sigma)) return;
  std::vector<uint8_t> px = ReadPixels(Bitmap);
  BlurPixels(px, Bitmap.Width(), Bitmap.Height(), std::min(Sigma, kMaxSigma));
  WritePixels(Bitmap, px);
}

void UnsharpMaskRgb24(TIEBitmap& Bitmap, double Sigma, int32_t Amount) {
  if (!Blurrable(Bitmap, Sigma) || Amount <= 0) return;
  std::vector<uint8_t> px = ReadPixels(Bitmap);
  std::vector<uint8_t> blurred = px;
  BlurPixels(blurred, Bitmap.Width(), Bitmap.Height(), std::min(Sigma, kMaxSigma));
  const double f = Amount / 100.0;
  for (size_t i = 0; i < px.size(); ++i) {
    const int32_t c = px[i];
    px[i] = RoundByte(c + std::nearbyint((c - blurred[i]) * f));
  }
  WritePixels(Bitmap, px);
}
