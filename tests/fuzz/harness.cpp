#include "harness.h"

#include <cstdio>
#include <cstdlib>

#include "imageio/imageio.h"
#include "imaging/iebitmap.h"
#include "imageio/librarystartup.h"
#include "imaging/startup.h"
#include "imaging/streams.h"

#ifdef PICPDF_FUZZ_DRAWN
#include <QGuiApplication>

#include "engine/canvas_qt.h"
#endif

std::function<void(const std::vector<uint8_t>&)> FuzzPdfSink;

// Called once by libFuzzer before the first input, and by the replay executable's main.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!SetIEPixelLimit(kFuzzPixelLimit)) FuzzFail("the library was started before the harness");
  LibraryStartup();
#ifdef PICPDF_FUZZ_DRAWN
  // The drawn formats are drawn by Qt, which needs a GUI application (fonts, painting) for the
  // whole run; it gets its own arguments, not the fuzzer's.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static int qtArgc = 1;
  static char qtName[] = "fuzz";
  static char* qtArgv[] = {qtName, nullptr};
  static QGuiApplication* app = new QGuiApplication(qtArgc, qtArgv);
  (void)app;
  InstallQtDrawing();
#endif
  return 0;
}

void FuzzFail(const char* What) {
  std::fprintf(stderr, "fuzz check failed: %s\n", What);
  std::abort();
}

namespace {
void WritePdf(TImageIO& IO) {
  TMemoryStream pdf;
  IO.SaveToStreamPDF(pdf);
  if (IO.Aborting()) FuzzFail("a decoded image could not be written as a PDF page");
  if (FuzzPdfSink) FuzzPdfSink(pdf.Bytes());
}
}  // namespace

void FuzzCheckLoad(TImageIO& IO) {
  if (IO.Aborting()) return;
  TIEBitmap* b = IO.IEBitmap();
  if (!b || !IEPixelsWithinLimit(b->Width(), b->Height()))
    FuzzFail("a load reported success without an image within the pixel limit");
  WritePdf(IO);
}

void FuzzWritePdf(TIEBitmap& Bitmap, const TIOParamsVals* Params) {
  if (!IEPixelsWithinLimit(Bitmap.Width(), Bitmap.Height())) FuzzFail("a decoded image is beyond the pixel limit");
  auto io = TImageIO::CreateFromBitmap(&Bitmap);
  if (Params) io->AssignParams(*Params);
  WritePdf(*io);
}
