/*
 * Handles the paths of a Linux program that also accepts "\" as a separator: splits and checks
 * names, finds free output names, probes and creates files and folders, and builds and reads the
 * image file filter. Name and path limits are counted in UTF-8 bytes, not characters, so
 * shortening goes through one byte counter that steps over whole characters. Paths are turned to
 * "/" and then to the file system's encoding before a system call sees them. Unique names combine
 * both halves: the base is cut to fit, then tried against the disk and a list of reserved paths.
 * Nothing is locked between a check and a later creation, so the creating calls use O_EXCL or
 * accept EEXIST.
 */
#include "engine/pathutils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <algorithm>
#include <cerrno>

#include "platform/programfolder.h"

namespace {
bool IsSep(QChar c) { return c == u'/' || c == u'\\'; }

qsizetype LastSep(const QString& s) {
  for (qsizetype i = s.size() - 1; i >= 0; --i)
    if (IsSep(s[i])) return i;
  return -1;
}

QByteArray Native(const QString& Path) { return QFile::encodeName(Path); }

// Any failure of stat counts as absent, not just a missing name. Links are followed, so a link
// whose target is gone is absent too.
bool Exists(const QString& Path) {
  struct stat st{};
  return ::stat(Native(Path).constData(), &st) == 0;
}

// Folders with "\" separators are read as "/".
QString Normalised(const QString& Path) {
  QString p = Path;
  p.replace(u'\\', u'/');
  return p;
}
}  // namespace

// An empty path stays empty: a slash added to it would turn "no folder" into the root.
QString IncludeTrailingSlash(const QString& Path) {
  if (Path.isEmpty() || IsSep(Path.back())) return Path;
  return Path + u'/';
}

// A path made of separators alone, such as "/", becomes empty.
QString ExcludeTrailingSlashes(const QString& Path) {
  qsizetype n = Path.size();
  while (n > 0 && IsSep(Path[n - 1])) --n;
  return Path.left(n);
}

// The dot must come after at least one character of the name: "/a/b.c" gives "b", while "/a/.x",
// "/a/b" and "/a.b/c" give an empty string.
QString ExtractBaseName(const QString& Path) {
  const qsizetype sep = LastSep(Path);
  const qsizetype dot = Path.lastIndexOf(u'.');
  if (dot < 0 || dot <= sep + 1) return QString();
  return Path.mid(sep + 1, dot - sep - 1);
}

QString ExtractNameAfterSlash(const QString& Path) { return Path.mid(LastSep(Path) + 1); }

// Only the last extension goes: "a.tar.gz" gives "a.tar" and ".config" gives "config". A name of
// dots alone gives an empty string.
QString OutputBaseName(const QString& Path) {
  const QString file = ExtractNameAfterSlash(Path);
  const qsizetype dot = file.lastIndexOf(u'.');
  auto withoutLeadingDots = [](const QString& s) {
    qsizetype i = 0;
    while (i < s.size() && s[i] == u'.') ++i;
    return s.mid(i);
  };
  // A dot at the start marks a hidden file, not an extension.
  QString base = withoutLeadingDots(dot > 0 ? file.left(dot) : file);
  // "...jpg": what stands before the last dot is dots alone; the rest names the file.
  if (base.isEmpty()) base = withoutLeadingDots(file);
  return base;
}

namespace {
// The bytes of UTF-8 that the character starting at S[I] takes, and the UTF-16 units it spans.
int32_t Utf8Length(const QString& S, qsizetype I, qsizetype& Units) {
  const char16_t c = S[I].unicode();
  Units = 1;
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  // A surrogate pair is one character of 4 bytes. Reporting two units makes callers step over
  // both, so a cut never falls between them.
  if (QChar::isHighSurrogate(c) && I + 1 < S.size() && QChar::isLowSurrogate(S[I + 1].unicode())) {
    Units = 2;
    return 4;
  }
  return 3;  // a lone surrogate is written as the replacement character
}

int64_t Utf8Length(const QString& S) {
  int64_t n = 0;
  qsizetype units = 1;
  for (qsizetype i = 0; i < S.size(); i += units) n += Utf8Length(S, i, units);
  return n;
}
}  // namespace

// Returns Name without Tail, cut so that the two together fit the limit. When Tail alone fills the
// room, the first character is already too much and the result is empty.
QString FitFileName(const QString& Name, const QString& Tail) {
  const int64_t room = kFileNameMaxBytes - Utf8Length(Tail);
  int64_t used = 0;
  qsizetype units = 1;
  for (qsizetype i = 0; i < Name.size(); i += units) {
    used += Utf8Length(Name, i, units);
    if (used > room) return Name.left(i);
  }
  return Name;
}

// Only Head is shortened. Tail is kept whole and is part of the result; After is counted but left
// for the caller to append.
QString FitNameBeforeTail(const QString& Head, const QString& Tail, const QString& After) {
  return FitFileName(Head, Tail + After) + Tail;
}

bool PathTooLong(const QString& Path) { return Utf8Length(Path) > kPathMaxBytes; }

QString PathTooLongText(const QString& Path) {
  return QStringLiteral("The path of the output file is too long:") + Path;
}

// An empty result means no problem was found. "\" is refused along with "/" because the path
// functions here would read it as a folder separator. Length is not checked here.
QString FileNameProblem(const QString& Name) {
  if (Name.contains(u'/') || Name.contains(u'\\'))
    return QStringLiteral("File name can't contain \"/\" or \"\\\".");
  if (Name.contains(QChar(u'\0'))) return QStringLiteral("File name can't contain a null character.");
  if (Name == QStringLiteral(".") || Name == QStringLiteral(".."))
    return QStringLiteral("File name can't be \".\" or \"..\".");
  return QString();
}

bool ListContains(const QString& Text, const QStringList& List) { return List.contains(Text, Qt::CaseSensitive); }

// Links are followed, and only a regular file passes, so folders and devices are refused. Both
// read and write access are needed.
bool IsFileWritable(const QString& Path) {
  struct stat st{};
  const QByteArray n = Native(Normalised(Path));
  if (::stat(n.constData(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(n.constData(), R_OK | W_OK) == 0;
}

// Tries Base with "_" and a counter until the name is neither on disk nor in Reserved. The last
// Kept characters of Base survive shortening: with Base "scan_5", Kept 2 and counter 1 the result
// is "scan_5_001", and a cut would shorten "scan". Name is given without Ext.
void MakeUniqueName(const QString& Folder, const QString& Ext, const QString& Base, QString& Name,
                    int32_t CounterStart, const QStringList& Reserved, int32_t Kept) {
  const qsizetype kept = std::clamp<qsizetype>(Kept, 0, Base.size());
  const QString head = Base.left(Base.size() - kept), tail = Base.right(kept);
  for (int32_t n = CounterStart;; ++n) {
    // The counter is padded to three digits: 7 gives "_007", 100 gives "_100".
    const QString suffix = u'_' + (n <= 99 ? QString::number(n).rightJustified(3, u'0') : QString::number(n));
    const QString candidate = FitNameBeforeTail(head, tail + suffix, Ext);
    // The disk check adds its own slash after Folder, but Reserved is compared with Folder exactly
    // as passed, so its entries must be spelled with the same prefix.
    if (!Exists(Normalised(Folder + u'/' + candidate + Ext)) && !Reserved.contains(Folder + candidate + Ext)) {
      Name = candidate;
      return;
    }
  }
}

// The underscore is counted: "scan_007" gives 4. Without an underscore the length is 0.
int32_t UniqueNameCounterLength(const QString& Name) {
  const qsizetype at = Name.lastIndexOf(u'_');
  return at < 0 ? 0 : int32_t(Name.size() - at);
}

// Creates a real file and removes it again, since permission bits alone don't reveal a read-only
// mount. The probe name grows until it is free, and O_EXCL keeps an existing file from being
// opened and then deleted.
int32_t ProbeFolderWritable(const QString& Folder) {
  const QString f = Folder.trimmed();
  if (f.isEmpty()) return fpEmpty;
  if (!FolderExists(f)) return fpMissing;
  QString probe = Normalised(f) + QStringLiteral("/0.a@m0");
  while (Exists(probe)) probe += u'0';
  const QByteArray n = Native(probe);
  const int fd = ::open(n.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fpNotWritable;
  ::close(fd);
  ::unlink(n.constData());
  return fpWritable;
}

// Creates the missing folders from the top down: "/a/b" tries "/a", then "/a/b". An empty path, or
// one of slashes alone, gives false.
bool ForceFolders(const QString& Path) {
  const QString p = ExcludeTrailingSlashes(Normalised(Path));
  if (p.isEmpty()) return false;
  qsizetype i = 0;
  while (i < p.size() && p[i] == u'/') ++i;  // the root is taken as existing
  while (i <= p.size()) {
    const qsizetype next = p.indexOf(u'/', i);
    const QString part = p.left(next < 0 ? p.size() : next);
    if (!part.isEmpty() && !FolderExists(part)) {
      // EEXIST is accepted because another thread or process may create the folder after the
      // check. If a plain file has the name, the final FolderExists gives false.
      if (::mkdir(Native(part).constData(), 0777) != 0 && errno != EEXIST) return false;
    }
    if (next < 0) break;
    i = next + 1;
  }
  return FolderExists(p);
}

// Fails when the file already exists, so its contents are never touched. Missing parent folders
// are created first.
bool CreateEmptyFile(const QString& Path) {
  const QString p = Normalised(Path);
  const qsizetype sep = LastSep(p);
  // A separator at position 0 means the file lies in the root, which needs no creating and which
  // ForceFolders would refuse as an empty path.
  if (sep > 0 && !ForceFolders(p.left(sep))) return false;
  const int fd = ::open(Native(p).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

QString GetAppFolder() { return QFile::decodeName(QByteArray::fromStdString(ProgramFolder())); }

// Creates the folder when missing and returns it with a trailing slash; an unknown Csidl gives an
// empty string.
QString GetSpecialFolder(int32_t Csidl) {
  QString folder;
  if (Csidl == CSIDL_APPDATA) folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  else if (Csidl == CSIDL_MYPICTURES) folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  if (folder.isEmpty()) return QString();
  ForceFolders(folder);
  return IncludeTrailingSlash(folder);
}

// Counts days from 30 December 1899 in local time, with the time of day as the fraction: noon on 1
// January 1900 is 2.5. A missing file gives 0.
TDateTime GetFileModifiedTime(const QString& Path) {
  const QFileInfo info(Normalised(Path));
  if (!info.exists()) return 0;
  const QDateTime t = info.lastModified().toLocalTime();
  return double(QDate(1899, 12, 30).daysTo(t.date())) + double(t.time().msecsSinceStartOfDay()) / 86400000.0;
}

// The smaller of the two ratios keeps both sides within the box: 4000 x 3000 in 1000 x 1000 scales
// by 0.25 to 1000 x 750. Smaller pictures are enlarged, as the scale has no upper limit. A very
// thin picture keeps at least 1 pixel per side. The outputs are untouched on false.
bool FitInside(int32_t W, int32_t H, int32_t BoxWidth, int32_t BoxHeight, int32_t& OutWidth, int32_t& OutHeight) {
  if (W <= 0 || H <= 0) return false;
  const double scale = std::min(double(BoxHeight) / H, double(BoxWidth) / W);
  OutWidth = std::max(ClampTrunc(W * scale), 1);
  OutHeight = std::max(ClampTrunc(H * scale), 1);
  return true;
}

bool FolderExists(const QString& Path) {
  struct stat st{};
  return !Path.isEmpty() && ::stat(Native(Normalised(Path)).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first "=" splits the line, so "a=b=c" has key "a" and value "b=c". A line without one is all
// key.
QString KeyOfPair(const QString& Line) {
  const qsizetype eq = Line.indexOf(u'=');
  return eq < 0 ? Line : Line.left(eq);
}

QString ValueOfPair(const QString& Line) {
  const qsizetype eq = Line.indexOf(u'=');
  return eq < 0 ? QString() : Line.mid(eq + 1);
}

// Maximum counts UTF-8 bytes. Mode 2 keeps the start of the text, mode 0 its end; other modes, and
// a Maximum of 2 or less, return the text unchanged.
QString ShortenWithEllipsis(const QString& Text, int32_t Maximum, int32_t Mode) {
  const QByteArray bytes = Text.toUtf8();
  if (Maximum <= 2 || bytes.size() <= Maximum || (Mode != 0 && Mode != 2)) return Text;
  auto isContinuation = [&](qsizetype i) { return (uint8_t(bytes[i]) & 0xC0) == 0x80; };
  if (Mode == 2) {
    qsizetype keep = Maximum - 3 - 3;  // room for the three dots
    while (keep > 0 && isContinuation(keep)) --keep;
    return QString::fromUtf8(bytes.left(keep)) + QStringLiteral("...");
  }
  // With 20 ASCII bytes and Maximum 10, start is 13: three dots and the last 7 bytes. Moving start
  // forward past continuation bytes drops a split character whole, so the result can only get
  // shorter.
  qsizetype start = bytes.size() - (Maximum - 3);
  while (start < bytes.size() && isContinuation(start)) ++start;
  return QStringLiteral("...") + QString::fromUtf8(bytes.mid(start));
}

namespace {

// Accepted formats, one family per entry: the name shown and the patterns.
struct TFilterFamily {
  const char* Name;
  const char* Patterns;
};
constexpr TFilterFamily kFamilies[] = {
    {"JPEG (*.jpg;*.jpeg;*.jpe;*.jif)", "*.jpg;*.jpeg;*.jpe;*.jif"},
    {"TIFF (*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif)", "*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif"},
    {"GIF (*.gif)", "*.gif"},
    {"PNG (*.png)", "*.png"},
    {"Bitmap (*.bmp;*.dib;*.rle)", "*.bmp;*.dib;*.rle"},
    {"Icons and cursors (*.ico;*.cur)", "*.ico;*.cur"},
    {"PCX and DCX (*.pcx;*.dcx)", "*.pcx;*.dcx"},
    {"Targa (*.tga;*.targa;*.vda;*.icb;*.vst;*.pix)", "*.tga;*.targa;*.vda;*.icb;*.vst;*.pix"},
    {"Portable pixmap (*.pxm;*.ppm;*.pgm;*.pbm;*.pnm)", "*.pxm;*.ppm;*.pgm;*.pbm;*.pnm"},
    {"Wireless bitmap (*.wbmp)", "*.wbmp"},
    {"PSD (*.psd)", "*.psd"},
    {"DICOM (*.dcm;*.dic;*.dicom;*.v2)", "*.dcm;*.dic;*.dicom;*.v2"},
    {"JPEG 2000 (*.jp2;*.j2k;*.jpc;*.j2c)", "*.jp2;*.j2k;*.jpc;*.j2c"},
    {"HD Photo (*.wdp;*.hdp;*.jxr)", "*.wdp;*.hdp;*.jxr"},
    {"Metafiles (*.wmf;*.emf)", "*.wmf;*.emf"},
    {"Camera RAW (*.crw;*.cr2;*.nef;*.raw;*.pef;*.raf;*.x3f;*.bay;*.orf;*.srf;*.mrw;*.dcr;*.sr2;*.dng)",
     "*.crw;*.cr2;*.nef;*.raw;*.pef;*.raf;*.x3f;*.bay;*.orf;*.srf;*.mrw;*.dcr;*.sr2;*.dng"},
    {"Layers and vector objects (*.lyr;*.iev;*.all)", "*.lyr;*.iev;*.all"},
    {"AVI video, one frame (*.avi)", "*.avi"},
};

}  // namespace

// The combined entry must stay first: ImageExtensionsOfFilter reads only the first entry's
// patterns, and the built-in extension list comes from it.
QString BuiltInImageFilter() {
  QString all;
  for (const TFilterFamily& f : kFamilies) all += (all.isEmpty() ? QString() : QStringLiteral(";")) + QString::fromUtf8(f.Patterns);
  QString filter = QStringLiteral("All images|") + all + QStringLiteral("|All Files (*.*)|*.*|");
  for (const TFilterFamily& f : kFamilies) filter += QString::fromUtf8(f.Name) + u'|' + QString::fromUtf8(f.Patterns) + u'|';
  return filter;
}

QStringList ImageExtensionsOfFilter(const QString& Filter) {
  QStringList result;
  const QStringList parts = Filter.split(u'|');
  if (parts.size() < 2) return result;
  for (const QString& p : parts[1].split(u';')) {
    const QString t = p.trimmed();
    // "*.ext": an extension without wildcards of its own.
    if (!t.startsWith(QStringLiteral("*.")) || t.size() < 3) continue;
    const QString ext = t.mid(1).toLower();
    // Extensions with a second dot are dropped, since IsImageFileExt compares only what follows
    // the last dot and could never match them. "*.*" falls out here as a wildcard.
    if (ext.contains(u'*') || ext.contains(u'?') || ext.lastIndexOf(u'.') != 0) continue;
    if (!result.contains(ext)) result << ext;
  }
  return result;
}

// Extensions must hold lower-case entries with their dot, as ImageExtensionsOfFilter gives them. A
// dot in a folder name doesn't count: "/a.b/c" has no extension.
bool IsImageFileExt(const QString& FileName, const QStringList& Extensions) {
  const qsizetype sep = LastSep(FileName);
  const qsizetype dot = FileName.lastIndexOf(u'.');
  if (dot < 0 || dot < sep) return false;
  return Extensions.contains(FileName.mid(dot).toLower());
}

bool IsImageFileExt(const QString& FileName) {
  // Built once, on the first call; C++ makes this initialisation safe when several threads arrive
  // together.
  static const QStringList kExt = ImageExtensionsOfFilter(BuiltInImageFilter());
  return IsImageFileExt(FileName, kExt);
}
