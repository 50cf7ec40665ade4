#include "app/laterparts.h"

void InstallRawReaderPlugin(const QString&) {}

std::unique_ptr<TProgramLog> CreateProgramLog() {
  auto log = std::make_unique<TProgramLog>();
  log->SetOpen(false);
  return log;
}
