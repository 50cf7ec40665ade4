// The conversion job most engine tests run: PDF pages of Sources into Folder/Name.pdf.
#pragma once

#include <QString>
#include <QStringList>
#include <ctime>
#include <string>

#include "engine/records.h"

// Pdf holds the page options and must outlive the job. One document unless OneDocument is false.
inline TConvertInfo PdfJob(const std::string& Folder, const QStringList& Sources, TPdfFormatInfo& Pdf,
                           const QString& Name = "out", bool OneDocument = true) {
  TConvertInfo info;
  info.DesFolder = QString::fromStdString(Folder);
  info.EdtName = Name;
  info.ImageCount = int32_t(Sources.size());
  info.Format = ifPdf;
  info.SrcFiles = Sources;
  info.PFormatInfo = &Pdf;
  info.InOneDoc = OneDocument;
  return info;
}

// A clock for PdfClock that always says 1 January 2024, so that two runs write the same bytes.
inline std::tm FixedPdfClock() {
  std::tm t{};
  t.tm_year = 124;
  t.tm_mday = 1;
  return t;
}
