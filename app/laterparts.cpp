#include "app/laterparts.h"

void InstallRawReaderPlugin(const QString&) {}

std::unique_ptr<TProgramLog> CreateProgramLog() { return nullptr; }
