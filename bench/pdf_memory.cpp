// Peak memory of writing a multipage PDF: writes N pages of W x H 24-bit colour into one document
// and prints the process's peak resident size, so that the figure for 2 pages and for 200 pages can
// be compared (the encoded pages wait in a temporary file, not in memory).
//   pdf_memory PAGES [WIDTH HEIGHT [COMPRESSION]]   (compression: none, rle, lzw, g4 for 1-bit pages)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "imageio/imageio.h"
#include "imageio/librarystartup.h"
#include "imaging/startup.h"
#include "imaging/tempfile.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PAGES [WIDTH HEIGHT [none|rle|lzw|g4]]\n", argv[0]);
    return 2;
  }
  const int pages = std::atoi(argv[1]);
  const int w = argc > 3 ? std::atoi(argv[2]) : 1500;
  const int h = argc > 3 ? std::atoi(argv[3]) : 1000;
  const std::string mode = argc > 4 ? argv[4] : "none";
  LibraryStartup();
  {
    TImageIO io;
    const bool bw = mode == "g4";
    io.IEBitmap()->Allocate(w, h, bw ? ie1g : ie24RGB);
    for (int y = 0; y < h; ++y) {
      auto* row = static_cast<uint8_t*>(io.IEBitmap()->ScanLine(y));
      const int n = io.IEBitmap()->RowLen();
      for (int i = 0; i < n; ++i) row[i] = uint8_t((i * 7 + y * 13) ^ (i >> 3));
    }
    io.Params().PDF_Compression = mode == "rle" ? ioPDF_RLE : mode == "lzw" ? ioPDF_LZW : bw ? ioPDF_G4FAX : ioPDF_UNCOMPRESSED;
    std::string out;
    MakeTempFileName("pdfmem", IETempFolder(), out);
    out += ".pdf";
    const auto start = std::chrono::steady_clock::now();
    io.CreatePDFFile(out);
    for (int i = 0; i < pages; ++i) io.SaveToPDF();
    io.ClosePDFFile();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::FILE* f = std::fopen(out.c_str(), "rb");
    long size = 0;
    if (f) {
      std::fseek(f, 0, SEEK_END);
      size = std::ftell(f);
      std::fclose(f);
    }
    std::remove(out.c_str());
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("pages=%d size_mib=%.1f seconds=%.2f peak_rss_mib=%.1f\n", pages, double(size) / 1048576.0, seconds,
                double(ru.ru_maxrss) / 1024.0);
  }
  LibraryShutdown();
  return 0;
}
