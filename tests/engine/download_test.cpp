// Downloading pictures into a folder from a small HTTP server on the loopback address, and shading
// a bitmap outside a crop rectangle.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <map>

#include "engine/dialogs.h"
#include "engine/imagemanager.h"
#include "platform/platformbitmap.h"
#include "scripted_answers.h"
#include "testutil.h"

namespace {

// Answers GET requests with the bodies it holds, and 404 for any other path.
class TinyHttpServer {
 public:
  explicit TinyHttpServer(std::map<QString, QByteArray> bodies) : bodies_(std::move(bodies)) {
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost));
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
          request_ += s->readAll();
          if (!request_.contains("\r\n\r\n")) return;
          const QString path = QString::fromLatin1(request_.split(' ').value(1));
          request_.clear();
          const auto it = bodies_.find(path);
          QByteArray reply;
          if (it == bodies_.end()) {
            reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          } else {
            reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                    QByteArray::number(it->second.size()) + "\r\nConnection: close\r\n\r\n" + it->second;
          }
          s->write(reply);
          s->disconnectFromHost();
        });
      }
    });
  }
  QString Url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path);
  }

 private:
  QTcpServer server_;
  std::map<QString, QByteArray> bodies_;
  QByteArray request_;
};

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(DownloadImages, WritesEachPictureUnderAUniqueNameAndReportsFailures) {
  testutil::TempDir dir;
  const QString folder = QString::fromStdString(dir.Path().string());
  QFile existing(folder + "/cat_001.png");
  ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
  existing.write("old");
  existing.close();
  const QByteArray png("\x89PNG first picture", 17), jpg("\xFF\xD8 second", 9);
  TinyHttpServer server({{"/pics/cat.png", png}, {"/dog.jpg", jpg}, {"/again/cat.png", jpg}});
  const QStringList urls{server.Url("/pics/cat.png"), server.Url("/missing.gif"), server.Url("/dog.jpg"),
                         server.Url("/again/cat.png")};
  ScriptedAnswers answers;
  answers.ExpectDialog("TimageExistDlg", mrOk);
  TZarnImageManager manager;
  const QStringList got = manager.DownloadImages(urls, folder);
  const QString d = IncludeTrailingSlash(folder);
  ASSERT_EQ(got, (QStringList{d + "cat_002.png", d + "dog_001.jpg", d + "cat_003.png"}));
  EXPECT_EQ(ReadAll(got[0]), png);
  EXPECT_EQ(ReadAll(got[1]), jpg);
  EXPECT_EQ(ReadAll(got[2]), jpg);
  EXPECT_EQ(ReadAll(folder + "/cat_001.png"), QByteArray("old"));
  ASSERT_EQ(answers.Asked().size(), 1u);
  EXPECT_EQ(answers.Asked()[0].lines, QStringList{server.Url("/missing.gif") + "\tInvalid pdf"});
  // Nothing else is left in the folder (no partial or temporary files).
  EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 4);
}

TEST(DownloadImages, AMissingFolderWritesNothing) {
  testutil::TempDir dir;
  TinyHttpServer server(std::map<QString, QByteArray>{{"/a.png", "x"}});
  ScriptedAnswers answers;
  answers.ExpectDialog("TimageExistDlg", mrOk);
  TZarnImageManager manager;
  EXPECT_TRUE(manager.DownloadImages({server.Url("/a.png")}, QString::fromStdString(dir.Path().string()) + "/none")
                  .isEmpty());
  EXPECT_TRUE(manager.DownloadImages({}, QString::fromStdString(dir.Path().string())).isEmpty());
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
