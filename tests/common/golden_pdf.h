// The one-page document that both the PDF object model and the page writer must reproduce byte for
// byte: a 16 x 2 black-and-white image (first row white, second black), uncompressed, on a 595 x 842
// page, titled Scan, closed on 31 January 2024 at 23:59:59.
#pragma once

#include <string>

inline const std::string& OnePagePdf() {
  using namespace std::string_literals;
  static const std::string kOnePage =
    "%PDF-1.4\n%\xC8\xD2\xF0\xFE\n"
    "1 0 obj\n<< /Type /Catalog\n/Pages 6 0 R\n>>\nendobj\n"
    "2 0 obj\n<< /ProcSet [/PDF /ImageB ]\n/XObject << /lm1 3 0 R\n>>\n>>\nendobj\n"
    "3 0 obj\n<< /Type /XObject\n/Subtype /Image\n/Length 4\n/ColorSpace /DeviceGray\n/BitsPerComponent 1\n"
    "/Width 16\n/Height 2\n>>\nstream\n\xFF\xFF\x00\x00\nendstream\nendobj\n"s
    "4 0 obj\n<< /Length 31\n>>\nstream\nq\n595 0 0 74 0 768 cm\n/lm1 Do\nQ\nendstream\nendobj\n"
    "5 0 obj\n<< /Type /Page\n/Resources 2 0 R\n/MediaBox [0 0 595 842 ]\n/Contents 4 0 R\n/Parent 6 0 R\n>>\n"
    "endobj\n"
    "6 0 obj\n<< /Type /Pages\n/Kids [5 0 R ]\n/Count 1\n>>\nendobj\n"
    "7 0 obj\n<< /Title (Scan)\n/CreationDate (D:20240131235959)\n>>\nendobj\n"
    "xref\n0 8\n0000000000 65535 f \n0000000015 00000 n \n0000000064 00000 n \n0000000136 00000 n \n"
    "0000000284 00000 n \n0000000365 00000 n \n0000000470 00000 n \n0000000528 00000 n \n"
    "trailer\n<< /Size 8\n/Root 1 0 R\n/Info 7 0 R\n>>\nstartxref\n596\n%%EOF\n";
  return kOnePage;
}
