#include "engine/log.h"

#include <QFile>
#include <QFileInfo>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/pathutils.h"

namespace {

int64_t TickCount() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const char* TypeName(TInfoType Type) {
  switch (Type) {
    case itWarning: return "Warning";
    case itError: return "Error";
    case itStatistics: return "Statistics";
    default: return "Information";
  }
}

// Appends the bytes to the file with every write checked; on failure the file is cut back to its
// old length, so a record is in the file whole or not at all.
bool AppendWhole(const QString& Path, const QByteArray& Bytes) {
  const int fd = ::open(QFile::encodeName(Path).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  const off_t oldLength = st.st_size;
  const char* p = Bytes.constData();
  qsizetype left = Bytes.size();
  bool ok = true;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, size_t(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= n;
  }
  if (!ok && ::ftruncate(fd, oldLength) != 0) {
    // Nothing more can be done: the failure is reported below in any case.
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

TLog::TLog() : FStartTime(QDateTime::currentDateTime()), fEndTime(FStartTime) {}

TLog::~TLog() { Clear(); }

bool TLog::Init(const QString& DestDir) {
  FOpen = true;
  if (!QFileInfo::exists(DestDir) && !CreateEmptyFile(DestDir)) return false;
  FFilePath = DestDir;
  return true;
}

int32_t TLog::AppendLog() { return AppendLog(new TLogInfo()); }

int32_t TLog::AppendLog(PLogInfo LogInfo) {
  if (!LogInfo) return -1;
  FLogList.emplace_back(LogInfo);
  return Count() - 1;
}

PLogInfo TLog::Record(int32_t Idx) { return Idx >= 0 && Idx < Count() ? FLogList[size_t(Idx)].get() : nullptr; }

void TLog::Clear() { FLogList.clear(); }

QByteArray TLog::FormatRecord(const TLogInfo& LogInfo) {
  QByteArray out = "\r\n";
  out += QByteArray("Type: ") + TypeName(LogInfo.infoType) + "\r\n";
  // The date separator of the time pattern is "/".
  out += "Time: " + LogInfo.time.toString(QStringLiteral("yyyy/MM/dd/hh/mm/ss")).toUtf8() + "\r\n";
  for (qsizetype i = 0; i < LogInfo.info.size(); ++i)
    out += (i == 0 ? QByteArray("Info: ") : QByteArray("      ")) + LogInfo.info[i].toUtf8() + "\r\n";
  return out;
}

bool TLog::FileReady() {
  if (!FOpen || FFilePath.isEmpty()) return false;
  if (QFileInfo::exists(FFilePath)) return true;
  return CreateEmptyFile(FFilePath);
}

bool TLog::WriteLog(int32_t Idx, bool ShowDebugString) {
  const PLogInfo rec = Record(Idx);
  return rec && WriteLog(*rec, ShowDebugString);
}

bool TLog::WriteLog(const TLogInfo& LogInfo, bool ShowDebugString) {
  if (!FileReady() || !IsFileWritable(FFilePath)) return false;
  const QByteArray text = FormatRecord(LogInfo);
  if (!AppendWhole(FFilePath, text)) return false;
  if (ShowDebugString) {
    // Every line but the empty first one.
    const QByteArray rest = text.mid(2);
    std::fwrite(rest.constData(), 1, size_t(rest.size()), stderr);
    std::fflush(stderr);
  }
  return true;
}

std::optional<QStringList> TLog::ReadAllLogs() {
  if (!FileReady()) return std::nullopt;
  QFile f(FFilePath);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray data = f.readAll();
  if (f.error() != QFileDevice::NoError) return std::nullopt;
  QStringList lines = QString::fromUtf8(data).split(QStringLiteral("\n"));
  if (!lines.isEmpty() && lines.back().isEmpty()) lines.pop_back();  // the end of the last line
  for (QString& l : lines)
    if (l.endsWith(QLatin1Char('\r'))) l.chop(1);
  return lines;
}

std::optional<QStringList> TLog::ReadLog(int32_t LogIdx) {
  // Records begin with their empty line; message lines never are empty (continuations are
  // indented), so every empty line starts the next record.
  std::optional<QStringList> all = ReadAllLogs();
  if (!all || LogIdx < 0) return std::nullopt;
  int32_t record = -1;
  QStringList out;
  for (const QString& line : *all) {
    if (line.isEmpty()) {
      if (record == LogIdx) break;
      ++record;
      continue;
    }
    if (record == LogIdx) out.push_back(line);
  }
  if (record < LogIdx) return std::nullopt;
  return out;
}

void TLog::StatisticStart() {
  FStartTime = QDateTime::currentDateTime();
  FStatistic = TickCount();
}

void TLog::StatisticEnd() {
  FStatistic = TickCount() - FStatistic;
  fEndTime = QDateTime::currentDateTime();
}
