// Start-up steps whose parts arrive with later work: the camera RAW reader plug-in and the program
// log. The main window calls them here and works without them.
#pragma once

#include <QString>
#include <memory>

#include "engine/log.h"

// Replaces the built-in camera RAW format with the reader plug-in "rawplugin.dll" of the program
// folder, once the plug-in host exists; until then the registry stays as it is.
void InstallRawReaderPlugin(const QString& AppFolder);

// The program log, created closed at start-up and freed at shut-down.
class TProgramLog : public TLog {};
std::unique_ptr<TProgramLog> CreateProgramLog();
