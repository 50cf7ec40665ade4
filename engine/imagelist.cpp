// The image manager's commands on the thumbnail list: add, sort, move, remove.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QRegion>
#include <QUrl>
#include <QSet>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "engine/canvas_qt.h"
#include "engine/dialogs.h"
#include "engine/imagemanager.h"
#include "engine/pathutils.h"
#include "engine/thumbview.h"
#include "imageio/pdfwriter.h"
#include "platform/download.h"
#include "platform/platformbitmap.h"

namespace {

void PumpMessages() { QCoreApplication::processEvents(); }

// The file name without its folder, lower-cased in the letters A to Z only.
QString NameKey(const QString& Path) {
  QString name = ExtractNameAfterSlash(Path);
  for (QChar& c : name)
    if (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) c = QChar(c.unicode() + 32);
  return name;
}

// The extension with its dot, case kept; empty when the file name has none.
QString ExtensionOf(const QString& Path) {
  const QString name = ExtractNameAfterSlash(Path);
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  return dot < 0 ? QString() : name.mid(dot);
}

// Compares by UTF-16 code units: negative, zero or positive.
int CompareUnits(const QString& A, const QString& B) {
  const qsizetype n = std::min(A.size(), B.size());
  for (qsizetype i = 0; i < n; ++i)
    if (A[i] != B[i]) return A[i].unicode() < B[i].unicode() ? -1 : 1;
  return A.size() == B.size() ? 0 : (A.size() < B.size() ? -1 : 1);
}

// The local last-write time to the second, -1 for a missing file.
qint64 ModifiedSeconds(const QString& Path) {
  const QFileInfo info(Path);
  if (!info.exists()) return -1;
  const QDateTime t = info.lastModified().toLocalTime();
  return QDate(1899, 12, 30).daysTo(t.date()) * 86400 + t.time().msecsSinceStartOfDay() / 1000;
}

}  // namespace

namespace {

// A folder entry as the walk needs it.
struct TFolderEntry {
  QString Name;
  QByteArray NativeName;  // as the file system gives it
  bool IsDir = false;   // a folder, or a link to one
  bool IsLink = false;
};

// The entries of an open folder, "." and ".." left out, in name order (letter case ignored, then
// kept). The types come from the folder's own listing where the file system gives them, else from a
// status call relative to the open folder, so no path is resolved again from the root.
// Complete is false when the listing broke off with an error.
std::vector<TFolderEntry> ReadFolder(DIR* Dir, bool& Complete) {
  std::vector<TFolderEntry> entries;
  const int fd = ::dirfd(Dir);
  Complete = true;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(Dir);
    if (!e) {
      Complete = errno == 0;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    TFolderEntry entry;
    entry.NativeName = QByteArray(e->d_name);
    entry.Name = QFile::decodeName(entry.NativeName);
    unsigned char type = e->d_type;
    struct stat st{};
    if (type == DT_UNKNOWN && ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      type = S_ISLNK(st.st_mode) ? DT_LNK : (S_ISDIR(st.st_mode) ? DT_DIR : DT_REG);
    if (type == DT_DIR) {
      entry.IsDir = true;
    } else if (type == DT_LNK) {
      entry.IsLink = true;
      entry.IsDir = ::fstatat(fd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(), [](const TFolderEntry& A, const TFolderEntry& B) {
    const int c = A.Name.compare(B.Name, Qt::CaseInsensitive);
    return c != 0 ? c < 0 : A.Name < B.Name;
  });
  return entries;
}

QString JoinPath(const QString& Folder, const QString& Name) {
  return Folder.endsWith(u'/') ? Folder + Name : Folder + u'/' + Name;
}

// An open folder whose subfolders are still to be opened relative to it, so that the system does
// not walk the whole path again for each one. Shared by those subfolders; closed with the last.
class TOpenFolder {
 public:
  TOpenFolder(DIR* Dir, int& Held) : fDir(Dir), fHeld(Held) { ++fHeld; }
  ~TOpenFolder() {
    ::closedir(fDir);
    --fHeld;
  }
  TOpenFolder(const TOpenFolder&) = delete;
  TOpenFolder& operator=(const TOpenFolder&) = delete;
  int Fd() const { return ::dirfd(fDir); }

 private:
  DIR* fDir;
  int& fHeld;
};

// Folders kept open for their subfolders at most at once (a deep tree with many folders on each
// level would otherwise hold one for each level); past it a folder is opened by its path.
constexpr int kMaxOpenFolders = 64;

// Opens a folder for reading: relative to its open parent when there is one, else by its path.
DIR* OpenFolder(const TOpenFolder* Parent, const QByteArray& Name, const QString& Path) {
  if (Parent) {
    const int fd = ::openat(Parent->Fd(), Name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (!dir) ::close(fd);
    return dir;
  }
  return ::opendir(QFile::encodeName(Path).constData());
}

}  // namespace

QStringList ScanImageFolder(const QString& Folder, bool Recursive, const QStringList& Extensions,
                            const std::function<bool()>& Poll, QStringList* Unreadable) {
  QStringList result;
  if (Poll && Poll()) return {};
  const QString root = IncludeTrailingSlash(Folder);
  const QFileInfo rootInfo(root);
  auto unreadable = [Unreadable](const QString& Path) {
    if (Unreadable) Unreadable->append(ExcludeTrailingSlashes(Path));
  };
  if (!rootInfo.isDir()) {
    unreadable(root);
    return result;
  }
  // Folders still to be read, the next on top: its path as listed (ending in "/"), its canonical
  // path, which tells a folder met again through a link, and its open parent with its name there.
  struct TPending {
    QString Path;
    QString Canonical;
    std::shared_ptr<TOpenFolder> Parent;
    QByteArray Name;
  };
  // The count of open folders outlives the pending entries, which still hold open folders when a
  // cancel returns early.
  int held = 0;
  std::vector<TPending> pending;
  pending.push_back({root, rootInfo.canonicalFilePath(), nullptr, QByteArray()});
  QSet<QString> visited;
  while (!pending.empty()) {
    TPending folder = std::move(pending.back());
    pending.pop_back();
    if (folder.Canonical.isEmpty()) {
      // A link whose folder went away.
      unreadable(folder.Path);
      continue;
    }
    if (visited.contains(folder.Canonical)) continue;
    visited.insert(folder.Canonical);
    DIR* dir = OpenFolder(folder.Parent.get(), folder.Name, folder.Path);
    folder.Parent.reset();
    if (!dir) {
      unreadable(folder.Path);
      if (Poll && Poll()) return {};
      continue;
    }
    bool complete = true;
    std::vector<TFolderEntry> entries = ReadFolder(dir, complete);
    if (!complete) unreadable(folder.Path);
    std::shared_ptr<TOpenFolder> open;
    const bool anySubfolder =
        Recursive && std::any_of(entries.begin(), entries.end(), [](const TFolderEntry& e) { return e.IsDir; });
    if (anySubfolder && held < kMaxOpenFolders)
      open = std::make_shared<TOpenFolder>(dir, held);
    else
      ::closedir(dir);
    std::vector<TPending> subfolders;
    for (const TFolderEntry& e : entries) {
      const QString path = folder.Path + e.Name;
      if (e.IsDir && Recursive) {
        // The canonical path of a folder that is not a link is its parent's and its own name;
        // only a link is resolved.
        const QString canonical =
            e.IsLink ? QFileInfo(path).canonicalFilePath() : JoinPath(folder.Canonical, e.Name);
        subfolders.push_back({path + u'/', canonical, open, e.NativeName});
      }
      // A folder whose name ends in an image extension is taken too, as the list would show it.
      if (IsImageFileExt(e.Name, Extensions)) result.append(path);
    }
    // Each subfolder in name order, with everything below it, after the folder's own files.
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) pending.push_back(std::move(*it));
    if (Poll && Poll()) return {};
  }
  return result;
}

void TZarnImageManager::AddImages(const TAddImageInfo& Info, TImageMView* Iem) {
  if (!Iem) return;
  std::unique_ptr<TprocessDlg> dlg(new TprocessDlg(FOwner));
  // IOProgress reads the dialog through FAddDlg: the pointer is cleared before the dialog goes, on
  // every way out of this scope.
  struct ClearOnExit {
    TprocessDlg*& Pointer;
    ~ClearOnExit() { Pointer = nullptr; }
  } clearAddDlg{FAddDlg};
  FAddDlg = dlg.get();
  dlg->InitDialog(int(Info.ImageFiles.size()), QStringLiteral("Analysing..."), FSkinName);
  dlg->show();
  PumpMessages();

  QStringList list, unreadable;
  if (Info.Mode == mdAddFolder) {
    list = ScanFolder(Info.Dir, Info.Recursive, &unreadable);
    // A cancelled scan reports nothing.
    if (dlg->IsCancel()) unreadable.clear();
    dlg->SetProgressMaxValue(int(list.size()));
  } else {
    list = Info.ImageFiles;
  }
  dlg->hide();
  // The folders that could not be read are listed with the files that could not be added.
  auto report = [&](const QStringList& Existing, const QStringList& Invalid) {
    if (Existing.isEmpty() && Invalid.isEmpty() && unreadable.isEmpty()) return;
    TimageExistDlg dialog(FOwner);
    dialog.Initialize(FSkinName);
    dialog.FillFileList(Existing, Invalid, QStringList(), unreadable);
    dialog.ShowModal();
  };
  if (list.isEmpty()) {
    FAddDlg = nullptr;
    dlg.reset();
    report(QStringList(), QStringList());
    return;
  }

  QStringList existing, invalid;
  dlg->InitDialog(int(list.size()), QStringLiteral("Loading..."), FSkinName);
  dlg->show();
  FStatus = msLoad;
  Iem->LockPaint();
  auto finish = [&] {
    FAddDlg = nullptr;
    dlg.reset();
    FStatus = msIdle;
    Iem->UnLockPaint();
    Iem->Update();
    report(existing, invalid);
  };
  try {
    for (const QString& file : list) {
      if (ImageExists(file, Iem)) {
        existing.append(file);
        continue;
      }
      // The list raises its wrong-image event while it takes a file it cannot read; the window's
      // handler sets the list's Aborting flag.
      Iem->MIO().SetAborting(false);
      const int32_t idx = Iem->AppendImage();
      Iem->SetImageBottomText(idx, ExtractNameAfterSlash(file), Qt::ElideLeft);
      Iem->SetImageFileName(idx, file);
      if (Iem->MIO().Aborting()) {
        invalid.append(file);
        // The list may have removed the entry itself already.
        if (idx < Iem->ImageCount() && Iem->ImageFileName(idx) == file) Iem->DeleteImage(idx);
      }
      PumpMessages();
      if (FAddDlg) FAddDlg->ProgressBarStep(1);
      if (!FAddDlg || FAddDlg->IsCancel()) break;
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

QStringList TZarnImageManager::ScanFolder(const QString& Folder, bool Recursive, QStringList* Unreadable) {
  // The window stays alive after each folder; a cancel of the add dialog empties what was found.
  return ScanImageFolder(Folder, Recursive, FImageExtensions, [this] {
    if (FAddDlg && FAddDlg->IsCancel()) return true;
    PumpMessages();
    return FAddDlg && FAddDlg->IsCancel();
  }, Unreadable);
}

void TZarnImageManager::SortImages(TSortMode SortMode, TSortType SortType, TImageMView* Iem) {
  if (!Iem) return;
  FIem = Iem;
  FSortMode = SortMode;
  FSortType = SortType;
  int32_t (TZarnImageManager::*compare)(int32_t, int32_t) = nullptr;
  switch (SortMode) {
    case smByName: compare = &TZarnImageManager::CompareByName; break;
    case smByDateModified: compare = &TZarnImageManager::CompareByDate; break;
    case smByType: compare = &TZarnImageManager::CompareByType; break;
    case smBySize: compare = &TZarnImageManager::CompareBySize; break;
    default: return;
  }
  Iem->Sort([this, compare](int32_t A, int32_t B) { return (this->*compare)(A, B); });
}

void TZarnImageManager::MoveImage(int32_t SrcIdx, int32_t DesIdx, TImageMView* Iem) {
  if (!Iem) return;
  Iem->MoveImage(SrcIdx, DesIdx);
}

void TZarnImageManager::RemoveImages(TRemoveImagesMode Mode, TImageMView* Iem) {
  if (!Iem) return;
  if (Mode == mdRemoveAll) {
    Iem->Clear();
  } else if (Iem->MultiSelect()) {
    Iem->DeleteSelectedImages();
  } else {
    Iem->DeleteImage(Iem->SelectedImage());
  }
}

void TZarnImageManager::SetImageFilter(const QString& Filter) { FImageExtensions = ImageExtensionsOfFilter(Filter); }

bool TZarnImageManager::ImageExists(const QString& FileName, TImageMView* Iem) {
  if (!Iem) return false;
  for (int32_t i = 0; i < Iem->ImageCount(); ++i)
    if (Iem->ImageFileName(i) == FileName) return true;
  return false;
}

int32_t TZarnImageManager::CompareByName(int32_t A, int32_t B) {
  const int32_t d = FSortType == stDescend ? -1 : 1;
  if (A == B) return 0;
  const int32_t n = FIem ? FIem->ImageCount() : 0;
  if (A < 0 || A >= n || B < 0 || B >= n) return A >= B ? d : -d;
  const int c = CompareUnits(NameKey(FIem->ImageFileName(A)), NameKey(FIem->ImageFileName(B)));
  return c < 0 ? -d : (c > 0 ? d : 0);
}

int32_t TZarnImageManager::CompareByDate(int32_t A, int32_t B) {
  const int32_t d = FSortType == stDescend ? -1 : 1;
  const int32_t n = FIem ? FIem->ImageCount() : 0;
  if (A < 0 || A >= n || B < 0 || B >= n) return 0;
  const qint64 ta = ModifiedSeconds(FIem->ImageFileName(A)), tb = ModifiedSeconds(FIem->ImageFileName(B));
  if (ta < 0 || tb < 0) return 0;
  if (ta != tb) return ta < tb ? -d : d;
  return CompareByName(A, B);
}

int32_t TZarnImageManager::CompareBySize(int32_t A, int32_t B) {
  const int32_t d = FSortType == stDescend ? -1 : 1;
  const int32_t n = FIem ? FIem->ImageCount() : 0;
  if (A < 0 || A >= n || B < 0 || B >= n) return 0;
  const QFileInfo fa(FIem->ImageFileName(A)), fb(FIem->ImageFileName(B));
  if (!fa.exists() || !fb.exists()) return 0;
  if (fa.size() != fb.size()) return fa.size() < fb.size() ? -d : d;
  return CompareByName(A, B);
}

int32_t TZarnImageManager::CompareByType(int32_t A, int32_t B) {
  const int32_t d = FSortType == stDescend ? -1 : 1;
  const int32_t n = FIem ? FIem->ImageCount() : 0;
  if (A < 0 || A >= n || B < 0 || B >= n) return 0;
  const QString ea = ExtensionOf(FIem->ImageFileName(A)), eb = ExtensionOf(FIem->ImageFileName(B));
  const qsizetype len = std::min(ea.size(), eb.size());
  for (qsizetype i = 0; i < len; ++i)
    if (ea[i] != eb[i]) return ea[i].unicode() < eb[i].unicode() ? -d : d;
  return CompareByName(A, B);
}

QStringList TZarnImageManager::DownloadImages(const QStringList& Urls, const QString& Folder, int64_t MaxBytes,
                                              std::chrono::milliseconds Timeout) {
  QStringList written, failed;
  if (Urls.isEmpty()) return written;
  const QString dir = IncludeTrailingSlash(Folder);
  std::unique_ptr<TprocessDlg> dlg(new TprocessDlg(FOwner));
  dlg->InitDialog(int(Urls.size()), QStringLiteral("Downloading..."), FSkinName);
  dlg->show();
  PumpMessages();
  for (int i = 0; i < Urls.size(); ++i) {
    const QString& address = Urls[i];
    const QUrl url(address);
    bool ok = false;
    if (url.isValid() && FolderExists(dir)) {
      // The library's download (its schemes, size bound and time limit) runs on a worker thread
      // while the window stays alive; Cancel stops the transfer.
      std::vector<uint8_t> body;
      std::atomic<bool> stop{false};
      const std::string target = url.toEncoded().toStdString();
      auto transfer = std::async(std::launch::async, [&] {
        return DownloadToMemory(target, MaxBytes, Timeout, body, &stop).Ok;
      });
      try {
        while (transfer.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
          PumpMessages();
          if (dlg->IsCancel()) stop = true;
        }
      } catch (...) {
        stop = true;
        transfer.wait();
        throw;
      }
      if (transfer.get() && !body.empty()) {
        const QFileInfo info(url.fileName());
        const QString base = info.completeBaseName().isEmpty() ? QStringLiteral("image") : info.completeBaseName();
        const QString ext = info.suffix().isEmpty() ? QString() : "." + info.suffix();
        QString name;
        MakeUniqueName(dir, ext, base, name, 1, written);
        if (OnDownloadNamed) OnDownloadNamed(dir + name + ext);
        // Written without a name and put in place when complete, so a failed write leaves nothing; a
        // file that took the name meanwhile stays as it is and the download takes the next free name.
        try {
          TIEReplacingFile file((dir + name + ext).toStdString());
          file.Stream().WriteBuffer(body.data(), int64_t(body.size()));
          file.Commit(false, [&](const std::string&) {
            QString next;
            MakeUniqueName(dir, ext, base, next, 1, written);
            return (dir + next + ext).toStdString();
          });
          written.append(QString::fromStdString(file.FinalName()));
          ok = true;
        } catch (const Exception&) {
        }
      }
    }
    if (!ok) failed.append(address);
    PumpMessages();
    dlg->ProgressBarStep(1);
    if (dlg->IsCancel()) break;
  }
  dlg.reset();
  if (!failed.isEmpty()) {
    TimageExistDlg report(FOwner);
    report.Initialize(FSkinName);
    report.FillFileList(QStringList(), failed, QStringList());
    report.ShowModal();
  }
  return written;
}

void TZarnImageManager::DrawCropRegion(PlatformBitmap& Bitmap, const QRect& Region) {
  if (Bitmap.Width() <= 0 || Bitmap.Height() <= 0) return;
  TQtCanvas canvas(Bitmap, false);
  QPainter& g = canvas.Painter();
  const QRegion outside = QRegion(0, 0, canvas.Width(), canvas.Height()).subtracted(QRegion(Region.normalized()));
  g.save();
  g.setClipRegion(outside);
  g.fillRect(QRect(0, 0, canvas.Width(), canvas.Height()), QColor(0, 0, 0, 128));
  g.restore();
}
