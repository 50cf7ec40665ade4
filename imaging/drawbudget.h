// The drawing work one page of a drawn format may cost: metafile records, vector objects with their
// shadows, and the layers of a layer file with their blends all charge one budget, sized from the
// page and the file's bytes. Work is counted in pixel operations: a pixel painted by a plain
// opaque fill counts 1, costlier painting counts its pixels several times (the weights below).
#pragma once

#include <cstdint>

class TIEDrawBudget {
 public:
  // What a page may cost per pixel, and what each byte of its file justifies beyond that.
  static constexpr int64_t kWorkPerPagePixel = 128;
  static constexpr int64_t kWorkPerFileByte = 256;

  // Weights of the kinds of painting, in plain pixels per pixel.
  static constexpr int64_t kPlainWeight = 1;     // a solid fill or an outline
  static constexpr int64_t kPatternWeight = 8;   // a hatched or patterned fill
  static constexpr int64_t kPictureWeight = 12;  // a picture scaled onto the page
  static constexpr int64_t kLayerWeight = 4;     // a layer drawn over those below it
  static constexpr int64_t kBlendWeight = 8;     // a layer combined with those below by its operation

  // What a load tells the user of a page whose budget ran out.
  static constexpr const char* kSpentNote =
      "Drawing it would take more work than its page and size justify: the page shows what was drawn until then.";

  // Without a page: unbounded.
  TIEDrawBudget() = default;
  // The budget of a page of PagePixels pixels drawn from a file of FileBytes bytes.
  TIEDrawBudget(int64_t PagePixels, int64_t FileBytes);

  // Takes Work from what is left. False when it is not there: nothing is taken, and the budget
  // stays spent, so that what would be drawn next is not drawn either.
  bool Charge(int64_t Work);
  bool Spent() const { return fSpent; }
  int64_t Used() const { return fUsed; }
  int64_t Capacity() const { return fCapacity; }

 private:
  int64_t fCapacity = INT64_MAX;
  int64_t fUsed = 0;
  bool fSpent = false;
};
