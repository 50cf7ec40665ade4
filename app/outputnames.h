// The output settings of the main window that do not need the window: the page sizes and
// compressions of its lists, the names of separate files and the preview of the output name.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

#include "engine/records.h"

class QWidget;

struct TPageSizeItem {
  const char* Item;
  int32_t Width;   // points
  int32_t Height;  // points
};
inline constexpr int32_t kPageSizeCount = 13;
extern const TPageSizeItem kPageSizes[kPageSizeCount];
// The page size of a page-size list index; A3 (842 x 1191) for an index outside the list.
void PageSizeOf(int32_t Index, int32_t& Width, int32_t& Height);

// The compression list ("No Compression", "DCT-JPEG Compression", "LZW Compression") and the page
// compression each entry names: uncompressed, JPEG, LZW.
QStringList CompressionItems();
int32_t PdfCompressionOf(int32_t Index);

QStringList PrefixItems();
QStringList SuffixItems();          // prefix OriginalName
QStringList TextSuffixItems();      // prefix Text: "Counter" alone

// The counter of the source at Position (0-based): three digits up to 099, plainly from 100.
QString CounterText(int32_t Position);
// The part the suffix index appends for the source at Position (the counter for index 0 with the
// prefix Text), with the date and time parts taken from Now.
QString SuffixPart(int32_t SufIdx, bool PrefixText, int32_t Position, const QDateTime& Now);
// The preview text of a suffix index ("001", "YYYY.MM.DD", ...).
QString SuffixPreview(int32_t SufIdx, bool PrefixText);
// The text of the output-name label.
QString NamePreview(bool InOneDoc, int32_t PreNameIdx, int32_t SufNameIdx, const QString& EdtName);

// Turns an answer of the same-name dialog into an output path, "skip", or empty (cancel). BaseName
// becomes the new name on Rename. The last Kept UTF-16 units of BaseName (its suffix) stay whole
// when the rename counter needs room (MakeUniqueName).
QString ResolveSameNameOf(bool ApplyToAll, int32_t Answer, const QString& Dir, const QString& Ext,
                          const QStringList& Reserved, QString& BaseName, QWidget* Owner, int32_t Kept = 0);

// The output path (or "skip") of every source in separate-files mode, asking through the same-name
// dialogs where a name is taken on disk or by an earlier source. Info gives the destination folder,
// the prefix and suffix indexes, the name text and the format; with OriginalFolder each output lies
// beside its source. A name too long for the file system is cut before its suffix. An empty name
// stops the building (only the names made so far are returned); a name text that cannot name a file,
// a path longer than the system accepts, or Cancel in a dialog returns an empty list. Tails, when
// given, receives how each name ends (one per name returned), for the job's DesTails.
QStringList BuildDestFiles(const QStringList& Sources, const TConvertInfo& Info, bool OriginalFolder,
                           QWidget* Owner, std::vector<TDesNameTail>* Tails = nullptr);

// The first folder holding one of Sources that exists and in which no file can be created (with a
// separator at its end); empty when outputs can be written beside every source.
QString UnwritableSourceFolder(const QStringList& Sources);
