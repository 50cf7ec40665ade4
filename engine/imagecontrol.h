// A picture control: a widget that shows a platform bitmap of its own. A load/save component can be
// attached to it (TImageIO::SetAttachedTImage) and then loads into its picture.
#pragma once

#include <QWidget>
#include <vector>

#include "imageio/imageio.h"
#include "platform/platformbitmap.h"

class TImage : public QWidget, public TIEImageControl {
 public:
  explicit TImage(QWidget* Parent = nullptr);
  // Components still attached are told, and fall back to images of their own.
  ~TImage() override;
  TImage(const TImage&) = delete;
  TImage& operator=(const TImage&) = delete;

  PlatformBitmap& Picture() { return FPicture; }

  // TIEImageControl
  PlatformBitmap* PictureBitmap() override { return &FPicture; }
  void FreeNotification(TImageIO* IO) override;
  void RemoveFreeNotification(TImageIO* IO) override;
  // Repaints on the control's own thread.
  void PictureChanged() override;

 protected:
  // The picture at the top-left corner, at its own size.
  void paintEvent(QPaintEvent* Event) override;

 private:
  PlatformBitmap FPicture;
  std::vector<TImageIO*> FNotified;  // the components that asked to be told of the destruction
};
