// Downloading pictures into a folder from a small HTTP server on the loopback address, and shading
// a bitmap outside a crop rectangle.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <map>
#include <string>

#include "engine/dialogs.h"
#include "engine/imagemanager.h"
#include "httpserver.h"
#include "platform/platformbitmap.h"
#include "scripted_answers.h"
#include "testutil.h"

using testutil::HttpAnswer;
using namespace std::chrono_literals;

namespace {

// Answers GET requests with the bodies it holds, and 404 for any other path.
class TinyHttpServer {
 public:
  explicit TinyHttpServer(std::map<std::string, std::string> bodies)
      : bodies_(std::move(bodies)), server_([this](const std::string& path) {
          HttpAnswer a;
          const auto it = bodies_.find(path);
          if (it == bodies_.end())
            a.Status = 404;
          else
            a.Body = it->second;
          return a;
        }) {}
  QString Url(const std::string& path) const { return QString::fromStdString(server_.Url(path)); }

 private:
  std::map<std::string, std::string> bodies_;
  testutil::LoopbackHttpServer server_;
};

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The rows of the cannot-add dialog for these addresses.
QStringList InvalidRows(const QStringList& urls) {
  QStringList rows;
  for (const QString& u : urls) rows.append(u + "\tInvalid pdf");
  return rows;
}

TEST(DownloadImages, WritesEachPictureUnderAUniqueNameAndReportsFailures) {
  testutil::TempDir dir;
  const QString folder = QString::fromStdString(dir.Path().string());
  QFile existing(folder + "/cat_001.png");
  ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
  existing.write("old");
  existing.close();
  const std::string png("\x89PNG first picture", 17), jpg("\xFF\xD8 second", 9);
  TinyHttpServer server({{"/pics/cat.png", png}, {"/dog.jpg", jpg}, {"/again/cat.png", jpg}});
  const QStringList urls{server.Url("/pics/cat.png"), server.Url("/missing.gif"), server.Url("/dog.jpg"),
                         server.Url("/again/cat.png")};
  ScriptedAnswers answers;
  answers.ExpectDialog("TimageExistDlg", mrOk);
  TZarnImageManager manager;
  const QStringList got = manager.DownloadImages(urls, folder);
  const QString d = IncludeTrailingSlash(folder);
  ASSERT_EQ(got, (QStringList{d + "cat_002.png", d + "dog_001.jpg", d + "cat_003.png"}));
  EXPECT_EQ(ReadAll(got[0]), QByteArray::fromStdString(png));
  EXPECT_EQ(ReadAll(got[1]), QByteArray::fromStdString(jpg));
  EXPECT_EQ(ReadAll(got[2]), QByteArray::fromStdString(jpg));
  EXPECT_EQ(ReadAll(folder + "/cat_001.png"), QByteArray("old"));
  ASSERT_EQ(answers.Asked().size(), 1u);
  EXPECT_EQ(answers.Asked()[0].lines, InvalidRows({server.Url("/missing.gif")}));
  // Nothing else is left in the folder (no partial or temporary files).
  EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 4);
}

// A file that takes a download's name after it was chosen (as another program may) is kept as it
// is, permissions included; the download takes the next free name with the permissions of any new
// file, and the next download the name after it.
TEST(DownloadImages, AFileThatTakesTheChosenNameMeanwhileIsKept) {
  namespace fs = std::filesystem;
  testutil::TempDir dir;
  const QString folder = QString::fromStdString(dir.Path().string());
  const QString d = IncludeTrailingSlash(folder);
  testutil::WriteFileBytes((dir.Path() / "fresh").string(), std::string());
  const fs::perms fresh = fs::status(dir.Path() / "fresh").permissions();
  fs::remove(dir.Path() / "fresh");
  const std::string png("\x89PNG picture", 12);
  TinyHttpServer server({{"/cat.png", png}});
  TZarnImageManager manager;
  QStringList named;
  manager.OnDownloadNamed = [&](const QString& Path) {
    named.append(Path);
    if (named.size() > 1) return;
    testutil::WriteFileBytes(Path.toStdString(), std::string("theirs"));
    fs::permissions(Path.toStdString(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  };
  ScriptedAnswers answers;
  const QStringList got = manager.DownloadImages({server.Url("/cat.png"), server.Url("/cat.png")}, folder);
  EXPECT_EQ(named, (QStringList{d + "cat_001.png", d + "cat_003.png"}));
  ASSERT_EQ(got, (QStringList{d + "cat_002.png", d + "cat_003.png"}));
  EXPECT_EQ(ReadAll(d + "cat_001.png"), QByteArray("theirs"));
  EXPECT_EQ(fs::status((d + "cat_001.png").toStdString()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  for (const QString& path : got) {
    EXPECT_EQ(ReadAll(path), QByteArray::fromStdString(png));
    EXPECT_EQ(fs::status(path.toStdString()).permissions() & fs::perms::all, fresh);
  }
  EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 3);
}

TEST(DownloadImages, AMissingFolderWritesNothing) {
  testutil::TempDir dir;
  TinyHttpServer server(std::map<std::string, std::string>{{"/a.png", "x"}});
  ScriptedAnswers answers;
  answers.ExpectDialog("TimageExistDlg", mrOk);
  TZarnImageManager manager;
  EXPECT_TRUE(manager.DownloadImages({server.Url("/a.png")}, QString::fromStdString(dir.Path().string()) + "/none")
                  .isEmpty());
  EXPECT_TRUE(manager.DownloadImages({}, QString::fromStdString(dir.Path().string())).isEmpty());
}

// Downloads are bounded as the image library's loads from web addresses: a body past the size
// bound (announced or not), a server that never answers within the time limit, and every address
// that is not http, https or ftp fail and leave nothing in the folder; the others are written.
TEST(DownloadImages, BoundedInSizeTimeAndScheme) {
  testutil::TempDir dir;
  const QString folder = QString::fromStdString(dir.Path().string());
  testutil::LoopbackHttpServer server([](const std::string& path) {
    HttpAnswer a;
    if (path == "/endless.png") {
      a.What = HttpAnswer::Endless;
    } else if (path == "/claims.png") {
      a.DeclaredLength = int64_t(1) << 30;
      a.Body = "x";
    } else if (path == "/silent.png") {
      a.What = HttpAnswer::Silent;
    } else if (path == "/to-file.png") {
      a.Status = 302;
      a.Headers = "Location: file:///etc/hostname\r\n";
    } else {
      a.Body = "picture";
    }
    return a;
  });
  auto url = [&](const std::string& path) { return QString::fromStdString(server.Url(path)); };
  const QString schemeless = url("/plain.png").mid(int(std::string("http://").size()));
  const QStringList refused{url("/endless.png"),
                            url("/claims.png"),
                            url("/silent.png"),
                            url("/to-file.png"),
                            "file:///etc/hostname",
                            "data:image/png;base64,iVBORw0KGgo=",
                            schemeless};
  ScriptedAnswers answers;
  answers.ExpectDialog("TimageExistDlg", mrOk);
  TZarnImageManager manager;
  const QStringList got = manager.DownloadImages(refused + QStringList{url("/plain.png")}, folder, 1 << 20, 1500ms);
  EXPECT_EQ(got, QStringList{IncludeTrailingSlash(folder) + "plain_001.png"});
  ASSERT_EQ(answers.Asked().size(), 1u);
  EXPECT_EQ(answers.Asked()[0].lines, InvalidRows(refused));
  EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{"plain_001.png"});
}

// Cancel in the progress dialog stops the download under way, also one whose server never
// answers (the time limit is far off), and the addresses after it are not fetched. The dialog is
// answered while the download runs: it is pressed once the server has the request.
TEST(DownloadImages, CancelStopsTheDownloadUnderWay) {
  testutil::TempDir dir;
  const QString folder = QString::fromStdString(dir.Path().string());
  testutil::LoopbackHttpServer server([](const std::string&) {
    HttpAnswer a;
    a.What = HttpAnswer::Silent;
    return a;
  });
  QTimer press;
  QObject::connect(&press, &QTimer::timeout, [&] {
    if (server.Requests() == 0) return;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* dlg = qobject_cast<TprocessDlg*>(w); dlg && dlg->isVisible()) {
        dlg->btn_cancel->click();
        press.stop();
      }
  });
  press.start(0);
  const QStringList urls{QString::fromStdString(server.Url("/a.png")), QString::fromStdString(server.Url("/b.png"))};
  ScriptedAnswers answers;
  answers.ExpectDialog("TimageExistDlg", mrOk);
  TZarnImageManager manager;
  EXPECT_TRUE(manager.DownloadImages(urls, folder, 1 << 20, 300s).isEmpty());
  EXPECT_FALSE(press.isActive());
  EXPECT_EQ(server.Requests(), 1);
  ASSERT_EQ(answers.Asked().size(), 1u);
  EXPECT_EQ(answers.Asked()[0].lines, InvalidRows({urls[0]}));
  EXPECT_TRUE(QDir(folder).entryList(QDir::Files).isEmpty());
}

TEST(DrawCropRegion, ShadesOnlyOutsideTheRectangle) {
  for (TPixelFormat pf : {pf24bit, pf32bit}) {
    PlatformBitmap bmp;
    bmp.SetPixelFormat(pf);
    bmp.SetSize(20, 10);
    const int bpp = pf == pf24bit ? 3 : 4;
    for (int y = 0; y < 10; ++y) memset(bmp.ScanLine(y), 0xFF, size_t(20 * bpp));
    TZarnImageManager::DrawCropRegion(bmp, QRect(5, 2, 10, 5));
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 20; ++x) {
        const uint8_t* p = bmp.ScanLine(y) + x * bpp;
        const bool inside = x >= 5 && x < 15 && y >= 2 && y < 7;
        if (inside) {
          ASSERT_EQ(p[0] + p[1] + p[2], 3 * 255) << x << "," << y;
        } else {
          ASSERT_NEAR(p[1], 127, 2) << x << "," << y;
        }
      }
  }
}

}  // namespace
