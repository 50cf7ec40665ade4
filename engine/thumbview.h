// The thumbnail list: one entry per image with its file name and the caption below its thumbnail.
//
// Thumbnails load in the background. Setting an entry's file name queues it; a starter on the GUI
// thread keeps up to five loaders running, each an asynchronous TImageIO with an image of its own
// that loads through LoadFromFileAuto (a JPEG through the reader's scaled decoding, so a large photo
// is never decoded in full) and scales the result on its worker thread. The finished thumbnail
// reaches the GUI thread through a queued call; the GUI thread never waits for a loader.
//
// An entry whose file cannot be read raises WrongImage: at once when its file name is set and the
// file is missing or of no readable format, later when its thumbnail fails to decode. With
// RemoveCorrupted the list then deletes that entry itself.
#pragma once

#include <QImage>
#include <QListView>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class TImageMViewModel;
struct TThumbLoader;

// The list's load/save state as its users see it: the flag the wrong-image handler sets.
class TImageMViewIO {
 public:
  bool Aborting() const { return fAborting; }
  void SetAborting(bool Value) { fAborting = Value; }

 private:
  bool fAborting = false;
};

class TImageMView : public QListView {
  Q_OBJECT

 public:
  static constexpr int kThumbWidth = 118;
  static constexpr int kThumbHeight = 128;
  static constexpr int kHorizBorder = 12;
  static constexpr int kVertBorder = 12;
  static constexpr int kMaxLoaders = 5;

  explicit TImageMView(QWidget* Parent = nullptr);
  ~TImageMView() override;

  // --- Entries
  // Appends an empty entry; its index.
  int32_t AppendImage();
  void DeleteImage(int32_t Index);
  void Clear();
  int32_t ImageCount() const;
  QString ImageFileName(int32_t Index) const;
  // Sets the file name and queues the thumbnail; a missing or unreadable file raises WrongImage at
  // once.
  void SetImageFileName(int32_t Index, const QString& FileName);
  QString ImageBottomText(int32_t Index) const;
  // The caption below the thumbnail; too long a caption is cut on the side given.
  void SetImageBottomText(int32_t Index, const QString& Text, Qt::TextElideMode Elide = Qt::ElideLeft);
  // Moves the entry at SrcIdx so that it ends at DesIdx.
  void MoveImage(int32_t SrcIdx, int32_t DesIdx);
  // Orders the entries with the comparer (negative: the first index before the second). The
  // comparer receives the entries' indexes in the order they have when Sort starts.
  void Sort(const std::function<int32_t(int32_t, int32_t)>& Compare);
  // Whether the entry's thumbnail is there (false while it loads or when it failed).
  bool ThumbnailReady(int32_t Index) const;
  QImage Thumbnail(int32_t Index) const;

  // --- Selection
  bool MultiSelect() const;
  void SetMultiSelect(bool Value);
  // The current entry (the last one clicked), -1 when nothing is selected.
  int32_t SelectedImage() const;
  // Selects this entry alone (-1 clears the selection).
  void SetSelectedImage(int32_t Index);
  QList<int32_t> SelectedImages() const;
  // Selects these entries, replacing the selection, in one batch; the first becomes current.
  void SelectImages(const QList<int32_t>& Indexes);
  void DeleteSelectedImages();
  // Scrolls the entry into the middle of the view.
  void CenterImage(int32_t Index);

  // --- Painting
  void LockPaint();
  // Ends one LockPaint; the lock count left.
  int32_t UnLockPaint();
  bool PaintLocked() const { return fLockCount > 0; }
  // Repaints (when not locked).
  void Update();

  TImageMViewIO& MIO() { return fMIO; }
  bool RemoveCorrupted = false;
  bool SoftShadow = true;
  QColor HighlightColor{0xC1, 0xDC, 0xFC};

  // Loaders running, and entries waiting for one (for tests and the starter).
  int32_t RunningLoaders() const { return int32_t(fLoaders.size()); }
  int32_t PendingThumbnails() const;

 signals:
  // An entry's image cannot be read (the entry is still in the list while this runs).
  void WrongImage(int32_t Index);
  // The current entry changed (-1: none).
  void ImageSelect(int32_t Index);
  // A thumbnail arrived.
  void ThumbnailLoaded(int32_t Index);
  // The thumbnail of this file could not be made after its entry was added (raised after
  // WrongImage, when a RemoveCorrupted list has already deleted the entry).
  void ThumbnailFailed(const QString& FileName);
  // Files dropped on the list.
  void FilesDropped(const QStringList& Files);

 protected:
  void dragEnterEvent(QDragEnterEvent* Event) override;
  void dragMoveEvent(QDragMoveEvent* Event) override;
  void dropEvent(QDropEvent* Event) override;
  void paintEvent(QPaintEvent* Event) override;
  void focusInEvent(QFocusEvent* Event) override;
  void focusOutEvent(QFocusEvent* Event) override;

 private:
  void ScheduleStart();
  void StartLoaders();
  void LoaderFinished(uint64_t LoaderId, uint64_t EntryId, const QImage& Image, bool Ok);
  void CheckLoaders();
  void EntryFailed(int32_t Index);
  int32_t IndexOfEntry(uint64_t EntryId) const;
  void CancelLoaderOf(uint64_t EntryId);

  TImageMViewModel* fModel;
  TImageMViewIO fMIO;
  int32_t fLockCount = 0;
  bool fStartScheduled = false;
  uint64_t fNextLoaderId = 1;
  std::map<uint64_t, std::unique_ptr<TThumbLoader>> fLoaders;
  // Loaders whose entry went away or that finished, kept until their worker has left.
  std::vector<std::unique_ptr<TThumbLoader>> fRetired;
  QTimer fWatch;
};
