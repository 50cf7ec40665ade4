// The image manager's commands on the thumbnail list: add, sort, move, remove.
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <algorithm>
#include <functional>
#include <memory>

#include "engine/dialogs.h"
#include "engine/imagemanager.h"
#include "engine/pathutils.h"
#include "engine/thumbview.h"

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

// One folder: its image files in name order, then (when recursive) those of its subfolders. The
// window stays alive after each folder, and a cancel of the dialog empties what was found. A
// folder met again through a link is not scanned twice.
QStringList ScanOneFolder(const QString& Folder, bool Recursive, QSet<QString>& Visited, TprocessDlg* Dlg) {
  QStringList result;
  if (Dlg && Dlg->IsCancel()) return result;
  const QString dir = IncludeTrailingSlash(Folder);
  const QFileInfo info(dir);
  if (!info.isDir()) return result;
  const QString canonical = info.canonicalFilePath();
  if (Visited.contains(canonical)) return result;
  Visited.insert(canonical);
  const QFileInfoList entries = QDir(dir).entryInfoList(
      QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
  QStringList subfolders;
  for (const QFileInfo& e : entries) {
    if (e.isDir()) subfolders.append(dir + e.fileName());
    if (IsImageFileExt(e.fileName())) result.append(dir + e.fileName());
  }
  if (Recursive)
    for (const QString& sub : subfolders) result += ScanOneFolder(sub, true, Visited, Dlg);
  PumpMessages();
  if (Dlg && Dlg->IsCancel()) result.clear();
  return result;
}

}  // namespace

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

  QStringList list;
  if (Info.Mode == mdAddFolder) {
    list = ScanFolder(Info.Dir, Info.Recursive);
    dlg->SetProgressMaxValue(int(list.size()));
  } else {
    list = Info.ImageFiles;
  }
  dlg->hide();
  if (list.isEmpty()) {
    FAddDlg = nullptr;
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
    if (!existing.isEmpty() || !invalid.isEmpty()) {
      TimageExistDlg report(FOwner);
      report.Initialize(FSkinName);
      report.FillFileList(existing, invalid, QStringList());
      report.ShowModal();
    }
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

QStringList TZarnImageManager::ScanFolder(const QString& Folder, bool Recursive) {
  QSet<QString> visited;
  return ScanOneFolder(Folder, Recursive, visited, FAddDlg);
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
