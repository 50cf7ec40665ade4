// Stands in for the conversion side of the image manager while that side is not in this tree: the
// manager can be made and keeps its skin name, and a conversion converts nothing. The build uses
// this file only when engine/imagemanager.cpp is missing.
#include <QProgressDialog>

#include "engine/dialogs.h"
#include "engine/imagemanager.h"
#include "platform/skin_qt.h"

class TWorkView {};
class TZarnLayerManager {};

TZarnImageManager::TZarnImageManager(QWidget* Owner) : FOwner(Owner) {}
TZarnImageManager::~TZarnImageManager() = default;

bool TZarnImageManager::Initialize(const QString& SkinName) {
  FSkinName = SkinName;
  return true;
}

void TZarnImageManager::SetSkinName(const QString& Value) { FSkinName = Value; }

TConvertReturnInfo TZarnImageManager::ConvertImages(TConvertInfo) { return {}; }
