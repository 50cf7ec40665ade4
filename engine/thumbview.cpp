#include "engine/thumbview.h"

#include <QAbstractListModel>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFocusEvent>
#include <QFile>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QMetaObject>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <atomic>

#include "engine/imagemanager.h"
#include "imageio/formats.h"
#include "imageio/imageio.h"
#include "imaging/helpers.h"
#include "imaging/iebitmap.h"

namespace {

constexpr int kCaptionHeight = 18;
// The picture's box inside an entry, above the caption.
constexpr int kPictureWidth = TImageMView::kThumbWidth - 8;
constexpr int kPictureHeight = TImageMView::kThumbHeight - kCaptionHeight - 8;

enum TEntryState { esEmpty, esPending, esLoading, esReady, esFailed };

struct TEntry {
  uint64_t Id = 0;
  QString FileName;
  QString Caption;
  Qt::TextElideMode Elide = Qt::ElideLeft;
  QImage Thumb;
  TEntryState State = esEmpty;
};

std::string ToNative(const QString& Path) { return QFile::encodeName(Path).toStdString(); }

// Whether the file is there and its content is a format that has a reader.
bool LooksReadable(const QString& FileName) {
  const QFileInfo info(FileName);
  if (!info.isFile() || !info.isReadable()) return false;
  const int32_t type = DetectFileType(ToNative(FileName), false);
  if (type == 0) return false;
  if (type == ioAVI) return true;  // read without a registry row
  const TIEFileFormatInfo* row = FormatInfoByType(type);
  return row && row->ReadFunction;
}

// The loaded image as a thumbnail that fits the picture box at the screen's device pixel ratio
// (Ratio device pixels a box pixel), so it stays sharp on high-DPI screens. Runs on the loader's
// worker thread: the image is the loader's own. Large images are first sampled down to about twice
// the box, so neither the copy nor the smooth scaling handles more pixels than needed. A small image
// is not enlarged: it is shown at its own size.
QImage MakeThumbnail(TIEBitmap& Bitmap, double Ratio) {
  if (Bitmap.Width() <= 0 || Bitmap.Height() <= 0) return QImage();
  if (Bitmap.HasAlphaChannel()) Bitmap.RemoveAlphaChannel(true, TColor(0xFFFFFF));
  if (Bitmap.PixelFormat() != ie24RGB && !Bitmap.SetPixelFormat(ie24RGB)) return QImage();
  const int32_t boxW = int32_t(std::lround(kPictureWidth * Ratio)), boxH = int32_t(std::lround(kPictureHeight * Ratio));
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  const int32_t step = std::max(1, std::min(w / (2 * boxW), h / (2 * boxH)));
  const int32_t sw = std::max(1, w / step), sh = std::max(1, h / step);
  QImage sampled(sw, sh, QImage::Format_BGR888);
  if (sampled.isNull()) return QImage();
  for (int32_t y = 0; y < sh; ++y) {
    const uint8_t* src = static_cast<const uint8_t*>(Bitmap.ScanLine(y * step));
    uint8_t* dst = sampled.scanLine(y);
    for (int32_t x = 0; x < sw; ++x) {
      const uint8_t* p = src + size_t(x) * size_t(step) * 3;
      dst[3 * x] = p[0];
      dst[3 * x + 1] = p[1];
      dst[3 * x + 2] = p[2];
    }
  }
  QImage thumb = sw <= boxW && sh <= boxH ? sampled
                                          : sampled.scaled(boxW, boxH, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  // As many device pixels a box pixel as the picture has, up to the screen's ratio.
  const double fill = std::max(double(thumb.width()) / kPictureWidth, double(thumb.height()) / kPictureHeight);
  thumb.setDevicePixelRatio(std::clamp(fill, 1.0, Ratio));
  return thumb;
}

}  // namespace

// One background load: an image and a load/save component of its own. The component is destroyed
// first (it waits for its worker), then the image.
struct TThumbLoader {
  uint64_t Id = 0;
  uint64_t EntryId = 0;
  std::unique_ptr<TIEBitmap> Bitmap;
  std::unique_ptr<TImageIO> IO;
  std::atomic<bool> Finished{false};
  double Ratio = 1;  // device pixels a thumbnail pixel, from the screen when the load started
};

class TImageMViewModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;
  using QAbstractListModel::beginInsertRows, QAbstractListModel::endInsertRows, QAbstractListModel::beginRemoveRows,
      QAbstractListModel::endRemoveRows, QAbstractListModel::beginResetModel, QAbstractListModel::endResetModel,
      QAbstractListModel::beginMoveRows, QAbstractListModel::endMoveRows;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : int(Entries.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= int(Entries.size())) return {};
    const TEntry& e = Entries[size_t(index.row())];
    switch (role) {
      case Qt::DisplayRole: return e.Caption;
      case Qt::ToolTipRole: return e.FileName;
      case Qt::DecorationRole: return e.Thumb;
      case Qt::UserRole: return int(e.State);
      case Qt::UserRole + 1: return int(e.Elide);
      default: return {};
    }
  }
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::ItemFlags();
  }
  void Changed(int row) { emit dataChanged(index(row), index(row)); }

  std::vector<TEntry> Entries;
  uint64_t NextId = 1;
};

namespace {

class TThumbDelegate : public QStyledItemDelegate {
 public:
  TThumbDelegate(TImageMView* View) : QStyledItemDelegate(View), fView(View) {}

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return QSize(TImageMView::kThumbWidth, TImageMView::kThumbHeight);
  }

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    p->save();
    p->setRenderHint(QPainter::Antialiasing, true);
    const QRect cell(option.rect.x() + (option.rect.width() - TImageMView::kThumbWidth) / 2, option.rect.y(),
                     TImageMView::kThumbWidth, TImageMView::kThumbHeight);
    const bool selected = option.state & QStyle::State_Selected;
    if (selected) {
      p->setPen(QPen(fView->HighlightColor.darker(125), 1));
      p->setBrush(fView->HighlightColor);
      p->drawRoundedRect(QRectF(cell).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    }
    const QRect box(cell.x() + 4, cell.y() + 4, kPictureWidth, kPictureHeight);
    const QImage thumb = index.data(Qt::DecorationRole).value<QImage>();
    const int state = index.data(Qt::UserRole).toInt();
    if (!thumb.isNull()) {
      // The thumbnail's size in box pixels (it may hold more device pixels).
      const QSize size = thumb.deviceIndependentSize().toSize();
      const QRect pic(box.x() + (box.width() - size.width()) / 2, box.y() + (box.height() - size.height()) / 2,
                      size.width(), size.height());
      if (fView->SoftShadow) {
        p->setPen(Qt::NoPen);
        for (int i = 3; i >= 1; --i) {
          p->setBrush(QColor(0, 0, 0, 22 * (4 - i)));
          p->drawRoundedRect(pic.translated(i, i).adjusted(-1, -1, 1, 1), 2, 2);
        }
      }
      p->drawImage(pic, thumb);
      p->setPen(QColor(0, 0, 0, 60));
      p->setBrush(Qt::NoBrush);
      p->drawRect(QRectF(pic).adjusted(-0.5, -0.5, 0.5, 0.5));
    } else {
      // Waiting for the loader (or a failed image): an empty frame.
      p->setPen(QPen(QColor(0xb8, 0xc0, 0xcc), 1, state == esFailed ? Qt::DashLine : Qt::SolidLine));
      p->setBrush(QColor(0xf6, 0xf8, 0xfb));
      const QRect frame = box.adjusted(10, 12, -10, -12);
      p->drawRect(QRectF(frame).adjusted(0.5, 0.5, -0.5, -0.5));
    }
    if (option.state & QStyle::State_HasFocus) {
      // The keyboard focus: a dotted frame around the current entry.
      p->setRenderHint(QPainter::Antialiasing, false);
      p->setBrush(Qt::NoBrush);
      p->setPen(QPen(option.palette.color(QPalette::Active, QPalette::Text), 1, Qt::DotLine));
      p->drawRect(cell.adjusted(1, 1, -2, -2));
      p->setRenderHint(QPainter::Antialiasing, true);
    }
    const QRect text(cell.x() + 2, cell.bottom() - kCaptionHeight, cell.width() - 4, kCaptionHeight);
    const auto elide = Qt::TextElideMode(index.data(Qt::UserRole + 1).toInt());
    const QString caption = option.fontMetrics.elidedText(index.data(Qt::DisplayRole).toString(), elide, text.width());
    p->setPen(option.palette.color(QPalette::Active, QPalette::Text));
    p->drawText(text, Qt::AlignHCenter | Qt::AlignVCenter, caption);
    p->restore();
  }

 private:
  TImageMView* fView;
};

}  // namespace

TImageMView::TImageMView(QWidget* Parent) : QListView(Parent), fModel(new TImageMViewModel(this)) {
  setModel(fModel);
  setItemDelegate(new TThumbDelegate(this));
  setViewMode(QListView::IconMode);
  setMovement(QListView::Static);
  setResizeMode(QListView::Adjust);
  setFlow(QListView::LeftToRight);
  setWrapping(true);
  setUniformItemSizes(true);
  setGridSize(QSize(kThumbWidth + kHorizBorder, kThumbHeight + kVertBorder));
  setSpacing(0);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  verticalScrollBar()->setSingleStep(20);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setDragEnabled(false);
  setAcceptDrops(true);
  viewport()->setAcceptDrops(true);
  setDropIndicatorShown(false);
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { emit ImageSelect(SelectedImage()); });
  fWatch.setInterval(100);
  connect(&fWatch, &QTimer::timeout, this, [this] { CheckLoaders(); });
}

TImageMView::~TImageMView() {
  fWatch.stop();
  // Running loads are told to stop; each component waits for its worker as it goes.
  for (auto& [id, loader] : fLoaders) loader->IO->WaitThreads(true);
  for (auto& loader : fRetired) loader->IO->WaitThreads(true);
  fLoaders.clear();
  fRetired.clear();
}

// --- Entries

int32_t TImageMView::AppendImage() {
  const int row = int(fModel->Entries.size());
  fModel->beginInsertRows(QModelIndex(), row, row);
  TEntry e;
  e.Id = fModel->NextId++;
  fModel->Entries.push_back(std::move(e));
  fModel->endInsertRows();
  return row;
}

void TImageMView::DeleteImage(int32_t Index) {
  if (Index < 0 || Index >= ImageCount()) return;
  CancelLoaderOf(fModel->Entries[size_t(Index)].Id);
  fModel->beginRemoveRows(QModelIndex(), Index, Index);
  fModel->Entries.erase(fModel->Entries.begin() + Index);
  fModel->endRemoveRows();
}

void TImageMView::Clear() {
  for (const TEntry& e : fModel->Entries) CancelLoaderOf(e.Id);
  fModel->beginResetModel();
  fModel->Entries.clear();
  fModel->endResetModel();
  emit ImageSelect(-1);
}

int32_t TImageMView::ImageCount() const { return int32_t(fModel->Entries.size()); }

QString TImageMView::ImageFileName(int32_t Index) const {
  if (Index < 0 || Index >= ImageCount()) return QString();
  return fModel->Entries[size_t(Index)].FileName;
}

void TImageMView::SetImageFileName(int32_t Index, const QString& FileName) {
  if (Index < 0 || Index >= ImageCount()) return;
  TEntry& e = fModel->Entries[size_t(Index)];
  CancelLoaderOf(e.Id);
  e.FileName = FileName;
  e.Thumb = QImage();
  e.State = FileName.isEmpty() ? esEmpty : esPending;
  fModel->Changed(Index);
  if (!FileName.isEmpty() && !LooksReadable(FileName)) {
    EntryFailed(Index);
    return;
  }
  if (e.State == esPending) ScheduleStart();
}

QString TImageMView::ImageBottomText(int32_t Index) const {
  if (Index < 0 || Index >= ImageCount()) return QString();
  return fModel->Entries[size_t(Index)].Caption;
}

void TImageMView::SetImageBottomText(int32_t Index, const QString& Text, Qt::TextElideMode Elide) {
  if (Index < 0 || Index >= ImageCount()) return;
  fModel->Entries[size_t(Index)].Caption = Text;
  fModel->Entries[size_t(Index)].Elide = Elide;
  fModel->Changed(Index);
}

void TImageMView::MoveImage(int32_t SrcIdx, int32_t DesIdx) {
  const int32_t n = ImageCount();
  if (SrcIdx < 0 || SrcIdx >= n || DesIdx < 0 || DesIdx >= n || SrcIdx == DesIdx) return;
  // Qt's destination is the row the entry is placed before, counted before the move.
  const int dest = DesIdx > SrcIdx ? DesIdx + 1 : DesIdx;
  if (!fModel->beginMoveRows(QModelIndex(), SrcIdx, SrcIdx, QModelIndex(), dest)) return;
  TEntry moved = std::move(fModel->Entries[size_t(SrcIdx)]);
  fModel->Entries.erase(fModel->Entries.begin() + SrcIdx);
  fModel->Entries.insert(fModel->Entries.begin() + DesIdx, std::move(moved));
  fModel->endMoveRows();
}

void TImageMView::Sort(const std::function<int32_t(int32_t, int32_t)>& Compare) {
  const int32_t n = ImageCount();
  if (n < 2 || !Compare) return;
  // A bottom-up merge sort: stable, and safe with a comparer that is not a strict ordering (files
  // that vanish compare as equal to everything).
  std::vector<int32_t> order(static_cast<size_t>(n)), tmp(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) order[size_t(i)] = i;
  for (int32_t width = 1; width < n; width *= 2) {
    for (int32_t lo = 0; lo < n; lo += 2 * width) {
      const int32_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      int32_t a = lo, b = mid, k = lo;
      while (a < mid && b < hi) tmp[size_t(k++)] = Compare(order[size_t(b)], order[size_t(a)]) < 0 ? order[size_t(b++)] : order[size_t(a++)];
      while (a < mid) tmp[size_t(k++)] = order[size_t(a++)];
      while (b < hi) tmp[size_t(k++)] = order[size_t(b++)];
    }
    order.swap(tmp);
  }
  std::vector<TEntry> sorted;
  sorted.reserve(size_t(n));
  for (int32_t i : order) sorted.push_back(std::move(fModel->Entries[size_t(i)]));
  fModel->beginResetModel();
  fModel->Entries = std::move(sorted);
  fModel->endResetModel();
}

bool TImageMView::ThumbnailReady(int32_t Index) const {
  return Index >= 0 && Index < ImageCount() && fModel->Entries[size_t(Index)].State == esReady;
}

QImage TImageMView::Thumbnail(int32_t Index) const {
  if (Index < 0 || Index >= ImageCount()) return QImage();
  return fModel->Entries[size_t(Index)].Thumb;
}

int32_t TImageMView::PendingThumbnails() const {
  int32_t count = 0;
  for (const TEntry& e : fModel->Entries) count += (e.State == esPending || e.State == esLoading) ? 1 : 0;
  return count;
}

// --- Selection

bool TImageMView::MultiSelect() const { return selectionMode() == QAbstractItemView::ExtendedSelection; }

void TImageMView::SetMultiSelect(bool Value) {
  setSelectionMode(Value ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
}

int32_t TImageMView::SelectedImage() const {
  const QModelIndex cur = currentIndex();
  if (cur.isValid() && selectionModel()->isSelected(cur)) return cur.row();
  const QModelIndexList rows = selectionModel()->selectedIndexes();
  if (rows.isEmpty()) return -1;
  int best = rows.first().row();
  for (const QModelIndex& i : rows) best = std::min(best, i.row());
  return best;
}

void TImageMView::SetSelectedImage(int32_t Index) {
  if (Index < 0 || Index >= ImageCount()) {
    selectionModel()->clearSelection();
    selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    return;
  }
  selectionModel()->setCurrentIndex(fModel->index(Index), QItemSelectionModel::ClearAndSelect);
}

QList<int32_t> TImageMView::SelectedImages() const {
  QList<int32_t> result;
  for (const QModelIndex& i : selectionModel()->selectedIndexes()) result.append(i.row());
  std::sort(result.begin(), result.end());
  return result;
}

void TImageMView::SelectImages(const QList<int32_t>& Indexes) {
  QItemSelection selection;
  int32_t first = -1;
  for (int32_t i : Indexes) {
    if (i < 0 || i >= ImageCount()) continue;
    if (first < 0) first = i;
    selection.select(fModel->index(i), fModel->index(i));
  }
  selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
  selectionModel()->setCurrentIndex(first >= 0 ? fModel->index(first) : QModelIndex(), QItemSelectionModel::NoUpdate);
}

void TImageMView::DeleteSelectedImages() {
  const QList<int32_t> rows = SelectedImages();
  LockPaint();
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) DeleteImage(*it);
  UnLockPaint();
  Update();
}

void TImageMView::CenterImage(int32_t Index) {
  if (Index < 0 || Index >= ImageCount()) return;
  scrollTo(fModel->index(Index), QAbstractItemView::PositionAtCenter);
}

// --- Painting

void TImageMView::LockPaint() {
  if (fLockCount++ == 0) viewport()->setUpdatesEnabled(false);
}

int32_t TImageMView::UnLockPaint() {
  if (fLockCount > 0 && --fLockCount == 0) viewport()->setUpdatesEnabled(true);
  return fLockCount;
}

void TImageMView::Update() {
  if (fLockCount == 0) viewport()->update();
}

void TImageMView::paintEvent(QPaintEvent* Event) {
  if (fLockCount > 0) return;
  QListView::paintEvent(Event);
  if (hasFocus() && !currentIndex().isValid()) {
    // The list has the focus but no current entry to mark: a dotted frame inside the view.
    QPainter p(viewport());
    p.setPen(QPen(palette().color(QPalette::Active, QPalette::Text), 1, Qt::DotLine));
    p.drawRect(viewport()->rect().adjusted(1, 1, -2, -2));
  }
}

void TImageMView::focusInEvent(QFocusEvent* Event) {
  QListView::focusInEvent(Event);
  // The keyboard brings the focus to the current entry, else to the first one (not selecting it).
  const bool keyboard = Event->reason() == Qt::TabFocusReason || Event->reason() == Qt::BacktabFocusReason ||
                        Event->reason() == Qt::ShortcutFocusReason;
  if (keyboard && !currentIndex().isValid() && fModel->rowCount() > 0)
    selectionModel()->setCurrentIndex(fModel->index(0), QItemSelectionModel::NoUpdate);
  viewport()->update();
}

void TImageMView::focusOutEvent(QFocusEvent* Event) {
  QListView::focusOutEvent(Event);
  viewport()->update();
}

// --- Dropped files

void TImageMView::dragEnterEvent(QDragEnterEvent* Event) {
  if (Event->mimeData()->hasUrls()) Event->acceptProposedAction();
  else Event->ignore();
}

void TImageMView::dragMoveEvent(QDragMoveEvent* Event) {
  if (Event->mimeData()->hasUrls()) Event->acceptProposedAction();
  else Event->ignore();
}

void TImageMView::dropEvent(QDropEvent* Event) {
  if (!Event->mimeData()->hasUrls()) {
    Event->ignore();
    return;
  }
  QStringList files;
  for (const QUrl& url : Event->mimeData()->urls())
    if (url.isLocalFile()) files.append(url.toLocalFile());
  Event->acceptProposedAction();
  emit FilesDropped(files);
}

// --- Background loading

void TImageMView::ScheduleStart() {
  if (fStartScheduled) return;
  fStartScheduled = true;
  QMetaObject::invokeMethod(this, [this] {
    fStartScheduled = false;
    StartLoaders();
  }, Qt::QueuedConnection);
}

void TImageMView::StartLoaders() {
  for (size_t i = 0; i < fModel->Entries.size() && int32_t(fLoaders.size()) < kMaxLoaders; ++i) {
    TEntry& e = fModel->Entries[i];
    if (e.State != esPending) continue;
    e.State = esLoading;
    auto loader = std::make_unique<TThumbLoader>();
    TThumbLoader* l = loader.get();
    l->Id = fNextLoaderId++;
    l->EntryId = e.Id;
    l->Bitmap = std::make_unique<TIEBitmap>();
    l->IO = TImageIO::CreateFromBitmap(l->Bitmap.get());
    l->IO->SetAsyncMode(true);
    // A JPEG is decoded at the smallest scale that still covers the picture box.
    l->IO->Params().JPEG_Scale = ioJPEG_AUTOCALC;
    l->IO->Params().SetEnableAdjustOrientation(true);  // thumbnails show every picture upright
    l->Ratio = std::max(1.0, devicePixelRatioF());
    l->IO->Params().Width = int32_t(std::lround(kPictureWidth * l->Ratio));
    l->IO->Params().Height = int32_t(std::lround(kPictureHeight * l->Ratio));
    // A camera RAW file shows its embedded preview rather than a full development.
    if (IsCameraRawFileType(FileTypeOfExtension(ExtractLowerExt(ToNative(e.FileName), false))))
      l->IO->Params().SetGetThumbnail(true);
    l->IO->OnFinishWork = [this, l](void*) {
      // On the loader's worker thread. The abort flag alone says whether the load gave an image
      // (a truncated file keeps the rows it holds without setting it): the conversion decides the
      // same way.
      const bool ok = !l->IO->Aborting();
      QImage thumb;
      if (ok) thumb = MakeThumbnail(*l->Bitmap, l->Ratio);
      const uint64_t id = l->Id, entry = l->EntryId;
      l->Finished = true;
      QMetaObject::invokeMethod(this, [this, id, entry, thumb, ok] { LoaderFinished(id, entry, thumb, ok && !thumb.isNull()); },
                                Qt::QueuedConnection);
    };
    fLoaders.emplace(l->Id, std::move(loader));
    try {
      l->IO->LoadFromFileAuto(ToNative(e.FileName));
    } catch (...) {
      if (!l->Finished.exchange(true)) {
        const uint64_t id = l->Id, entry = l->EntryId;
        QMetaObject::invokeMethod(this, [this, id, entry] { LoaderFinished(id, entry, QImage(), false); },
                                  Qt::QueuedConnection);
      }
    }
  }
  if (!fLoaders.empty() || !fRetired.empty()) fWatch.start();
}

void TImageMView::LoaderFinished(uint64_t LoaderId, uint64_t EntryId, const QImage& Image, bool Ok) {
  auto it = fLoaders.find(LoaderId);
  if (it == fLoaders.end()) return;  // the entry went away or got another file meanwhile
  fRetired.push_back(std::move(it->second));
  fLoaders.erase(it);
  const int32_t index = IndexOfEntry(EntryId);
  if (index >= 0) {
    TEntry& e = fModel->Entries[size_t(index)];
    if (Ok) {
      e.Thumb = Image;
      e.State = esReady;
      fModel->Changed(index);
      emit ThumbnailLoaded(index);
    } else {
      const QString file = e.FileName;
      EntryFailed(index);
      emit ThumbnailFailed(file);
    }
  }
  ScheduleStart();
}

void TImageMView::EntryFailed(int32_t Index) {
  const uint64_t id = fModel->Entries[size_t(Index)].Id;
  fModel->Entries[size_t(Index)].State = esFailed;
  fModel->Changed(Index);
  emit WrongImage(Index);
  if (RemoveCorrupted) {
    const int32_t now = IndexOfEntry(id);  // the handler may have changed the list
    if (now >= 0) DeleteImage(now);
  }
}

void TImageMView::CheckLoaders() {
  // A load whose worker ended without reporting (it raised) failed.
  std::vector<std::pair<uint64_t, uint64_t>> silent;
  for (auto& [id, loader] : fLoaders)
    if (!loader->Finished && loader->IO->AsyncRunning() == 0) silent.emplace_back(id, loader->EntryId);
  for (auto& [id, entry] : silent) {
    // An earlier report may already have ended this loader (its handler changed the list).
    const auto it = fLoaders.find(id);
    if (it == fLoaders.end() || !it->second) continue;
    it->second->Finished = true;
    LoaderFinished(id, entry, QImage(), false);
  }
  // Components whose worker has left are freed without waiting.
  std::erase_if(fRetired, [](const std::unique_ptr<TThumbLoader>& l) { return l->IO->AsyncRunning() == 0; });
  if (fLoaders.empty() && fRetired.empty()) fWatch.stop();
}

int32_t TImageMView::IndexOfEntry(uint64_t EntryId) const {
  for (size_t i = 0; i < fModel->Entries.size(); ++i)
    if (fModel->Entries[i].Id == EntryId) return int32_t(i);
  return -1;
}

void TImageMView::CancelLoaderOf(uint64_t EntryId) {
  for (auto it = fLoaders.begin(); it != fLoaders.end(); ++it) {
    if (it->second->EntryId != EntryId) continue;
    it->second->IO->SetAborting(true);  // the reader stops at its next progress check
    fRetired.push_back(std::move(it->second));
    fLoaders.erase(it);
    fWatch.start();
    ScheduleStart();
    return;
  }
}
