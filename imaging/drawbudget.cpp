#include "imaging/drawbudget.h"

#include <algorithm>

namespace {

// a * b, held at the largest value instead of overflowing (both not negative).
int64_t SaturatedProduct(int64_t a, int64_t b) {
  if (a <= 0 || b <= 0) return 0;
  return a > INT64_MAX / b ? INT64_MAX : a * b;
}

}  // namespace

TIEDrawBudget::TIEDrawBudget(int64_t PagePixels, int64_t FileBytes) {
  const int64_t page = SaturatedProduct(PagePixels, kWorkPerPagePixel);
  const int64_t file = SaturatedProduct(FileBytes, kWorkPerFileByte);
  fCapacity = page > INT64_MAX - file ? INT64_MAX : page + file;
}

bool TIEDrawBudget::Charge(int64_t Work) {
  Work = std::max<int64_t>(Work, 0);
  if (fSpent || Work > fCapacity - fUsed) {
    fSpent = true;
    return false;
  }
  fUsed += Work;
  return true;
}
