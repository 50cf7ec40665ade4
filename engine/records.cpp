/*
 * Table and list lookups that answer a miss with an empty string or 0.
 */
#include "engine/records.h"

QString GetFormatExt(TImageFormat Format) {
  // Must stay in the order of TImageFormat: ifTiff is 5, so kExt[5] gives "tif".
  static const char* const kExt[] = {"jpg", "bmp", "png", "pdf", "tga", "tif", "gif", "psd", "pcx", "ico"};
  const int32_t i = int32_t(Format);
  return i >= 0 && i < 10 ? QString::fromLatin1(kExt[i]) : QString();
}

float GetRotateAngle(const TRotateInfoList* List, const QString& FileName) {
  if (!List) return 0;
  for (const auto& item : List->InfoList)
    if (item.FileName == FileName) return item.Angle;
  return 0;
}
