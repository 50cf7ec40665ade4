// Start-up steps of the main window: the camera RAW reader plug-in, and the program log.
#pragma once

#include <QString>
#include <memory>

#include "engine/log.h"

// Replaces the built-in camera RAW format with the reader plug-in "rawplugin.dll" (rawplugin.so) of
// the program folder, whether or not the plug-in loads.
void InstallRawReaderPlugin(const QString& AppFolder);

// The program log, created closed at start-up and freed at shut-down.
class TProgramLog : public TLog {};
std::unique_ptr<TProgramLog> CreateProgramLog();
