#include "app/laterparts.h"

#include "imageio/formats.h"
#include "imageio/pluginhost.h"

void InstallRawReaderPlugin(const QString& AppFolder) {
  // Camera RAW files are read by the plug-in only: without it they are refused.
  UnregisterFormatInfo(ioRAW);
  LoadIOPluginLibrary((AppFolder + QStringLiteral("rawplugin.dll")).toStdString());
}

std::unique_ptr<TProgramLog> CreateProgramLog() {
  auto log = std::make_unique<TProgramLog>();
  log->SetOpen(false);
  return log;
}
