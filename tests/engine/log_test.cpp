// The log: the record format, closed logs, files that cannot be written, reading records back and
// the duration measure.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <filesystem>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

#include "engine/log.h"
#include "testutil.h"

namespace {

std::string FileText(const QString& path) {
  const auto bytes = testutil::ReadFileBytes(path.toStdString());
  return std::string(bytes.begin(), bytes.end());
}

// The fixed time has one-digit parts, so the expected text 2024/03/05/07/08/09 also proves the
// zero padding.
TLogInfo Record(TInfoType type, const QStringList& lines) {
  TLogInfo r;
  r.time = QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9));
  r.infoType = type;
  r.info = lines;
  return r;
}

TEST(Log, RecordsAreAppendedInTheFileFormat) {
  testutil::TempDir dir;
  const QString path = QString::fromStdString(dir.File("sub/dir/run.log"));
  TLog log;
  EXPECT_FALSE(log.Open());
  ASSERT_TRUE(log.Init(path));  // creates the folders and an empty file
  EXPECT_TRUE(log.Open());
  EXPECT_EQ(FileText(path), "");
  // A record without info lines gets no Info line at all, only its type and time.
  ASSERT_TRUE(log.WriteLog(Record(itWarning, {}), false));
  ASSERT_TRUE(log.WriteLog(Record(itStatistics, {"first", "second", "trois \xC3\xA9"}), true));
  // The second way to write: AppendLog returns the index of a record held by the log, which is
  // filled in place and then written by that index.
  const int32_t idx = log.AppendLog();
  log.Record(idx)->infoType = itError;
  log.Record(idx)->time = QDateTime(QDate(2025, 12, 31), QTime(23, 59, 58));
  log.Record(idx)->info << "x";
  ASSERT_TRUE(log.WriteLog(idx, false));
  // An index past the last record or below zero is refused, and the text compared next shows that
  // neither call added anything.
  EXPECT_FALSE(log.WriteLog(idx + 1, false));
  EXPECT_FALSE(log.WriteLog(-1, false));
  // Each record opens with an empty line, and info lines after the first are indented six spaces,
  // the width of "Info: ".
  EXPECT_EQ(FileText(path),
            "\r\nType: Warning\r\nTime: 2024/03/05/07/08/09\r\n"
            "\r\nType: Statistics\r\nTime: 2024/03/05/07/08/09\r\nInfo: first\r\n      second\r\n"
            "      trois \xC3\xA9\r\n"
            "\r\nType: Error\r\nTime: 2025/12/31/23/59/58\r\nInfo: x\r\n");
  // Reading counts from 0 over the records in the file, including those passed in directly, and
  // drops the empty line before the record.
  const auto one = log.ReadLog(1);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, (QStringList{"Type: Statistics", "Time: 2024/03/05/07/08/09", "Info: first", "      second",
                               QString::fromUtf8("      trois \xC3\xA9")}));
  EXPECT_FALSE(log.ReadLog(3).has_value());
  const auto all = log.ReadAllLogs();
  ASSERT_TRUE(all.has_value());
  // Here the empty lines count: 3 lines for the warning, 6 for the statistics and 4 for the error.
  EXPECT_EQ(all->size(), 13);
  // Another type value reads as information.
  EXPECT_TRUE(TLog::FormatRecord(Record(TInfoType(9), {})).contains("Type: Information\r\n"));
}

TEST(Log, AClosedLogWritesAndReadsNothing) {
  testutil::TempDir dir;
  const QString path = QString::fromStdString(dir.File("run.log"));
  TLog log;
  ASSERT_TRUE(log.Init(path));
  log.SetOpen(false);
  const int32_t idx = log.AppendLog();
  EXPECT_FALSE(log.WriteLog(idx, false));
  EXPECT_FALSE(log.WriteLog(Record(itError, {"a"}), false));
  EXPECT_FALSE(log.ReadAllLogs().has_value());
  EXPECT_EQ(FileText(path), "");
  // Never initialised: no file at all.
  TLog fresh;
  fresh.SetOpen(true);
  EXPECT_FALSE(fresh.WriteLog(Record(itError, {"a"}), false));
}

TEST(Log, AFileThatCannotBeWrittenIsLeftAsItWas) {
  testutil::TempDir dir;
  const QString path = QString::fromStdString(dir.File("run.log"));
  testutil::WriteFileBytes(path.toStdString(), std::string("old\r\n"));
  TLog log;
  ASSERT_TRUE(log.Init(path));
  // The right is taken away only after Init, which has to succeed first for the write itself to be
  // what fails.
  std::filesystem::permissions(path.toStdString(), std::filesystem::perms::owner_read);
  if (::access(path.toStdString().c_str(), W_OK) == 0) GTEST_SKIP() << "running with rights to write anyway";
  EXPECT_FALSE(log.WriteLog(Record(itError, {"a"}), false));
  EXPECT_EQ(FileText(path), "old\r\n");

  // A folder in place of the file, and a file that cannot be created.
  TLog other;
  // run.log is a regular file, so it cannot serve as the folder of x.log.
  EXPECT_FALSE(other.Init(QString::fromStdString(dir.File("run.log/x.log"))));
  EXPECT_TRUE(other.FilePath().isEmpty());
  EXPECT_FALSE(other.WriteLog(Record(itError, {"a"}), false));
}

TEST(Log, AWriteCutShortLeavesNoPartOfTheRecord) {
  testutil::TempDir dir;
  const QString path = QString::fromStdString(dir.File("run.log"));
  testutil::WriteFileBytes(path.toStdString(), std::string("old\r\n"));
  // In a child whose file-size limit lets only part of the record in (root passes permission
  // checks, never this limit).
  const int rc = testutil::InChildWithDeadline([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // The old text takes 5 of the 10 bytes, so 5 bytes of the record fit. With SIGXFSZ ignored,
    // the write past the limit returns an error instead of killing the child.
    const rlimit lim{10, 10};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
    TLog log;
    if (!log.Init(path)) return 3;
    // Exit code 4 means the cut write was reported as a success; 2 and 3 mean the setup failed.
    return log.WriteLog(Record(itError, {"a long enough line"}), false) ? 4 : 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(FileText(path), "old\r\n");
}

TEST(Log, StatisticMeasuresTheTimeBetweenStartAndEnd) {
  TLog log;
  EXPECT_EQ(log.Statistic(), 0);
  log.StatisticStart();
  ::usleep(20000);
  log.StatisticEnd();
  // The sleep lasts at least 20 ms; the bound of 15 leaves room for coarse clocks, and there is no
  // upper bound because a busy machine may sleep longer.
  EXPECT_GE(log.Statistic(), 15);
  EXPECT_LE(log.StartTime(), log.EndTime());
}

}  // namespace
