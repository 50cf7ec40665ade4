/*
 * Turns list indexes into page sizes, compression values and name parts, and builds the output
 * paths from them. BuildDestFiles joins folder, name, suffix and extension for each source,
 * settles clashes first with paths already in its result and then with files on disk, and passes
 * the user's answer to ResolveSameNameOf. NamePreview applies the same joining rule to placeholder
 * texts. No state is kept between calls, but the entry order in CompressionItems and SuffixItems
 * must match the cases and tables that read those indexes.
 */
#include "app/outputnames.h"

#include <QFileInfo>
#include <memory>

#include "engine/dialogs.h"
#include "engine/pathutils.h"
#include "imaging/ioparams.h"
#include "platform/messagebox_qt.h"

namespace {
// The folder of a source file, with its separator.
QString SourceFolder(const QString& Source) {
  // lastIndexOf gives -1 for an absent separator, so a path without either one yields left(0), an
  // empty folder. For "C:\a/b.png" the indexes are 4 and 2, and the first five characters are
  // returned.
  return Source.left(std::max(Source.lastIndexOf(u'/'), Source.lastIndexOf(u'\\')) + 1);
}
}  // namespace

// ISO 216 sizes for the A and B series, ANSI sizes for the rest; points (1/72 inch) rounded to the
// nearest whole point. The list's indexes are kept in config.ini.
const TPageSizeItem kPageSizes[kPageSizeCount] = {
    {"A0 841 x 1189 mm", 2384, 3370},     {"A1 594 x 841 mm", 1684, 2384},
    {"A2 420 x 594 mm", 1191, 1684},      {"A3 297 x 420 mm", 842, 1191},
    {"A4 210 x 297 mm", 595, 842},        {"A5 148 x 210 mm", 420, 595},
    {"A6 105 x 148 mm", 298, 420},        {"B5 176 x 250 mm", 499, 709},
    {"letter 8.5 x 11 inch", 612, 792},   {"Legal 8.5 x 14 inch", 612, 1008},
    {"ledger 17 x 11 inch", 1224, 792},   {"Tabloid 11 x 17 inch", 792, 1224},
    {"ANSI C 17 x 22 inch", 1224, 1584},
};

void PageSizeOf(int32_t Index, int32_t& Width, int32_t& Height) {
  // No entry chosen: A3.
  const TPageSizeItem& item = kPageSizes[Index >= 0 && Index < kPageSizeCount ? Index : 3];
  Width = item.Width;
  Height = item.Height;
}

QStringList CompressionItems() {
  return {QStringLiteral("No Compression"), QStringLiteral("DCT-JPEG Compression"), QStringLiteral("LZW Compression")};
}

int32_t PdfCompressionOf(int32_t Index) {
  switch (Index) {
    case 0: return ioPDF_UNCOMPRESSED;
    case 2: return ioPDF_LZW;
    default: return ioPDF_JPEG;
  }
}

QStringList PrefixItems() { return {QStringLiteral("OriginalName"), QStringLiteral("Text")}; }

QStringList SuffixItems() {
  return {QStringLiteral("None"), QStringLiteral("Counter"), QStringLiteral("Date"),   QStringLiteral("Year"),
          QStringLiteral("Month"), QStringLiteral("Day"),    QStringLiteral("Time"),   QStringLiteral("Hour"),
          QStringLiteral("Minute"), QStringLiteral("Second")};
}

QStringList TextSuffixItems() { return {QStringLiteral("Counter")}; }

QString CounterText(int32_t Position) {
  // Position 0 gives 001, 98 gives 099 and 99 gives 100, which fills three digits without padding.
  const int32_t n = Position + 1;
  return n <= 99 ? QString::number(n).rightJustified(3, u'0') : QString::number(n);
}

// The cases are positions in SuffixItems. Index 0 and unknown indexes give an empty string, for
// which BuildDestFiles adds no underscore either. In Qt formats MM is the month and mm the minute;
// dots join the time because Windows file names can't hold a colon.
QString SuffixPart(int32_t SufIdx, bool PrefixText, int32_t Position, const QDateTime& Now) {
  if (PrefixText) return CounterText(Position);  // the list holds "Counter" alone
  switch (SufIdx) {
    case 1: return CounterText(Position);
    case 2: return Now.toString(QStringLiteral("yyyy.MM.dd"));
    case 3: return Now.toString(QStringLiteral("yyyy"));
    case 4: return Now.toString(QStringLiteral("MM"));
    case 5: return Now.toString(QStringLiteral("dd"));
    case 6: return Now.toString(QStringLiteral("HH.mm.ss"));
    case 7: return Now.toString(QStringLiteral("HH"));
    case 8: return Now.toString(QStringLiteral("mm"));
    case 9: return Now.toString(QStringLiteral("ss"));
    default: return QString();
  }
}

QString SuffixPreview(int32_t SufIdx, bool PrefixText) {
  if (PrefixText) return QStringLiteral("001");
  static const char* const kPreview[] = {"", "001", "YYYY.MM.DD", "YYYY", "MM", "DD", "HH.MM.SS", "HH", "MM", "SS"};
  return SufIdx >= 0 && SufIdx < 10 ? QString::fromLatin1(kPreview[SufIdx]) : QString();
}

QString NamePreview(bool InOneDoc, int32_t PreNameIdx, int32_t SufNameIdx, const QString& EdtName) {
  QString text;
  if (InOneDoc) {
    text = EdtName;
  } else {
    text = PreNameIdx == 1 ? EdtName : QStringLiteral("{Original Name}");
    const QString part = SuffixPreview(SufNameIdx, PreNameIdx == 1);
    // The underscore goes only between two non-empty parts: an empty text with the counter
    // previews as 001.pdf, the original name with suffix index 1 as {Original Name}_001.pdf.
    if (!part.isEmpty()) text = text.isEmpty() ? part : text + u'_' + part;
  }
  if (text.isEmpty()) return text;
  return ShortenWithEllipsis(text + QStringLiteral(".pdf"), 40, 2);
}

QString ResolveSameNameOf(bool ApplyToAll, int32_t Answer, const QString& Dir, const QString& Ext,
                          const QStringList& Reserved, QString& BaseName, QWidget* Owner, int32_t Kept) {
  const QString dir = IncludeTrailingSlash(Dir);
  switch (Answer) {
    case mrOk: {
      const QString path = dir + BaseName + Ext;
      // With ApplyToAll the path is returned without a look at the file. BuildDestFiles passes
      // true for a clash inside the list, where the file need not exist yet, and false for one on
      // disk, so the write check still runs there after the user ticked the box for all.
      if (ApplyToAll || IsFileWritable(path)) return path;
      const int r = MessageDlg(QStringLiteral("Can't overwrite file \"") + path +
                                   QStringLiteral("\"\r\nClick yes to rename this file, or no to skip this file"),
                               mtError, {mbYes, mbNo}, Owner);
      if (r != mrYes) return QStringLiteral("skip");
      QString unique;
      MakeUniqueName(dir, Ext, BaseName, unique, 1, Reserved, Kept);
      return dir + unique + Ext;
    }
    case mrRename: {
      QString unique;
      MakeUniqueName(dir, Ext, BaseName, unique, 1, Reserved, Kept);
      BaseName = unique;
      return dir + BaseName + Ext;
    }
    case mrSkip: return QStringLiteral("skip");
    default: return QString();
  }
}

QStringList BuildDestFiles(const QStringList& Sources, const TConvertInfo& Info, bool OriginalFolder,
                           QWidget* Owner, std::vector<TDesNameTail>* Tails) {
  if (Tails) Tails->clear();
  std::vector<TDesNameTail> tails;
  auto onDisk = std::make_unique<TSameNameMsgDlg>(Owner);
  onDisk->Initialize(QString(), QStringLiteral("The file already exists"), true);
  auto inList = std::make_unique<TSameNameMsgDlg>(Owner);
  inList->Initialize(QString(), QStringLiteral("File already exists in conversion list"), true);

  const QString ext = u'.' + GetFormatExt(Info.Format).toLower();
  // One answer serves both dialogs: once the box for all is ticked in either, later clashes of
  // both kinds reuse that answer without asking.
  int answer = mrCancel;
  bool applyToAll = false;
  QStringList result;
  const bool prefixText = Info.PreNameIdx == 1;
  if (prefixText) {
    const QString problem = FileNameProblem(Info.EdtName);
    if (!problem.isEmpty()) {
      MessageDlg(problem, mtInformation, {mbYes}, Owner);
      return {};
    }
  }
  for (int32_t i = 0; i < Sources.size(); ++i) {
    const QString& src = Sources[i];
    const QString folder = IncludeTrailingSlash(OriginalFolder ? SourceFolder(src) : Info.DesFolder);
    QString name = prefixText ? Info.EdtName : OutputBaseName(src);
    // The counter follows the position in Sources, so skipping the second of three leaves 001 and
    // 003. The clock is read anew for each source, and time parts can differ within one run.
    const QString part = SuffixPart(Info.sufNameIdx, prefixText, i, QDateTime::currentDateTime());
    const QString tail = part.isEmpty() ? QString() : name.isEmpty() ? part : u'_' + part;
    if (name.isEmpty() && tail.isEmpty()) {
      MessageDlg(QStringLiteral("File name can't be empty."), mtInformation, {mbYes}, Owner);
      break;
    }
    // A name too long for the file system loses the end of its first part; the suffix stays, also
    // when a rename adds its counter.
    name = FitNameBeforeTail(name, tail, ext);
    const int32_t kept = int32_t(tail.size());
    const QString candidate = folder + name + ext;
    if (PathTooLong(candidate)) {
      MessageDlg(PathTooLongText(candidate), mtError, {mbOK}, Owner);
      return {};
    }
    // How the name ends: its suffix, and the counter a Rename adds after it (MakeUniqueName).
    auto tailOf = [&, fitted = name](const QString& Path) {
      // fitted holds the name before any rename, since name itself may change below; a base that
      // differs from it marks a rename. The marker "skip" fails the extension test and gets
      // counter length 0.
      const QString base = Path.mid(folder.size(), Path.size() - folder.size() - ext.size());
      const bool renamed = Path.startsWith(folder) && Path.endsWith(ext) && base != fitted;
      return TDesNameTail{kept, renamed ? UniqueNameCounterLength(base) : 0};
    };
    QString path = candidate;
    // Looks at earlier results only, not at the disk. A rename here changes name, so a second
    // rename in the disk check below starts from the new one.
    if (result.contains(candidate)) {
      if (!applyToAll) {
        inList->SetFileName(candidate);
        answer = inList->ShowModal();
        applyToAll = inList->GetApplyToALL();
      }
      if (answer == mrCancel) return {};
      path = ResolveSameNameOf(true, answer, folder, ext, result, name, Owner, kept);
    }
    if (path != QStringLiteral("skip") && !path.isEmpty() && QFileInfo::exists(path)) {
      if (!applyToAll) {
        onDisk->SetFileName(path);
        answer = onDisk->ShowModal();
        applyToAll = onDisk->GetApplyToALL();
      }
      if (answer == mrCancel) return {};
      path = ResolveSameNameOf(false, answer, folder, ext, result, name, Owner, kept);
    }
    // Skipped sources are appended too, which keeps result[i] and tails[i] in step with
    // Sources[i].
    result.append(path);
    tails.push_back(tailOf(path));
  }
  if (Tails) *Tails = std::move(tails);
  return result;
}

QString UnwritableSourceFolder(const QStringList& Sources) {
  QStringList probed;
  for (const QString& src : Sources) {
    const QString folder = SourceFolder(src);
    // Sources without a folder part are passed over, and each folder is probed once however many
    // files it holds. Probe results other than fpNotWritable do not count against the folder.
    if (folder.isEmpty() || probed.contains(folder)) continue;
    probed << folder;
    if (ProbeFolderWritable(folder) == fpNotWritable) return folder;
  }
  return QString();
}
