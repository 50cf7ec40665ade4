/*
 * Checks how the program's start-up data, image filter list, skin paths and config.ini are read,
 * and how config.ini is written back. Most tests write a small file into a temporary folder, run
 * one loader on it and compare the result with literal values; others read the shipped data
 * folder. Where a loader is expected to show a message, a ScriptedAnswers object is set up with
 * the text and the reply before the call. The config.ini tests share a fixture that moves the
 * configuration home into the temporary folder, so a load or save there works on the test's own
 * files.
 */
#include "app/settings.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <filesystem>
#include <string>

#include "platform/inifile.h"
#include "scripted_answers.h"
#include "testutil.h"

namespace {

// The macro must expand to a string literal, because QStringLiteral takes nothing else. Paths
// appended to it bring their own leading slash.
const QString kShippedData = QStringLiteral(PICPDF_SOURCE_DATA_DIR);

// The paths and texts built here are UTF-8 std::string values, while the functions under test take
// QString.
QString Q(const std::string& s) { return QString::fromStdString(s); }

std::string ReadText(const QString& path) {
  const auto bytes = testutil::ReadFileBytes(path.toStdString());
  return std::string(bytes.begin(), bytes.end());
}

// Builds the text a failed load is expected to show. The line break is a line feed followed by a
// carriage return, the reverse of the usual pair, and has to stay in that order to agree with the
// program's message.
QString FileMessage(const char* first, const QString& path) {
  return QString::fromUtf8(first) + "\n\rCheck file \"" + path + "\" exists.";
}

// ---------------------------------------------------------------------------------------------------
// Program data

TEST(ProgramData, ReadsEveryKeyLaterLinesWinAndOthersAreIgnored) {
  testutil::TempDir dir;
  const std::string path = dir.File("const.dat");
  // The text starts with a UTF-8 byte order mark and mixes all three line endings: CR LF, a lone
  // CR after "picpdf 0.1", and a lone LF. The escape \xBF ends at the bracket because a bracket is
  // no hex digit; a letter from A to F there would be drawn into it.
  testutil::WriteFileBytes(path, std::string(
      "\xEF\xBB\xBF[Settings]\r\n"
      "AppName=first\r\n"
      "AppName=picpdf\r\n"
      "AppVerName=picpdf 0.1\r"
      "VersionInfo=0.1\n"
      "VersionBuild=0.1.0\n"
      "AppCopyright=a=b\n"
      "AppPublisher=\n"
      "AppPublisherURL=pub\n"
      "AppHelpURL=help\n"
      "AppSupportURL=support\n"
      "AppUpdatesURL=updates\n"
      "SupportMail=mail\n"
      "AppfAQUR=faq\n"
      "AppDownloadFAQUR=dlfaq\n"
      "AppFeedbackURL=feedback\n"
      "FAQUR=not a key\n"
      " AppHelpURL=keys match exactly\n"
      "apphelpurl=case counts\n"
      "AppPublisher\n"
      "[Settings]=skipped only as a whole line\n"));
  const auto info = LoadProgramData(Q(path));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->AppName, "picpdf");
  EXPECT_EQ(info->AppVerName, "picpdf 0.1");
  EXPECT_EQ(info->VersionInfo, "0.1");
  EXPECT_EQ(info->VersionBuild, "0.1.0");
  // The line is split at its first "=" only, so "AppCopyright=a=b" keeps "a=b" as its value.
  EXPECT_EQ(info->AppCopyright, "a=b");
  EXPECT_EQ(info->AppPublisher, "");  // the last line "AppPublisher" without "=" has an empty value
  EXPECT_EQ(info->AppPublisherURL, "pub");
  // Two later lines, one with a leading space and one in lower case, would replace "help" if keys
  // were trimmed or compared without regard to case.
  EXPECT_EQ(info->AppHelpURL, "help");
  EXPECT_EQ(info->AppSupportURL, "support");
  EXPECT_EQ(info->AppUpdatesURL, "updates");
  EXPECT_EQ(info->SupportMail, "mail");
  // The key in the file is spelled "AppfAQUR", unlike the field. The line "FAQUR=not a key" comes
  // later, so it would win here if the field's own name were accepted.
  EXPECT_EQ(info->FAQUR, "faq");
  EXPECT_EQ(info->DownloadFAQUR, "dlfaq");
  EXPECT_EQ(info->FeedbackURL, "feedback");
}

TEST(ProgramData, MissingFileIsReportedAndGivesNothing) {
  testutil::TempDir dir;
  // The folder "data" is not made either, so both the file and its parent are absent.
  const QString path = Q(dir.File("data/const.dat"));
  ScriptedAnswers answers;
  // The reply is queued first because the message is raised inside LoadProgramData, before it
  // returns the null pointer.
  answers.Expect(FileMessage("Can't load program data.", path), mrOk);
  EXPECT_EQ(LoadProgramData(path), nullptr);
  // ASSERT ends the test when nothing was asked, which keeps the index 0 below within the list.
  ASSERT_EQ(answers.Asked().size(), 1u);
  EXPECT_EQ(answers.Asked()[0].type, mtError);
  EXPECT_EQ(answers.Asked()[0].buttons, (TMsgDlgButtons{mbOK}));
}

TEST(ProgramData, ShippedFileNamesTheProgramAndItsHelpPage) {
  const auto info = LoadProgramData(kShippedData + "/const.dat");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->AppName, "picpdf");
  EXPECT_EQ(info->AppVerName, "picpdf 0.1");
  // Every link opens the help page shipped beside the program.
  for (const QString& url : {info->AppPublisherURL, info->AppHelpURL, info->AppSupportURL, info->AppUpdatesURL,
                             info->FAQUR, info->DownloadFAQUR, info->FeedbackURL}) {
    // A link is cut at its first "#": "data/help.html#x" gives the file "data/help.html" and the
    // anchor "x". A link without "#" gives an empty anchor, and then only the file name is
    // checked.
    const QString file = url.section(u'#', 0, 0);
    EXPECT_EQ(file, "data/help.html") << url.toStdString();
    const QString anchor = url.section(u'#', 1);
    if (!anchor.isEmpty()) {
      // The page is searched as plain text, so an anchor in help.html has to be written exactly as
      // id="..." with double quotes.
      EXPECT_NE(ReadText(kShippedData + "/help.html").find("id=\"" + anchor.toStdString() + "\""), std::string::npos)
          << url.toStdString();
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// Image filter

TEST(ImageFilter, CountsOnlyEntriesWithANameAndAnExtensionFirst) {
  testutil::TempDir dir;
  const std::string path = dir.File("filter.xml");
  // An entry counts when it has a Name attribute and its first child, blank text aside, is an
  // Extension element with a Value. A comment, other text, a blank CDATA section or a different
  // element in first place drops the entry, even if an Extension follows. The entry's own element
  // name does not matter, as "Entry" shows.
  testutil::WriteFileBytes(path, std::string(
      "<?xml version=\"1.0\"?>\n"
      "<Filters>\n"
      "  <Filter Name=\"JPEG\">\n    <Extension Value=\"*.jpg;*.jpeg\"/>\n  </Filter>\n"
      "  <Filter><Extension Value=\"*.noname\"/></Filter>\n"
      "  <Filter Name=\"Comment first\"><!-- c --><Extension Value=\"*.c\"/></Filter>\n"
      "  <Filter Name=\"Text first\">x<Extension Value=\"*.t\"/></Filter>\n"
      "  <Filter Name=\"Blank CDATA first\"><![CDATA[ ]]><Extension Value=\"*.d\"/></Filter>\n"
      "  <Filter Name=\"Other first\"><Ext Value=\"*.o\"/><Extension Value=\"*.o2\"/></Filter>\n"
      "  <Filter Name=\"No value\"><Extension Pattern=\"*.v\"/></Filter>\n"
      "  <Filter Name=\"Empty\"/>\n"
      "  <Entry Name=\"Any element\"><Extension Value=\"*.any\"><Inner/></Extension><More/></Entry>\n"
      "  <!-- a comment between entries -->\n"
      "  <Filter Name=\"\"><Extension Value=\"\"/></Filter>\n"
      "  <Filter Name=\"Last\"><Extension Value=\"*.png\"/></Filter>\n"
      "</Filters>\n"));
  const auto filter = LoadImageFilter(Q(path));
  ASSERT_TRUE(filter.has_value());
  // Each entry adds its name, a bar, its patterns and another bar. The entry whose name and value
  // are both empty still counts and adds just "||", which makes three bars in a row after "*.any".
  EXPECT_EQ(*filter, "JPEG|*.jpg;*.jpeg|Any element|*.any|||Last|*.png|");
}

TEST(ImageFilter, MissingOrMalformedFileIsReported) {
  testutil::TempDir dir;
  const QString missing = Q(dir.File("filter.xml"));
  const QString malformed = Q(dir.File("bad.xml"));
  // The closing Filters tag is left out. The one complete entry before the break must not come
  // back as a partial list: the whole load gives no value.
  testutil::WriteFileBytes(malformed.toStdString(),
                           std::string("<Filters><Filter Name=\"A\"><Extension Value=\"*.a\"/></Filter>"));
  ScriptedAnswers answers;
  // The two messages are queued in the order of the two loads below.
  answers.Expect(FileMessage("Can't load image filter.", missing), mrOk);
  answers.Expect(FileMessage("Can't load image filter.", malformed), mrOk);
  EXPECT_FALSE(LoadImageFilter(missing).has_value());
  EXPECT_FALSE(LoadImageFilter(malformed).has_value());
}

TEST(ImageFilter, ShippedFileGivesTheBuiltInList) {
  const auto filter = LoadImageFilter(kShippedData + "/filter.xml");
  ASSERT_TRUE(filter.has_value());
  // The shipped filter.xml and the list in the code must stay equal, so a format added to one has
  // to be added to the other with the same text and order.
  EXPECT_EQ(*filter, BuiltInImageFilter());
  // The bar in front of the name means that this entry cannot be the first one in the list.
  EXPECT_TRUE(filter->contains("|All Files (*.*)|*.*|"));
  for (const char* ext : {"*.jpg", "*.tif", "*.gif", "*.png", "*.bmp", "*.ico", "*.cur", "*.pcx", "*.dcx", "*.tga",
                          "*.pbm", "*.pgm", "*.ppm", "*.wbmp", "*.psd", "*.dcm", "*.jp2", "*.j2k", "*.wmf", "*.emf",
                          "*.crw", "*.lyr", "*.iev", "*.all", "*.avi"}) {
    // Field 1 between the bars holds the first entry's patterns. They are split at ";" and
    // compared whole, so "*.jp2" would not be satisfied by a longer pattern that contains it.
    EXPECT_TRUE(filter->section(u'|', 1, 1).split(u';').contains(ext)) << ext;
  }
}

// The help page's answer on the files that can be added names every family of the add dialog: by
// the family's name or by one of its extensions in capitals.
TEST(ImageFilter, TheHelpPageNamesEveryFamily) {
  const std::string help = ReadText(kShippedData + "/help.html");
  const size_t start = help.find("Which files can be added?");
  ASSERT_NE(start, std::string::npos);
  // The answer runs from the question's own text up to the next closing paragraph tag, so text
  // elsewhere on the page cannot satisfy the check.
  const QString answer = QString::fromStdString(help.substr(start, help.find("</p>", start) - start));
  const QStringList parts = BuiltInImageFilter().split(u'|');
  // Names stand at even indexes and their patterns one further on, so starting at 4 skips two
  // pairs. The list ends with a bar, which leaves an empty last part; the test on i + 1 keeps it
  // from being taken as a name.
  for (qsizetype i = 4; i + 1 < parts.size(); i += 2) {  // after "All images" and "All Files"
    // Only the text before " (" is the family's name: "JPEG (*.jpg)" becomes "JPEG".
    const QString family = parts[i].section(QStringLiteral(" ("), 0, 0);
    bool named = answer.contains(family);
    // mid(2) takes off the "*.", so "*.jpg" is looked for as "JPG". One extension found is enough
    // for the family.
    for (const QString& pattern : parts[i + 1].split(u';')) named = named || answer.contains(pattern.mid(2).toUpper());
    EXPECT_TRUE(named) << parts[i].toStdString();
  }
}

TEST(ImageFilter, ConvertsToQtNameFilters) {
  struct Case {
    const char* filter;
    QStringList expected;
  };
  // Qt's name filters separate patterns with spaces and hold them in brackets after the name.
  // Patterns already in the name are replaced rather than doubled, "*.*" becomes "*", and blanks
  // around patterns and empty patterns are dropped. A name with no patterns gives no filter, nor
  // does a last name without a partner, and a name that is nothing but "(*.x)" leaves the bare
  // "*.x".
  const Case cases[] = {
      {"JPEG (*.jpg;*.jpeg)|*.jpg;*.jpeg|", {"JPEG (*.jpg *.jpeg)"}},
      {"All Files (*.*)|*.*|", {"All Files (*)"}},
      {"Images| *.png ; ;*.gif |Plain|*.tif|", {"Images (*.png *.gif)", "Plain (*.tif)"}},
      {"No patterns||Kept|*.a|", {"Kept (*.a)"}},
      {"(*.x)|*.x|", {"*.x"}},
      {"Dangling name|*.a|Alone", {"Dangling name (*.a)"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ToQtNameFilters(c.filter), c.expected) << c.filter;
}

// ---------------------------------------------------------------------------------------------------
// Skin paths

TEST(SkinPaths, RelativeToTheProgramFolderAndBack) {
  struct Case {
    const char* skin;
    const char* expected;
  };
  // Taking the 12 characters of "/opt/picpdf/" off the second path leaves "/\skin/a.ini"; the
  // leading separators of both kinds go as well, which gives "skin/a.ini". The folder itself gives
  // an empty string.
  const Case cases[] = {
      {"/opt/picpdf/skin/2010Silver_Aero.skn", "skin/2010Silver_Aero.skn"},
      {"/opt/picpdf//\\skin/a.ini", "skin/a.ini"},
      {"/opt/pic", "/opt/pic"},  // shorter than the program folder: kept whole
      {"/opt/picpdf/", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SkinRelativePath(c.skin, "/opt/picpdf/"), c.expected) << c.skin;

  // A stored path may use backslashes and start with one. The result has forward slashes and one
  // slash at the join, whether or not the program folder ends in a slash.
  EXPECT_EQ(SkinPathOf("\\skin\\2010Silver_Aero.skn", "/opt/picpdf/"), "/opt/picpdf/skin/2010Silver_Aero.skn");
  EXPECT_EQ(SkinPathOf("skin/a.ini", "/opt/picpdf"), "/opt/picpdf/skin/a.ini");
  // A skin below the program folder comes back unchanged after both conversions, which saving and
  // then loading the configuration depends on.
  EXPECT_EQ(SkinPathOf(SkinRelativePath("/opt/picpdf/skin/b.skn", "/opt/picpdf/"), "/opt/picpdf/"),
            "/opt/picpdf/skin/b.skn");
}

// ---------------------------------------------------------------------------------------------------
// config.ini

// A program folder with the shipped skins, a configuration home and a pictures folder, all in a
// temporary folder; XDG_CONFIG_HOME points at the configuration home for the test.
class Config : public ::testing::Test {
 protected:
  // Only the program folder with its skins and the pictures folder are made here. The
  // configuration home is left unmade, so a test can check that loading makes it, or put a file in
  // its place.
  void SetUp() override {
    oldConfigHome_ = qgetenv("XDG_CONFIG_HOME");
    // qgetenv gives an empty array both for an unset variable and for an empty one, so whether it
    // was set has to be kept apart.
    hadConfigHome_ = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(dir_.File("home/.config")));
    // The trailing slash is part of the value: the tests join "skin/..." straight onto it.
    appFolder_ = Q(dir_.File("prog")) + "/";
    pictures_ = Q(dir_.File("Pictures"));
    QDir().mkpath(appFolder_ + "skin");
    QDir().mkpath(pictures_);
    QFile::copy(kShippedData + "/skin/2010Silver_Aero.skn", appFolder_ + "skin/2010Silver_Aero.skn");
    QFile::copy(kShippedData + "/skin/Graphite.ini", appFolder_ + "skin/Graphite.ini");
    // The same name stands as a folder in ConfigFile() and as the default Creator, so changing it
    // here means changing those too.
    info_.AppName = "picpdf";
  }
  void TearDown() override {
    // The environment belongs to the whole process, so without this later tests would keep using
    // this test's temporary folder.
    if (hadConfigHome_) qputenv("XDG_CONFIG_HOME", oldConfigHome_);
    else qunsetenv("XDG_CONFIG_HOME");
  }

  QString ConfigFile() const { return Q(dir_.File("home/.config/picpdf/config/config.ini")); }
  // Replaces the whole config.ini. The folder is made first because a test may call this before
  // any load has created it.
  void WriteConfig(const std::string& text) {
    QDir().mkpath(QFileInfo(ConfigFile()).path());
    testutil::WriteFileBytes(ConfigFile().toStdString(), text);
  }
  TConfigSettings Initial() const { return InitialConfig(appFolder_, pictures_, &info_); }
  // Loads config.ini over the initial settings; the default skin is expected to load.
  TConfigSettings Load(TSkinData* skinOut = nullptr) {
    TConfigSettings cfg = Initial();
    TSkinData skin;
    EXPECT_TRUE(LoadConfig(&info_, appFolder_, cfg, skin));
    if (skinOut) *skinOut = skin;
    return cfg;
  }

  // Googletest builds a new fixture object for each test, so each starts with a temporary folder
  // of its own. SetUp derives the other paths from this member.
  testutil::TempDir dir_;
  QByteArray oldConfigHome_;
  bool hadConfigHome_ = false;
  QString appFolder_, pictures_;
  TProgramInfo info_;
};

TEST_F(Config, FirstStartTakesTheDefaults) {
  TSkinData skin;
  const TConfigSettings cfg = Load(&skin);
  // Load() has already run, and it is this run that made the folder.
  EXPECT_TRUE(QFileInfo(ConfigFile()).dir().exists());  // the config folder is made
  EXPECT_FALSE(QFile::exists(ConfigFile()));            // reading writes nothing
  EXPECT_TRUE(cfg.RecentFolders.isEmpty());
  EXPECT_EQ(cfg.SkinName, appFolder_ + "skin/2010Silver_Aero.skn");
  EXPECT_EQ(skin.Name, "Silver Aero");
  EXPECT_EQ(cfg.SortMode, smByName);
  EXPECT_EQ(cfg.SortType, stAscend);
  EXPECT_EQ(cfg.OpenImageDir, pictures_);
  EXPECT_EQ(cfg.SelFolderDir, pictures_);
  EXPECT_EQ(cfg.DesFolderDir, pictures_);
  EXPECT_FALSE(cfg.Recursive);
  EXPECT_TRUE(cfg.AlwaysShow);
  EXPECT_TRUE(cfg.InOneDoc);
  EXPECT_FALSE(cfg.InSperate);
  EXPECT_EQ(cfg.PreNameIdx, 0);
  EXPECT_EQ(cfg.SufNameIdx, 0);
  EXPECT_EQ(cfg.Compression, 1);
  EXPECT_EQ(cfg.PageSizeIdx, 4);
  EXPECT_EQ(cfg.Creator, "picpdf");
  // Creator is missing from this list because it defaults to the program's name.
  for (const QString& s : {cfg.Author, cfg.Keywords, cfg.Producer, cfg.Subject, cfg.Title}) EXPECT_EQ(s, "Untitled");
}

TEST_F(Config, EveryKeyRoundTrips) {
  const QString folderA = Q(dir_.File("a")), folderB = Q(dir_.File("b")), folderC = Q(dir_.File("c"));
  // The folders have to exist, because a start folder that is gone is replaced by the pictures
  // folder on loading. Three different ones are used so that a mix-up of two keys would show.
  for (const QString& f : {folderA, folderB, folderC}) QDir().mkpath(f);
  TConfigSettings saved = Initial();
  // Recent folders are not checked for existence, so a missing path and a Windows path must both
  // come back as they are.
  saved.RecentFolders = {folderA, "/no/such/folder", "D:\\kept as text"};
  saved.SkinName = appFolder_ + "skin/Graphite.ini";
  saved.SortMode = smBySize;
  saved.SortType = stDescend;
  saved.OpenImageDir = folderA;
  saved.SelFolderDir = folderB;
  saved.DesFolderDir = folderC;
  saved.Recursive = true;
  saved.AlwaysShow = false;
  saved.InOneDoc = false;
  saved.InSperate = true;
  saved.PreNameIdx = 1;
  // With InOneDoc off and PreNameIdx 1, loading accepts only index 0 here; another number would
  // not survive the round trip.
  saved.SufNameIdx = 0;
  saved.Compression = 2;
  saved.PageSizeIdx = 12;
  saved.Author = "Zoë Writer";
  // The texts from here on try the INI format: an "=" inside the value, blanks at both ends, an
  // empty text that must not turn into the default "Untitled", quotation marks and non-Latin
  // letters.
  saved.Creator = "Creator = me";
  saved.Keywords = " a; b ";
  saved.Producer = "";
  saved.Subject = "\"quoted\"";
  saved.Title = "写真";
  ASSERT_TRUE(SaveConfig(&info_, appFolder_, saved));

  // Reads the raw file to check its stored form. A round trip alone would also pass if saving and
  // loading shared the same wrong key or format.
  const TIniFile ini(ConfigFile().toStdString());
  EXPECT_EQ(ini.ReadString("Skin", "SkinName", ""), "skin/Graphite.ini");
  EXPECT_EQ(ini.ReadString("Recursive", "value", ""), "1");
  EXPECT_EQ(ini.ReadString("Always show when conversion completed", "value", ""), "0");
  EXPECT_EQ(ini.ReadString("Settings", "InOneDoc", ""), "0");
  EXPECT_EQ(ini.ReadString("Settings", "InSperate", ""), "1");
  EXPECT_EQ(ini.ReadString("Sort", "SortMode", ""), "3");
  EXPECT_EQ(ini.ReadString("Folder", "Folder2", ""), "D:\\kept as text");

  TSkinData skin;
  const TConfigSettings loaded = Load(&skin);
  EXPECT_EQ(skin.Name, "Graphite");
  EXPECT_EQ(loaded.RecentFolders, saved.RecentFolders);
  EXPECT_EQ(loaded.SkinName, saved.SkinName);
  EXPECT_EQ(loaded.SortMode, saved.SortMode);
  EXPECT_EQ(loaded.SortType, saved.SortType);
  EXPECT_EQ(loaded.OpenImageDir, saved.OpenImageDir);
  EXPECT_EQ(loaded.SelFolderDir, saved.SelFolderDir);
  EXPECT_EQ(loaded.DesFolderDir, saved.DesFolderDir);
  EXPECT_EQ(loaded.Recursive, saved.Recursive);
  EXPECT_EQ(loaded.AlwaysShow, saved.AlwaysShow);
  EXPECT_EQ(loaded.InOneDoc, saved.InOneDoc);
  EXPECT_EQ(loaded.InSperate, saved.InSperate);
  EXPECT_EQ(loaded.PreNameIdx, saved.PreNameIdx);
  EXPECT_EQ(loaded.SufNameIdx, saved.SufNameIdx);
  EXPECT_EQ(loaded.Compression, saved.Compression);
  EXPECT_EQ(loaded.PageSizeIdx, saved.PageSizeIdx);
  EXPECT_EQ(loaded.Author, saved.Author);
  EXPECT_EQ(loaded.Creator, saved.Creator);
  EXPECT_EQ(loaded.Keywords, saved.Keywords);
  EXPECT_EQ(loaded.Producer, saved.Producer);
  EXPECT_EQ(loaded.Subject, saved.Subject);
  EXPECT_EQ(loaded.Title, saved.Title);
}

TEST_F(Config, ValuesOutsideTheirRangesTakeTheDefaults) {
  struct Case {
    const char* key;
    const char* value;
    // A pointer to member lets one loop check different fields: Load().*c.field reads the one
    // named by the case.
    int32_t TConfigSettings::*field;
    int32_t expected;
  };
  // The largest accepted values are 1 for PreNameIdx, 9 for SufNameIdx, 2 for Compression and 12
  // for PageSizeIdx. A number beyond them, a negative one or a text such as "x" gives the default,
  // not the nearest limit: Compression 3 becomes 1, not 2.
  const Case cases[] = {
      {"PreNameIdx", "2", &TConfigSettings::PreNameIdx, 0},
      {"PreNameIdx", "-1", &TConfigSettings::PreNameIdx, 0},
      {"PreNameIdx", "1", &TConfigSettings::PreNameIdx, 1},
      {"SufNameIdx", "10", &TConfigSettings::SufNameIdx, 0},
      {"SufNameIdx", "9", &TConfigSettings::SufNameIdx, 9},
      {"Compression", "3", &TConfigSettings::Compression, 1},
      {"Compression", "0", &TConfigSettings::Compression, 0},
      {"Compression", "x", &TConfigSettings::Compression, 1},
      {"PageSizeIdx", "13", &TConfigSettings::PageSizeIdx, 4},
      {"PageSizeIdx", "12", &TConfigSettings::PageSizeIdx, 12},
      {"PageSizeIdx", "-2147483648", &TConfigSettings::PageSizeIdx, 4},
  };
  for (const Case& c : cases) {
    WriteConfig(std::string("[Settings]\n") + c.key + "=" + c.value + "\n");
    EXPECT_EQ(Load().*c.field, c.expected) << c.key << "=" << c.value;
  }

  struct SortCase {
    const char* mode;
    const char* type;
    TSortMode expectedMode;
    TSortType expectedType;
  };
  // Mode 3 and type 1 are the highest accepted; 4 and 2, like -1, fall back to sorting by name,
  // ascending.
  const SortCase sorts[] = {{"4", "2", smByName, stAscend}, {"-1", "-1", smByName, stAscend},
                            {"3", "1", smBySize, stDescend}, {"2", "0", smByType, stAscend}};
  for (const SortCase& s : sorts) {
    WriteConfig(std::string("[Sort]\nSortMode=") + s.mode + "\nSortType=" + s.type + "\n");
    const TConfigSettings cfg = Load();
    EXPECT_EQ(cfg.SortMode, s.expectedMode) << s.mode;
    EXPECT_EQ(cfg.SortType, s.expectedType) << s.type;
  }

  // Separate files with the prefix Text offer the counter alone (index 0); one document keeps the
  // full suffix list.
  WriteConfig("[Settings]\nInOneDoc=0\nInSperate=1\nPreNameIdx=1\nSufNameIdx=3\n");
  // The stored 3 lies within the index range, so it is the combination with the other keys that
  // turns it into 0.
  EXPECT_EQ(Load().SufNameIdx, 0);
  WriteConfig("[Settings]\nInOneDoc=1\nInSperate=0\nPreNameIdx=1\nSufNameIdx=3\n");
  EXPECT_EQ(Load().SufNameIdx, 3);
}

TEST_F(Config, RecentFoldersAreReadInKeyOrderWithEmptiesSkipped) {
  // The keys are out of order on purpose. Folder8 is the last one read, Folder9 is ignored, and
  // the empty Folder1 leaves no gap in the list.
  WriteConfig(
      "[Folder]\n"
      "Folder8=/eight\n"
      "Folder0=/zero\n"
      "Folder1=\n"
      "Folder3=/three\n"
      "Folder9=/nine is beyond the list\n"
      "Folder2=/two\n");
  TConfigSettings cfg = Load();
  EXPECT_EQ(cfg.RecentFolders, (QStringList{"/zero", "/two", "/three", "/eight"}));

  // Writing fewer items keeps the keys of earlier runs beyond them.
  cfg.RecentFolders = {"/new"};
  ASSERT_TRUE(SaveConfig(&info_, appFolder_, cfg));
  const TIniFile ini(ConfigFile().toStdString());
  EXPECT_EQ(ini.ReadString("Folder", "Folder0", ""), "/new");
  // The fallback "absent" tells a key that is there with an empty value from one that is not
  // there.
  EXPECT_EQ(ini.ReadString("Folder", "Folder1", "absent"), "");
  EXPECT_EQ(ini.ReadString("Folder", "Folder8", ""), "/eight");
  // Only Folder0 was overwritten, so the next load puts "/new" in front of the folders left from
  // the earlier file.
  EXPECT_EQ(Load().RecentFolders, (QStringList{"/new", "/two", "/three", "/eight"}));
}

TEST_F(Config, FoldersThatNoLongerExistKeepThePicturesFolder) {
  const QString kept = Q(dir_.File("kept"));
  QDir().mkpath(kept);
  // Covers a deleted folder, one that exists and an empty value. The empty value falls back to the
  // pictures folder like the deleted one.
  WriteConfig("[DesFolderDir]\nInitDir=" + dir_.File("deleted") + "\n[SelFolderDir]\nInitDir=" +
              kept.toStdString() + "\n[OpenImageDir]\nInitDir=\n");
  const TConfigSettings cfg = Load();
  EXPECT_EQ(cfg.DesFolderDir, pictures_);
  EXPECT_EQ(cfg.SelFolderDir, kept);
  EXPECT_EQ(cfg.OpenImageDir, pictures_);
}

TEST_F(Config, AMissingSkinIsReportedAndTheDefaultStays) {
  // The first skin file does not exist. The second is written below with valid skin text, but its
  // extension is not one a skin may have, and it is reported with the same message.
  for (const char* stored : {"skin\\gone.skn", "skin/2010Silver_Aero.txt"}) {
    WriteConfig(std::string("[Skin]\nSkinName=") + stored + "\n");
    TConfigSettings cfg = Initial();
    TSkinData skin;
    // A marker: it must still be there after the failed load, which shows that the skin passed in
    // was left alone.
    skin.Name = "current";
    const QString path = SkinPathOf(stored, appFolder_);
    if (QString(stored).endsWith(".txt")) testutil::WriteFileBytes(path.toStdString(), std::string("[Skin]\nName=x\n"));
    ScriptedAnswers answers;
    answers.Expect(FileMessage("Can't Load skin.", path), mrOk);
    // A skin that cannot be loaded does not make LoadConfig fail; it still returns true, and
    // SkinName keeps its initial value.
    EXPECT_TRUE(LoadConfig(&info_, appFolder_, cfg, skin));
    EXPECT_EQ(skin.Name, "current");
    EXPECT_EQ(cfg.SkinName, appFolder_ + "skin/2010Silver_Aero.skn");
  }
  // Without the key the default skin is the one named; when it is missing too, that is reported.
  QFile::remove(appFolder_ + "skin/2010Silver_Aero.skn");
  // The empty file has no SkinName key, so the path in the message comes from the initial
  // settings.
  WriteConfig("");
  TConfigSettings cfg = Initial();
  TSkinData skin;
  ScriptedAnswers answers;
  answers.Expect(FileMessage("Can't Load skin.", appFolder_ + "skin/2010Silver_Aero.skn"), mrOk);
  EXPECT_TRUE(LoadConfig(&info_, appFolder_, cfg, skin));
}

TEST_F(Config, NothingIsReadOrWrittenWithoutProgramData) {
  WriteConfig("[Settings]\nTitle=stored\n");
  TConfigSettings cfg = InitialConfig(appFolder_, pictures_, nullptr);
  EXPECT_EQ(cfg.Creator, "Untitled");
  TSkinData skin;
  ScriptedAnswers answers;
  // One message is for the load and one for the save.
  answers.Expect("Invalid program data", mrOk);
  answers.Expect("Invalid program data", mrOk);
  EXPECT_FALSE(LoadConfig(nullptr, appFolder_, cfg, skin));
  // The file holds "stored", so this shows that the refused load did not read it.
  EXPECT_EQ(cfg.Title, "Untitled");
  cfg.Title = "changed";
  EXPECT_FALSE(SaveConfig(nullptr, appFolder_, cfg));
  EXPECT_EQ(ReadText(ConfigFile()), "[Settings]\nTitle=stored\n");
}

TEST_F(Config, AConfigFolderThatCannotBeMadeReadsAndWritesNothing) {
  // The configuration home is a file, so no folder can be made below it.
  QDir().mkpath(Q(dir_.File("home")));
  // Written directly, because WriteConfig would first make a folder at this very path.
  testutil::WriteFileBytes(dir_.File("home/.config"), std::string());
  TConfigSettings cfg = Initial();
  TSkinData skin;
  EXPECT_FALSE(LoadConfig(&info_, appFolder_, cfg, skin));
  EXPECT_TRUE(skin.Name.isEmpty());
  EXPECT_FALSE(SaveConfig(&info_, appFolder_, cfg));
}

}  // namespace
