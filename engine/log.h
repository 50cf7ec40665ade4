// The log: records collected in memory and appended on request to a text log file, and the
// duration of a piece of work.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

enum TInfoType : int32_t { itWarning = 0, itError, itInformation, itStatistics };

struct TLogInfo {
  QDateTime time = QDateTime::currentDateTime();
  TInfoType infoType = itInformation;
  QStringList info;  // message lines
};
using PLogInfo = TLogInfo*;

class TLog {
 public:
  TLog();
  virtual ~TLog();
  TLog(const TLog&) = delete;
  TLog& operator=(const TLog&) = delete;

  // Opens the log on the file DestDir (a file path), created empty with its folders when missing.
  // False, the path kept, when it cannot be created.
  bool Init(const QString& DestDir);
  // Appends a new record (now, information, no lines) and returns its index.
  int32_t AppendLog();
  // Appends the given record (the log owns it from here) and returns its index; -1 for nullptr.
  int32_t AppendLog(PLogInfo LogInfo);
  PLogInfo Record(int32_t Idx);
  int32_t Count() const { return int32_t(FLogList.size()); }
  // Appends one record to the file, whole or not at all. False when the log is closed, the file
  // cannot be had or written, or (index form) the index names no record. ShowDebugString also
  // sends every line but the empty first one to the standard error stream.
  bool WriteLog(int32_t Idx, bool ShowDebugString);
  bool WriteLog(const TLogInfo& LogInfo, bool ShowDebugString);
  // The lines of record LogIdx of the file (after its empty first line); every line of the file.
  // Nothing when the log is closed or the file cannot be had (or, for one record, no such record).
  std::optional<QStringList> ReadLog(int32_t LogIdx);
  std::optional<QStringList> ReadAllLogs();
  // Frees every record.
  void Clear();

  void StatisticStart();
  void StatisticEnd();
  // Milliseconds between the last start and end.
  int64_t Statistic() const { return FStatistic; }
  QDateTime StartTime() const { return FStartTime; }
  QDateTime EndTime() const { return fEndTime; }
  bool Open() const { return FOpen; }
  void SetOpen(bool Value) { FOpen = Value; }
  QString FilePath() const { return FFilePath; }

  // The text of a record as written to the file, lines ending in CR LF.
  static QByteArray FormatRecord(const TLogInfo& LogInfo);

 private:
  // The file exists (created empty when missing) and the log is open.
  bool FileReady();

  QString FFilePath;
  std::vector<std::unique_ptr<TLogInfo>> FLogList;
  QDateTime FStartTime;
  QDateTime fEndTime;
  int64_t FStatistic = 0;
  bool FOpen = false;
};
