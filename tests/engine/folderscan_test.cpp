// The folder scan of Add Folder: which files it takes, in which order, through links and loops, and
// down a deep chain of folders.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <filesystem>
#include <unistd.h>
#include <string>

#include "engine/imagemanager.h"
#include "engine/pathutils.h"
#include "engine/records.h"
#include "engine/thumbview.h"
#include "platform/messagebox_qt.h"
#include "scripted_answers.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

QString Q(const std::string& s) { return QString::fromStdString(s); }

void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  testutil::WriteFileBytes(p.string(), std::string("x"));
}

// The paths below the folder, as the scan gives them.
QStringList Relative(const QStringList& paths, const fs::path& root) {
  QStringList out;
  const QString prefix = IncludeTrailingSlash(Q(root.string()));
  for (const QString& p : paths) out << (p.startsWith(prefix) ? p.mid(prefix.size()) : p);
  return out;
}

const QStringList& BuiltInExtensions() {
  static const QStringList ext = ImageExtensionsOfFilter(BuiltInImageFilter());
  return ext;
}

// Every name the add dialog's filter shows is taken, in any letter case; names it does not show
// (formats the program cannot read among them) are not.
TEST(FolderScan, TakesTheFilesTheAddDialogShows) {
  testutil::TempDir dir;
  const char* taken[] = {"a.jpeg", "b.TIFF", "c.pnm",  "d.dib",  "e.NEF", "f.jpe", "g.Pgm",
                         "h.pbm",  "i.ppm",  "j.JPG",  "k.dng",  "l.cr2", "m.tif", "n.png", "w.wdp", "x.JXR", "p.AVI"};
  const char* left[] = {"o.svg", "p.mov", "q.ttf", "r.xpm", "s.txt", "t.pdf", "u", "v.jpg.bak"};
  for (const char* name : taken) Touch(dir.Path() / name);
  for (const char* name : left) Touch(dir.Path() / name);
  QStringList expected;
  for (const char* name : taken) expected << name;
  expected.sort(Qt::CaseInsensitive);
  EXPECT_EQ(Relative(ScanImageFolder(Q(dir.Path().string()), false, BuiltInExtensions()), dir.Path()), expected);

  // The image manager scans with the extensions of the filter it was given.
  TZarnImageManager manager;
  EXPECT_EQ(manager.ImageExtensions(), BuiltInExtensions());
  manager.SetImageFilter("Pictures|*.PNG;*.tif;*.*|All Files (*.*)|*.*|");
  EXPECT_EQ(manager.ImageExtensions(), (QStringList{".png", ".tif"}));
  TImageMView view;
  TAddImageInfo info;
  info.Mode = mdAddFolder;
  info.Dir = Q(dir.Path().string());
  manager.AddImages(info, &view);
  QStringList added;
  for (int i = 0; i < view.ImageCount(); ++i) added << QFileInfo(view.ImageFileName(i)).fileName();
  EXPECT_EQ(added, (QStringList{"m.tif", "n.png"}));
}

TEST(FolderScan, FilesFirstThenEachSubfolderInNameOrderAndEachFolderOnce) {
  testutil::TempDir dir;
  const fs::path root = dir.Path() / "root";
  Touch(root / "b.jpg");
  Touch(root / "A.jpg");
  Touch(root / "sub2" / "x.jpg");
  Touch(root / "Sub1" / "y.jpg");
  Touch(root / "Sub1" / "deeper" / "z.jpg");
  Touch(dir.Path() / "outside" / "o.jpg");
  // A link to a folder outside is followed; links back up (a loop) and to a folder already read
  // add nothing more.
  fs::create_directory_symlink(dir.Path() / "outside", root / "link_out");
  fs::create_directory_symlink(root, root / "Sub1" / "deeper" / "loop");
  fs::create_directory_symlink(root / "sub2", root / "zlink_sub2");
  // A folder whose name has an image extension is listed like a file (the list reports it).
  fs::create_directories(root / "pics.png");

  const QString folder = Q(root.string());
  EXPECT_EQ(Relative(ScanImageFolder(folder, true, BuiltInExtensions()), root),
            (QStringList{"A.jpg", "b.jpg", "pics.png", "link_out/o.jpg", "Sub1/y.jpg", "Sub1/deeper/z.jpg",
                         "sub2/x.jpg"}));
  EXPECT_EQ(Relative(ScanImageFolder(folder, false, BuiltInExtensions()), root),
            (QStringList{"A.jpg", "b.jpg", "pics.png"}));
  // A trailing separator changes nothing; a missing folder gives nothing.
  EXPECT_EQ(ScanImageFolder(folder + "/", true, BuiltInExtensions()).size(), 7);
  EXPECT_TRUE(ScanImageFolder(folder + "/missing", true, BuiltInExtensions()).isEmpty());
}

TEST(FolderScan, ACancelEmptiesTheResult) {
  testutil::TempDir dir;
  Touch(dir.Path() / "a.jpg");
  Touch(dir.Path() / "s" / "b.jpg");
  Touch(dir.Path() / "t" / "c.jpg");
  int polls = 0;
  // Cancelled once the second folder has been read.
  const QStringList result =
      ScanImageFolder(Q(dir.Path().string()), true, BuiltInExtensions(), [&] { return ++polls > 2; });
  EXPECT_TRUE(result.isEmpty());
  EXPECT_EQ(polls, 3);  // before the first folder, after the first and after the second
  EXPECT_EQ(ScanImageFolder(Q(dir.Path().string()), true, BuiltInExtensions(), [] { return false; }).size(), 3);
}

// A chain of folders hundreds deep: every file is found, in order from the top.
TEST(FolderScan, ADeepChainOfFolders) {
  constexpr int kDepth = 300;
  testutil::TempDir dir;
  fs::path p = dir.Path();
  QStringList expected;
  QString relative;
  for (int i = 0; i < kDepth; ++i) {
    p /= "d";
    fs::create_directory(p);
    testutil::WriteFileBytes((p / "f.jpg").string(), std::string("x"));
    relative += "d/";
    expected << relative + "f.jpg";
  }
  // The bottom folder links back to the top.
  fs::create_directory_symlink(dir.Path(), p / "top");
  int polls = 0;
  const QStringList found =
      ScanImageFolder(Q(dir.Path().string()), true, BuiltInExtensions(), [&] { return ++polls < 0; });
  EXPECT_EQ(Relative(found, dir.Path()), expected);
  EXPECT_EQ(polls, kDepth + 2);  // the start, then every folder once

  // Every level has a second folder read after everything below the first: each level waits for
  // it (more levels than folders are kept open for their subfolders).
  testutil::TempDir comb;
  fs::path q = comb.Path();
  QStringList leaves;
  QString rel;
  for (int i = 0; i < 150; ++i) {
    fs::create_directories(q / "z");
    testutil::WriteFileBytes((q / "z" / "leaf.png").string(), std::string("x"));
    leaves.prepend(rel + "z/leaf.png");
    q /= "a";
    rel += "a/";
  }
  fs::create_directories(q);
  testutil::WriteFileBytes((q / "bottom.gif").string(), std::string("x"));
  const QStringList combFound = ScanImageFolder(Q(comb.Path().string()), true, BuiltInExtensions());
  EXPECT_EQ(Relative(combFound, comb.Path()), QStringList{rel + "bottom.gif"} + leaves);
}

// Folders that cannot be read are named: the folder chosen when it is missing or not a folder, and
// a subfolder that went away (here replaced by a link to nothing) between the listing of its parent
// and its own reading. The files of the others are still found.
TEST(FolderScan, FoldersThatCannotBeReadAreNamed) {
  testutil::TempDir dir;
  const fs::path root = dir.Path() / "root";
  Touch(root / "a.jpg");
  Touch(root / "s" / "b.jpg");
  Touch(root / "t" / "c.jpg");
  fs::create_directory_symlink(dir.Path() / "nowhere", dir.Path() / "dangling");
  struct Case {
    fs::path folder;
    QStringList found;
    QStringList unreadable;
  } const cases[] = {
      {dir.Path() / "missing", {}, {Q((dir.Path() / "missing").string())}},
      {dir.Path() / "dangling", {}, {Q((dir.Path() / "dangling").string())}},
      {root / "a.jpg", {}, {Q((root / "a.jpg").string())}},
      {root, {"a.jpg", "t/c.jpg"}, {Q((root / "s").string())}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    int polls = 0;
    QStringList unreadable;
    const QStringList found = ScanImageFolder(Q(c.folder.string()), true, BuiltInExtensions(), [&] {
      // Once the chosen folder has been listed, its subfolder s goes away.
      if (++polls == 2) {
        fs::remove_all(root / "s");
        fs::create_directory_symlink(dir.Path() / "nowhere", root / "s");
      }
      return false;
    }, &unreadable);
    EXPECT_EQ(Relative(found, root), c.found);
    EXPECT_EQ(unreadable, c.unreadable);
    if (fs::is_symlink(root / "s")) {
      fs::remove(root / "s");
      Touch(root / "s" / "b.jpg");
    }
  }
}

// A subfolder without read permission (a user's case; root reads it all the same).
TEST(FolderScan, ASubfolderWithoutPermissionIsNamed) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder whatever its permissions";
  testutil::TempDir dir;
  Touch(dir.Path() / "a.jpg");
  Touch(dir.Path() / "locked" / "b.jpg");
  fs::permissions(dir.Path() / "locked", fs::perms::none);
  QStringList unreadable;
  const QStringList found = ScanImageFolder(Q(dir.Path().string()), true, BuiltInExtensions(), {}, &unreadable);
  fs::permissions(dir.Path() / "locked", fs::perms::owner_all);
  EXPECT_EQ(Relative(found, dir.Path()), QStringList{"a.jpg"});
  EXPECT_EQ(unreadable, QStringList{Q((dir.Path() / "locked").string())});
}

// Add Folder names the folders it could not read in the cannot-add list, as it names the files.
TEST(FolderScan, AddFolderListsTheFoldersItCouldNotRead) {
  testutil::TempDir dir;
  const QString missing = Q((dir.Path() / "gone").string());
  TZarnImageManager manager;
  manager.SetImageFilter(BuiltInImageFilter());
  TImageMView iem;
  TAddImageInfo info;
  info.Mode = mdAddFolder;
  info.Dir = missing;
  info.Recursive = true;
  ScriptedAnswers answers;
  answers.ExpectDialog("TimageExistDlg", mrOk);
  manager.AddImages(info, &iem);
  ASSERT_EQ(answers.Asked().size(), 1u);
  EXPECT_EQ(answers.Asked()[0].lines, QStringList{missing + "\tUnreadable folder"});
  EXPECT_EQ(answers.Asked()[0].text, "Can't add this pdf to pdf list.");
  EXPECT_EQ(iem.ImageCount(), 0);
}

}  // namespace
