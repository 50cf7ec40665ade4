/*
 * Blurs the plane with two one-dimensional passes, along rows into a scratch buffer and then along
 * columns back, so the work per value grows with the kernel's width and not its square. Both
 * passes stay in double precision, and rounding to bytes happens once, at the end.
 */
#include "platform/alphablur_qt.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

void GaussianBlurAlpha(std::vector<uint8_t>& Alpha, int32_t W, int32_t H, double Radius) {
  if (!std::isfinite(Radius) || W <= 0 || H <= 0 || Alpha.size() < size_t(W) * size_t(H)) return;
  const int32_t reach = int32_t(std::ceil(std::max(Radius, 0.0)));
  if (reach <= 0) return;
  // The floor keeps sigma from shrinking towards zero: Radius 0.6 gives reach 1 and sigma 0.5, not
  // 0.2.
  const double sigma = std::max(Radius / 3, 0.5);
  std::vector<double> k(size_t(2 * reach + 1));
  double sum = 0;
  for (int32_t i = -reach; i <= reach; ++i) sum += k[size_t(i + reach)] = std::exp(-(i * i) / (2 * sigma * sigma));
  // With weights summing to 1, a uniform plane keeps its value.
  for (double& v : k) v /= sum;
  // One pass along rows or along columns, edges repeated.
  auto pass = [&](const std::vector<double>& In, std::vector<double>& Out, bool Rows) {
    const int32_t n = Rows ? W : H;
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x) {
        const int32_t at = Rows ? x : y;
        double acc = 0;
        for (int32_t i = -reach; i <= reach; ++i) {
          const int32_t p = std::clamp(at + i, 0, n - 1);
          acc += k[size_t(i + reach)] * In[Rows ? size_t(y) * size_t(W) + size_t(p) : size_t(p) * size_t(W) + size_t(x)];
        }
        Out[size_t(y) * size_t(W) + size_t(x)] = acc;
      }
  };
  std::vector<double> a(Alpha.begin(), Alpha.begin() + std::ptrdiff_t(size_t(W) * size_t(H))), tmp(a.size());
  pass(a, tmp, true);
  pass(tmp, a, false);
  for (size_t i = 0; i < a.size(); ++i) Alpha[i] = uint8_t(std::clamp(std::lround(a[i]), 0L, 255L));
}
