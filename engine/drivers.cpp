// The conversion drivers: one PDF document for all sources, or one PDF file per source.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <algorithm>
#include <exception>

#include "engine/dialogs.h"
#include "engine/imagemanager.h"
#include "engine/layers.h"
#include "engine/pagefeed.h"
#include "engine/pathutils.h"
#include "engine/outputsize.h"
#include "engine/workview.h"
#include "imageio/formats.h"
#include "imageio/multipage.h"
#include "imaging/helpers.h"
#include "imaging/ietypes.h"
#include "imaging/tempfile.h"
#include "platform/messagebox_qt.h"

namespace {

const QString kSkip = QStringLiteral("skip");
const QString kConverting = QStringLiteral("Converting...");

// Runs the clean-up when the scope ends, also when an exception leaves it (unless OnUnwind is
// false); a clean-up that raises while another exception is on its way is silenced.
template <typename F, bool OnUnwind = true>
class Finally {
 public:
  explicit Finally(F f) : f_(std::move(f)) {}
  ~Finally() noexcept(false) {
    if (std::uncaught_exceptions() <= count_) {
      f_();
    } else if constexpr (OnUnwind) {
      try {
        f_();
      } catch (...) {
      }
    }
  }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F f_;
  int count_ = std::uncaught_exceptions();
};

void PumpMessages() { QCoreApplication::processEvents(); }

std::string Utf8(const QString& s) { return s.toStdString(); }

bool FileExists(const QString& Path) { return QFileInfo(Path).isFile(); }

// The system's error number that a failed create or write carries (0 when it carries none).
int SystemErrorOf(const std::exception_ptr& Error) {
  if (!Error) return 0;
  try {
    std::rethrow_exception(Error);
  } catch (const EStreamError& e) {
    return e.ErrorCode;
  } catch (const EInOutError& e) {
    return e.ErrorCode;
  } catch (...) {
    return 0;
  }
}

// "Can not create file:" and the path, followed on the next line by the system's reason when there
// is one ("No space left on device").
QString CannotCreateText(const QString& Path, int SystemError) {
  QString text = QStringLiteral("Can not create file:") + Path;
  if (SystemError != 0) text += QStringLiteral("\r\n") + QString::fromStdString(SysErrorMessage(SystemError));
  return text;
}

// "Can not convert file:" and the source (with the page of a multipage source, counted from 1),
// followed on the next line by the step that could not be carried out.
QString CannotConvertText(const QString& Source, int32_t Page, const QString& Why) {
  QString text = QStringLiteral("Can not convert file:") + Source;
  if (Page >= 0) text += QStringLiteral(" (page %1)").arg(Page + 1);
  return text + QStringLiteral("\r\n") + Why;
}

// Runs F when the scope ends normally (also through a return), never while an exception leaves it:
// a message box has no place in an unwinding.
template <typename F>
Finally<F, false> AtNormalEnd(F f) {
  return Finally<F, false>(std::move(f));
}

// Path's folder (with its separator), its name before the extension, and the extension with its dot.
void SplitPath(const QString& Path, QString& Folder, QString& Name, QString& Ext) {
  const QFileInfo fi(Path);
  Ext = fi.suffix().isEmpty() ? QString() : QStringLiteral(".") + fi.suffix();
  const QString file = fi.fileName();
  Name = file.left(file.size() - Ext.size());
  Folder = QDir::cleanPath(fi.path()) + QStringLiteral("/");
}

// Folder + a unique name made from Path's name as Rename makes it (MakeUniqueName: neither a file on
// disk nor a name in Reserved), with Path's extension. Tail tells how the name ends: its suffix stays
// whole, and a name that ends with a rename counter ("a_002") counts on from it ("a_003") rather
// than adding another.
QString UniqueSibling(const QString& Path, const QStringList& Reserved, TDesNameTail Tail = {}) {
  QString folder, base, ext;
  SplitPath(Path, folder, base, ext);
  int32_t start = 1;
  bool number = false;
  const int32_t counter = Tail.Counter > 1 && Tail.Counter <= base.size() ? Tail.Counter : 0;
  const int32_t last = counter > 0 ? base.right(counter - 1).toInt(&number) : 0;
  if (number && base[base.size() - counter] == u'_') {
    base.chop(counter);
    start = last + 1;
  } else {
    Tail.Suffix += counter;
  }
  QString unique;
  MakeUniqueName(folder, ext, base, unique, start, Reserved, Tail.Suffix);
  return folder + unique + ext;
}

// What an Overwrite answer covers in a separate-files job: a file of the name that was there as the
// job started, and a file that this job wrote there. A file that appears meanwhile is someone
// else's: no output replaces it. The files there at the start are noted before the job runs, for
// the folder of each destination that exists then (the page files of its source lie beside it).
class TOverwriteCover {
 public:
  // Notes Path, which exists now, and the files of its folder.
  void NoteExisting(const QString& Path) {
    atStart_.insert(QDir::cleanPath(Path));
    QString folder, name, ext;
    SplitPath(Path, folder, name, ext);
    if (folders_.contains(folder)) return;
    folders_.insert(folder);
    for (const QString& file : QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Unsorted))
      atStart_.insert(QDir::cleanPath(folder + file));
  }
  void NoteWritten(const QString& Path) { written_.insert(QDir::cleanPath(Path)); }
  bool ExistedAtStart(const QString& Path) const { return atStart_.contains(QDir::cleanPath(Path)); }
  bool Wrote(const QString& Path) const { return written_.contains(QDir::cleanPath(Path)); }
  // Whether an output answered Overwrite may replace the file of Path.
  bool Covers(const QString& Path) const { return ExistedAtStart(Path) || Wrote(Path); }

 private:
  QSet<QString> folders_, atStart_, written_;
};

// The report of the outputs that took another name than the one meant for them.
QString SavedUnderOtherNamesText(const QStringList& Paths) {
  constexpr qsizetype kShown = 10;
  QString text = QStringLiteral("Saved under another name, as the name was taken:");
  for (qsizetype i = 0; i < Paths.size() && i < kShown; ++i) text += QStringLiteral("\r\n") + Paths[i];
  if (Paths.size() > kShown) text += QStringLiteral("\r\nand %1 more").arg(Paths.size() - kShown);
  return text;
}

}  // namespace

TMultipageReaders DefaultMultipageReaders() {
  TMultipageReaders r;
  r.CountTiffPages = [](const std::string& FileName) { return CountTiffPages(FileName); };
  r.CountGifFrames = [](const std::string& FileName) { return CountGifFrames(FileName); };
  r.CountDcxPages = [](const std::string& FileName) {
    try {
      return std::max<int32_t>(1, CountDcxPages(FileName));
    } catch (...) {
      return int32_t(1);
    }
  };
  r.LoadFromFileTIFF = [](TImageIO& IO, const std::string& FileName) { IO.LoadFromFileTIFF(FileName); };
  r.LoadFromFileGIF = [](TImageIO& IO, const std::string& FileName) { IO.LoadFromFileGIF(FileName); };
  return r;
}

bool IsMultipageFileType(int32_t FileType) { return FileType == ioTIFF || FileType == ioGIF || FileType == ioDCX; }

bool IsCameraRawFileType(int32_t FileType) {
  // Camera RAW files are read by the reader plug-in's format that carries the extension "raw".
  if (FileType < ioPluginFirst || !FormatInfoByType(FileType)) return false;
  const int32_t n = FormatExtensionCount(FileType);
  for (int32_t i = 0; i < n; ++i) {
    if (QString::fromStdString(FormatExtension(FileType, i)).compare(QStringLiteral("raw"), Qt::CaseInsensitive) == 0) {
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------

void TZarnImageManager::ShowConvertDialog(int32_t Count) {
  FreeConvertDialog();
  FConvertDlg = new TprocessDlg(FOwner);
  FConvertDlg->InitDialog(Count, kConverting, FSkinName);
  FConvertDlg->show();
  PumpMessages();
  if (OnConvertDialogShown) OnConvertDialogShown(*FConvertDlg);
}

void TZarnImageManager::FreeConvertDialog() {
  delete FConvertDlg;
  FConvertDlg = nullptr;
}

bool TZarnImageManager::OutputSizeExceeded(const TConvertInfo& Info) {
  // Without resize or border settings the page keeps the source's size: nothing to foresee.
  if (!Info.PSizeInfo && !(Info.PBorder && Info.PBorder->ApplyBorder)) return false;
  int32_t w = 0, h = 0;
  GetBorderedSize(Info.PSizeInfo, Info.PBorder, *FIevt, w, h);
  return w > 9999 || h > 9999;
}

bool TZarnImageManager::AskOutputSize() {
  const QString text = QStringLiteral("Some output image(s) size exceeded 9999 x 9999 pixel,") +
                       QStringLiteral("which may casue conversion failure.") + QLatin1Char('\r') +
                       QStringLiteral("Click OK to continue or cancel the conversion.");
  return MessageDlg(text, mtWarning, {mbOK, mbCancel}, FOwner) == mrOk;
}

bool TZarnImageManager::CheckOutputSize(const TConvertInfo& Info) {
  return !OutputSizeExceeded(Info) || AskOutputSize();
}

bool TZarnImageManager::LoadSource(const QString& FileName, int32_t FileType, int32_t Page, bool RawSettings) {
  TImageIO& io = FIevt->IO();
  FIevt->Clear();
  // What an earlier load left in the record (a progressive JPEG's flag, a resolution) would shape
  // this page's encoding: every page starts from the defaults.
  io.Params().SetDefaultParams();
  if (RawSettings && IsCameraRawFileType(FileType)) {
    io.Params().RAW_UseCameraWB = true;
    io.Params().RAW_QuickInterpolate = false;
  }
  io.Params().SetImageIndex(Page < 0 ? 0 : Page);
  io.Params().SetEnableAdjustOrientation(true);  // pages show every picture upright
  // What the reader says of this source, never what an earlier load or page left in the record.
  io.Params().SamplesPerPixel = 0;
  io.Params().BitsPerSample = 0;
  FSourceGrey = false;
  const std::string name = Utf8(FileName);
  if (Page >= 0 && FileType == ioTIFF) MultipageReaders.LoadFromFileTIFF(io, name);
  else if (Page >= 0 && FileType == ioGIF) MultipageReaders.LoadFromFileGIF(io, name);
  else io.LoadFromFileAuto(name);
  FSourceGrey = io.Params().SamplesPerPixel == 1 && io.Params().BitsPerSample == 8;
  // The abort flag alone says whether the load gave an image: a reader keeps the rows a damaged
  // or truncated file holds without setting it, and sets it when it decoded nothing (or the load
  // was cancelled). The thumbnail list decides the same way.
  return !io.Aborting();
}

bool TZarnImageManager::KeepGreySourceGrey() {
  // Some readers (JPEG) deliver grey sources as colour images; the page of a grey source is grey.
  // One 8-bit sample per pixel is also a palette image: only grey pixels make a grey page.
  TIEBitmap& bmp = FIevt->IEBitmap();
  if (!FSourceGrey || bmp.PixelFormat() != ie24RGB) return true;
  const int32_t w = bmp.Width(), h = bmp.Height();
  bool grey = true, read = true;
  for (int32_t y = 0; y < h && grey && read; ++y) {
    const auto* row = static_cast<const uint8_t*>(bmp.ScanLine(y));
    read = row != nullptr;
    for (int32_t x = 0; read && grey && x < w; ++x, row += 3) grey = row[0] == row[1] && row[1] == row[2];
  }
  bmp.ReleaseRows();
  return read && (!grey || bmp.SetPixelFormat(ie8g));
}

QString TZarnImageManager::ReadNote() { return QString::fromStdString(FIevt->IO().Params().ReadNote); }

bool TZarnImageManager::LoadFromFeed(TPageFeed& Feed, const TConvertInfo& Info, int32_t Index, int32_t Page,
                                     TConvertReturnInfo& Result) {
  const QString& src = Info.SrcFiles[Index];
  const TPageLoad load = Feed.Load(Index, Page);
  const QString note = Feed.ReadNote();
  switch (load) {
    case plLoaded:
      // A page the reader cut short goes on as it is; the completion message says why (once for a
      // source of several such pages).
      if (!note.isEmpty() && (Result.CutShortSources.empty() || Result.CutShortSources.back().Source != src))
        Result.CutShortSources.push_back({src, note});
      return true;
    case plNoImage:
      if (FConvertDlg->IsCancel()) return false;  // cut short by the cancel, not unreadable
      [[fallthrough]];
    case plOpenError: {
      QString text = QStringLiteral("Can not open file:") + src;
      if (!note.isEmpty()) text += QStringLiteral("\r\n") + note;
      MessageDlg(text, mtError, {mbOK}, FOwner);
      return false;
    }
    default: return false;
  }
}

QString TZarnImageManager::ResolveSameName(bool ApplyToAll, int32_t Answer, const QString& Dir, const QString& Ext,
                                           const QStringList& Reserved, QString& BaseName) {
  QString result;
  const QString dir = IncludeTrailingSlash(Dir);
  switch (Answer) {
    case mrOk: {
      const QString path = dir + BaseName + Ext;
      if (ApplyToAll || IsFileWritable(path)) {
        result = path;
        break;
      }
      const QString text = QStringLiteral("Can't overwrite file ") + QChar('"') + path + QChar('"') +
                           QStringLiteral("\r\n") +
                           QStringLiteral("Click yes to rename this file, or no to skip this file");
      if (MessageDlg(text, mtError, {mbYes, mbNo}, FOwner) == mrYes) {
        QString unique;
        MakeUniqueName(dir, Ext, BaseName, unique, 1, Reserved);
        result = dir + unique + Ext;
      } else {
        result = kSkip;
      }
      break;
    }
    case mrRename: {
      QString unique;
      MakeUniqueName(dir, Ext, BaseName, unique, 1, Reserved);
      BaseName = unique;
      result = dir + BaseName + Ext;
      break;
    }
    case mrSkip: result = kSkip; break;
    default: break;
  }
  return result;
}

void TZarnImageManager::CheckSourceFiles(QStringList& SrcFiles, std::optional<QStringList>& DesFiles) {
  bool skipAll = false;
  for (int32_t i = int32_t(SrcFiles.size()) - 1; i >= 0; --i) {
    if (FileExists(SrcFiles[i])) continue;
    if (!skipAll) {
      const int answer = MessageDlg(QStringLiteral("Source file does't exist.Skip all?"), mtError, {mbOK, mbCancel},
                                    FOwner);
      if (answer != mrOk) {
        SrcFiles.clear();
        if (DesFiles) DesFiles->clear();
        return;
      }
      skipAll = true;
    }
    if (DesFiles) {
      // The two lists stay paired: the source stays, its destination is skipped.
      if (i < DesFiles->size()) (*DesFiles)[i] = kSkip;
    } else {
      SrcFiles.removeAt(i);
    }
  }
}

TConvertReturnInfo TZarnImageManager::ConvertImages(TConvertInfo Info) {
  TConvertReturnInfo result;
  CheckSourceFiles(Info.SrcFiles, Info.DesFiles);
  if (Info.SrcFiles.isEmpty()) return result;
  Finally cleanup([this] {
    RemoveLayers();
    ResetBlank();
  });
  if (Info.InOneDoc) ConvertInOneDocument(Info, result);
  else ConvertSeparately(Info, result);
  return result;
}

void TZarnImageManager::ConvertInOneDocument(TConvertInfo& Info, TConvertReturnInfo& Result) {
  if (Info.EdtName.isEmpty()) {
    MessageDlg(QStringLiteral("File name can't be empty"), mtWarning, {mbOK}, FOwner);
    return;
  }
  const QString problem = FileNameProblem(Info.EdtName);
  if (!problem.isEmpty()) {
    MessageDlg(problem, mtWarning, {mbOK}, FOwner);
    return;
  }
  // Multipage TIFF and animated GIF documents have no caller in this program.
  if (Info.Format == ifPdf) ConvertToOnePdf(Info, Result);
}

void TZarnImageManager::ConvertToOnePdf(TConvertInfo& Info, TConvertReturnInfo& Result) {
  QString path = IncludeTrailingSlash(Info.DesFolder) + Info.EdtName + QStringLiteral(".pdf");
  int answer = mrNone;
  bool mayReplace = false;  // the user chose to overwrite the file of this name
  TDesNameTail tail;        // the rename counter the name took, on which a name taken again counts
  if (FileExists(path)) {
    TSameNameMsgDlg dlg(FOwner);
    dlg.Initialize(FSkinName, QStringLiteral("The file already exists"), false);
    dlg.SetFileName(path);
    answer = dlg.ShowModal();
    if (answer != mrRename && answer != mrOk) return;
    QString base = Info.EdtName;
    const QString existing = path;
    path = ResolveSameName(false, answer, Info.DesFolder, QStringLiteral(".pdf"), QStringList(), base);
    mayReplace = answer == mrOk && path == existing;
    if (path != existing) {
      QString folder, name, ext;
      SplitPath(path, folder, name, ext);
      tail.Counter = UniqueNameCounterLength(name);
    }
  }
  if (path.isEmpty() || path == kSkip) return;
  if (PathTooLong(path)) {
    MessageDlg(PathTooLongText(path), mtError, {mbOK}, FOwner);
    return;
  }

  // The figures count images: every entry of the list, and those whose pages reached the document.
  Result.Total = std::max<int32_t>(Info.ImageCount, int32_t(Info.SrcFiles.size()));
  ShowConvertDialog(int32_t(Info.SrcFiles.size()));
  // An existing file of the name is replaced only by the complete new document.

  TImageIO& io = FIevt->IO();
  std::unique_ptr<TPageFeed> feed;
  bool stopped = false;         // the job ended before its last source (cancel, No, an error)
  bool documentFailed = false;  // the document cannot be completed: nothing is left of it
  bool kept = false;            // a stopped document was not put over the existing file
  QStringList renamed;          // the name the document took when its own was taken meanwhile
  std::exception_ptr error;     // raised by the per-image steps: passed on once the pages are kept
  int writeError = 0;           // the system's reason why the document could not be written
  int32_t pages = 0;
  int32_t sourcesIn = 0;  // sources with at least one page in the document
  {
    Finally finish([&] {
      FStatus = msIdle;
      FAddingPage = false;
      feed.reset();  // no page is prepared any more
      // Left by an exception: the document is incomplete.
      if (io.PDFFileOpen()) io.DiscardPDFFile();
      FreeConvertDialog();
    });
    PrepareLayers(Info.PWMInfo);
    feed = MakePageFeed(Info, 0xF6);

    try {
      io.CreatePDFFile(Utf8(path));
    } catch (const EFCreateError& e) {
      MessageDlg(CannotCreateText(path, e.ErrorCode), mtError, {mbOK}, FOwner);
      return;
    } catch (...) {
      return;
    }

    bool skipMissing = false;
    // NotConverted: a step could not be carried out; the user is told, the page is not added.
    enum class Page { Added, Cancelled, Stop, NotConverted };
    auto addPage = [&](int32_t index, int32_t page) -> Page {
      // A cancel that came during the load cut the page short: it is not added.
      if (FConvertDlg->IsCancel()) return Page::Cancelled;
      if (!feed->OutputSizeOk()) return Page::Stop;
      QString failure;
      if (!feed->Process(index, failure)) {
        MessageDlg(CannotConvertText(Info.SrcFiles.at(index), page, failure), mtError, {mbOK}, FOwner);
        return Page::NotConverted;
      }
      FStatus = msConvert;
      FAddingPage = true;
      Finally idle([this] {
        FStatus = msIdle;
        FAddingPage = false;
      });
      const int32_t before = io.PDFPageCount();
      feed->AddToDocument(io);
      // A page the writer could not add would be missing from a document that looks complete.
      if (io.PDFPageCount() == before) {
        documentFailed = true;
        return Page::Stop;
      }
      ++pages;
      return Page::Added;
    };
    auto load = [&](int32_t index, int32_t page) { return LoadFromFeed(*feed, Info, index, page, Result); };

    bool ended = false;
    try {
      for (int32_t i = 0; i < Info.SrcFiles.size(); ++i) {
        if (FConvertDlg->IsCancel()) break;
        const QString src = Info.SrcFiles.at(i);
        if (!FileExists(src)) {
          if (skipMissing) continue;
          if (MessageDlg(QStringLiteral("Source file does not exist. Skip all?"), mtWarning, {mbYes, mbNo},
                         FOwner) == mrYes) {
            skipMissing = true;
            continue;
          }
          ended = true;
          break;
        }
        const int32_t pagesBefore = pages;
        Finally counted([&] {
          if (pages > pagesBefore) ++sourcesIn;
        });
        int32_t type = 0, count = -1;
        if (!feed->Open(i, type, count)) break;  // cancelled while the page was prepared
        if (IsMultipageFileType(type)) {
          for (int32_t p = 0; p < count && !ended; ++p) {
            if (!load(i, p)) {
              if (FConvertDlg->IsCancel()) break;  // the remaining pages are not loaded
              continue;
            }
            const Page r = addPage(i, p);
            if (r == Page::Stop) ended = true;
            if (r == Page::Cancelled) break;
          }
          if (ended) break;
        } else {
          if (!load(i, -1)) continue;
          const Page r = addPage(i, -1);
          if (r == Page::Stop) {
            ended = true;
            break;
          }
          if (r == Page::NotConverted) continue;  // as a source that cannot be opened
        }
        FConvertDlg->ProgressBarStep(1);
        if (FConvertDlg->IsCancel()) break;
        PumpMessages();
      }
    } catch (...) {
      error = std::current_exception();
    }
    stopped = ended || error || FConvertDlg->IsCancel();

    // A document without pages is no document (viewers refuse it): it is not left behind. A
    // document that stopped short never takes the place of the file it was to replace. A file
    // that took a name the user did not choose to overwrite is never replaced: the document takes
    // a unique name, as Rename gives.
    if (documentFailed || pages == 0) {
      io.DiscardPDFFile();
    } else if (stopped && mayReplace && FileExists(path)) {
      io.DiscardPDFFile();
      kept = true;
    } else {
      // A load after the last page started from the parameters' defaults: the document's
      // properties are set again.
      ApplyDocumentProperties(Info);
      try {
        const std::string took = io.ClosePDFFile(mayReplace && !stopped, [tail](const std::string& Taken) {
          return Utf8(UniqueSibling(QString::fromStdString(Taken), {}, tail));
        });
        if (took != Utf8(path)) renamed << QString::fromStdString(took);
        Result.Converted = sourcesIn;
        Result.Incomplete = stopped;
      } catch (...) {
        documentFailed = true;
        writeError = SystemErrorOf(std::current_exception());
      }
    }
  }
  if (documentFailed) {
    Result.Converted = 0;
    MessageDlg(CannotCreateText(path, writeError), mtError, {mbOK}, FOwner);
  }
  if (kept) MessageDlg(QStringLiteral("The existing file was kept:") + path, mtInformation, {mbOK}, FOwner);
  // The report belongs to a job that ends normally: an error passes on without it.
  if (!renamed.isEmpty() && !error) MessageDlg(SavedUnderOtherNamesText(renamed), mtInformation, {mbOK}, FOwner);
  if (error) std::rethrow_exception(error);
}

void TZarnImageManager::ConvertSeparately(TConvertInfo& Info, TConvertReturnInfo& Result) {
  if (!Info.DesFiles || Info.DesFiles->isEmpty()) return;
  QStringList& des = *Info.DesFiles;
  // The names the user chose to overwrite. The names were built asking about every one that was
  // taken, so a destination that exists as the job starts was answered Overwrite. So was a name
  // that an earlier entry of the list has too: that answer covers what this job writes there. An
  // Overwrite of a source's own output covers the files of its pages' names that are there as the
  // job starts. No other file is ever replaced: a name taken otherwise (a page's numbered name, a
  // file that appeared during the job) gives the output a unique name, as Rename would.
  TOverwriteCover cover;
  QStringList reserved;  // every destination of the job: a unique name takes none of them
  for (qsizetype i = 0; i < des.size(); ++i) {
    if (des[i] == kSkip) continue;
    if (FileExists(des[i])) cover.NoteExisting(des[i]);
    reserved << QDir::cleanPath(des[i]);
  }
  auto tailOf = [&Info](qsizetype i) {
    return size_t(i) < Info.DesTails.size() ? Info.DesTails[size_t(i)] : TDesNameTail{};
  };
  Result.Total = Info.ImageCount;
  ShowConvertDialog(int32_t(des.size()));

  TImageIO& io = FIevt->IO();
  std::unique_ptr<TPageFeed> feed;
  QStringList renamed;  // outputs saved under another name than the one meant for them
  auto report = AtNormalEnd([&] {
    if (!renamed.isEmpty()) MessageDlg(SavedUnderOtherNamesText(renamed), mtInformation, {mbOK}, FOwner);
  });
  Finally finish([&] {
    FStatus = msIdle;
    feed.reset();  // no page is prepared any more
    Info.DesFiles.reset();
    FreeConvertDialog();
  });
  PrepareLayers(Info.PWMInfo);
  feed = MakePageFeed(Info, 0xFF);

  // Writes the work image to Target, over a file of that name only when Replace; false when no
  // file was written. A cancel pressed meanwhile does not cut the file short: it is finished and
  // kept, and the job stops after it. A write that fails for another reason than the file's
  // creation (a full disk) ends the job. A failure names Target, the file that could not be made.
  // Meant: the name the output was meant to have (reported when it took another). Tail: how the
  // name ends, which a unique name keeps whole.
  bool writeFailed = false;
  auto save = [&](const QString& Meant, const QString& Target, bool Replace, TDesNameTail Tail) -> bool {
    FStatus = msConvert;
    FAddingPage = true;
    try {
      Finally idle([this] {
        FStatus = msIdle;
        FAddingPage = false;
      });
      feed->SaveToFile(io, Utf8(Target), Replace, [&](const std::string& Taken) {
        return Utf8(UniqueSibling(QString::fromStdString(Taken), reserved, Tail));
      });
    } catch (const EFCreateError& e) {
      MessageDlg(CannotCreateText(Target, e.ErrorCode), mtError, {mbOK}, FOwner);
      return false;
    } catch (...) {
      MessageDlg(CannotCreateText(Target, SystemErrorOf(std::current_exception())), mtError, {mbOK}, FOwner);
      writeFailed = true;
      return false;
    }
    // A save that failed without raising left no file: the page is not dropped without a word.
    if (io.Aborting()) {
      MessageDlg(QStringLiteral("Can not create file:") + Target, mtError, {mbOK}, FOwner);
      return false;
    }
    const QString took = QString::fromStdString(io.Params().FileName);
    cover.NoteWritten(took);
    if (took != Meant) renamed << took;
    return true;
  };
  auto load = [&](int32_t index, int32_t page) { return LoadFromFeed(*feed, Info, index, page, Result); };

  bool skipMissing = false;
  const int32_t count = int32_t(des.size());
  for (int32_t i = 0; i < count; ++i) {
    // A cancel is seen here too, so that failing sources after it do not run on.
    if (FConvertDlg->IsCancel()) break;
    if (des[i] == kSkip) continue;
    const QString src = i < Info.SrcFiles.size() ? Info.SrcFiles.at(i) : QString();
    if (!FileExists(src)) {
      if (skipMissing) continue;
      if (MessageDlg(QStringLiteral("Source file does not exist. Skip all?"), mtWarning, {mbYes, mbNo}, FOwner) ==
          mrYes) {
        skipMissing = true;
        continue;
      }
      return;
    }
    int32_t type = 0, pages = -1;
    if (!feed->Open(i, type, pages)) break;  // cancelled while the page was prepared
    // The source is counted as the driver leaves it, whichever way (its end, a cancel, a failure
    // that ends the job): converted when a page of it reached a file, and reported incomplete when
    // pages of it did not.
    const bool multipage = IsMultipageFileType(type);
    int32_t written = 0;
    auto tally = AtNormalEnd([&Result, &written, &src, multipage, pages] {
      if (written == 0) return;
      ++Result.Converted;
      if (multipage && written < pages) Result.IncompleteSources.push_back({src, written, pages});
    });
    if (multipage) {
      bool cut = false;
      for (int32_t p = 0; p < pages; ++p) {
        FIevt->SetLayersCurrent(0);
        if (!load(i, p)) {
          if (FConvertDlg->IsCancel()) {
            cut = true;
            break;
          }
          continue;
        }
        if (FConvertDlg->IsCancel()) {
          cut = true;  // the page was cut short by the cancel: not written
          break;
        }
        if (!feed->OutputSizeOk()) return;
        QString failure;
        if (!feed->Process(i, failure)) {
          MessageDlg(CannotConvertText(src, p, failure), mtError, {mbOK}, FOwner);
          continue;  // the page is not written
        }
        QString target = des[i], meant = des[i];
        bool replace = cover.Covers(des[i]);
        TDesNameTail tail = tailOf(i);
        if (p > 0 && FileExists(des[i])) {
          QString folder, name, ext;
          SplitPath(des[i], folder, name, ext);
          // The page number goes before the extension; a name too long for the file system loses
          // the end of its first part to make room for it, its suffix and rename counter stay.
          const qsizetype ending = std::min<qsizetype>(tail.Suffix + tail.Counter, name.size());
          const QString counter = QStringLiteral("(") + QString::number(p) + QStringLiteral(")");
          target = meant =
              folder + FitNameBeforeTail(name.left(name.size() - ending), name.right(ending) + counter, ext) + ext;
          tail = {int32_t(ending + counter.size()), 0};
          // The numbered name may be the destination of another source of this job or a file this
          // job wrote (the page of another source whose name differs only where it was cut): the
          // page then takes a unique name, so that no file replaces the other. Otherwise it
          // replaces a file of its name only where the Overwrite of the source's own output (a
          // file there as the job started) covers that file; any other file of the name is kept,
          // and the save gives the page a unique name.
          replace = false;
          if (reserved.contains(QDir::cleanPath(target)) || cover.Wrote(target)) {
            target = UniqueSibling(target, reserved, tail);
          } else {
            replace = cover.ExistedAtStart(des[i]) && cover.Covers(target);
          }
        }
        if (save(meant, target, replace, tail)) ++written;
        if (writeFailed) return;
        if (FConvertDlg->IsCancel()) {
          cut = true;  // pressed while the page was saved: the job stops after it
          break;
        }
      }
      if (cut) break;
    } else {
      if (!IsCameraRawFileType(type)) FIevt->SetLayersCurrent(0);
      if (!load(i, -1)) continue;
      if (FConvertDlg->IsCancel()) break;  // cut short by the cancel: not written, not counted
      if (!feed->OutputSizeOk()) return;
      QString failure;
      if (!feed->Process(i, failure)) {
        MessageDlg(CannotConvertText(src, -1, failure), mtError, {mbOK}, FOwner);
        continue;  // not written, not counted, as a source that cannot be opened
      }
      if (!save(des[i], des[i], cover.Covers(des[i]), tailOf(i))) {
        if (writeFailed) return;
        continue;
      }
      written = 1;
    }
    FConvertDlg->ProgressBarStep(1);
    // A cancel pressed while the file was saved stops the job after it.
    if (FConvertDlg->IsCancel()) break;
    PumpMessages();
  }
}
