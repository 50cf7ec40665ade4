/*
 * Checks how TIniFile parses INI text, converts values and writes its content back to disk. The
 * parsing tests feed text straight into an object through FromText, while the file tests create a
 * temporary folder, load a file, change values and call UpdateFile. Changes live in the object
 * until UpdateFile succeeds, so those tests compare the bytes on disk afterwards and, in the round
 * trip, load the file again with a fresh object.
 */
#include "platform/inifile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testutil.h"

namespace {

// The bytes are copied unchanged, so comparisons with the result also catch differences in line
// ends and UTF-8 text.
std::string ReadText(const std::string& path) {
  const auto bytes = testutil::ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// Returns by value, so TIniFile has to stay movable or copyable.
TIniFile FromText(const std::string& text) {
  TIniFile ini("");
  ini.SetText(text);
  return ini;
}

TEST(IniFile, ReadsSectionsAndKeysWithoutRegardToCase) {
  // The text mixes a byte order mark, both kinds of line end, blanks around a key and its value, a
  // repeated key and a repeated section, so one parse has to cope with them all.
  const TIniFile ini = FromText(
      "\xEF\xBB\xBF; a comment\r\n"
      "[Sort]\r\n"
      "  SortMode = 2  \r\n"
      "[settings]\n"
      "Title=\"  spaced  \"\n"
      "Quote='x'\n"
      "Eq=a=b\n"
      "Empty=\n"
      "Title=second\n"
      "[Sort]\n"
      "SortType=1\n");
  EXPECT_EQ(ini.ReadInteger("sort", "SORTMODE", -1), 2);
  EXPECT_EQ(ini.ReadString("Settings", "title", "d"), "  spaced  ");  // first key of a name counts
  EXPECT_EQ(ini.ReadString("Settings", "Quote", "d"), "x");
  // Only the first equals sign separates key and value; later ones belong to the value.
  EXPECT_EQ(ini.ReadString("Settings", "Eq", "d"), "a=b");
  EXPECT_EQ(ini.ReadString("Settings", "Empty", "d"), "");
  // A key with nothing after the equals sign exists and reads as empty, which is different from a
  // missing key that yields the default.
  EXPECT_TRUE(ini.ValueExists("Settings", "Empty"));
  EXPECT_EQ(ini.ReadString("Settings", "Missing", "d"), "d");
  EXPECT_EQ(ini.ReadString("Nowhere", "Title", "d"), "d");
  // Only the first section of a name is read.
  EXPECT_EQ(ini.ReadInteger("Sort", "SortType", -1), -1);
  EXPECT_FALSE(ini.ValueExists("Sort", "; a comment"));
  // Names come in file order with their original case, and the repeated Title is listed once.
  EXPECT_EQ(ini.ReadSection("Settings"), (std::vector<std::string>{"Title", "Quote", "Eq", "Empty"}));
}

TEST(IniFile, IntegersAndBooleans) {
  struct Case {
    const char* text;
    int32_t expected;
  };
  // An expected 99 is the default passed below, meaning the text was refused. Hexadecimal may fill
  // all 32 bits, so $FFFFFFFF wraps to -1, while decimal 2147483648 is one past the largest
  // int32_t and is refused, as is the 33-bit 0x1FFFFFFFF.
  const Case cases[] = {
      {"12", 12},           {" -7 ", -7},          {"+3", 3},          {"$1F", 31},
      {"0x10", 16},         {"$FFFFFFFF", -1},     {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN}, {"2147483648", 99}, {"1.5", 99},   {"12a", 99},
      {"", 99},             {"true", 99},          {"--1", 99},        {"$", 99},
      {"0x1FFFFFFFF", 99},
  };
  for (const Case& c : cases) {
    const TIniFile ini = FromText(std::string("[S]\nK=") + c.text + "\n");
    EXPECT_EQ(ini.ReadInteger("S", "K", 99), c.expected) << c.text;
  }
  TIniFile ini("");
  ini.WriteBool("B", "On", true);
  ini.WriteBool("B", "Off", false);
  EXPECT_EQ(ini.ReadString("B", "On", ""), "1");
  EXPECT_EQ(ini.ReadString("B", "Off", ""), "0");
  ini.WriteString("B", "Two", "2");
  ini.WriteString("B", "Word", "yes");
  EXPECT_TRUE(ini.ReadBool("B", "Two", false));     // any integer other than 0
  EXPECT_FALSE(ini.ReadBool("B", "Word", false));   // not an integer: the default
  // Asked again with the opposite default, to show that the result follows the default and not the
  // word.
  EXPECT_TRUE(ini.ReadBool("B", "Word", true));
  EXPECT_FALSE(ini.ReadBool("B", "Off", true));
}

TEST(IniFile, RoundTripKeepsUnknownLinesAndEveryValue) {
  testutil::TempDir dir;
  const std::string path = dir.File("config.ini");
  testutil::WriteFileBytes(path, std::string(
      "; kept comment\n"
      "[Folder]\n"
      "Folder0=/a\n"
      "Folder7=/old\n"
      "\n"
      "[Unknown]\n"
      "Other = value\n"
      "garbage line\n"));
  {
    TIniFile ini(path);
    ASSERT_FALSE(ini.ReadFailed());
    ini.WriteString("Folder", "Folder0", "/b");
    // A new key goes after the last key of its section, before the blank line that separates it
    // from the next one.
    ini.WriteString("Folder", "Folder1", "/c");
    ini.WriteString("Settings", "Title", "  edge  ");
    // Reading strips one pair of quotes, so a value that has its own is written with a second pair
    // around it: "q" is stored as ""q"" and comes back as "q".
    ini.WriteString("Settings", "Quoted", "\"q\"");
    // A line break inside a value would split it into two lines, so CR and LF each become a space.
    // This value therefore doesn't come back as it was given.
    ini.WriteString("Settings", "Break", "one\r\ntwo");
    ini.WriteString("Settings", "Unicode", "Zoë 写真");
    ini.WriteInteger("Settings", "Neg", -42);
    ASSERT_TRUE(ini.UpdateFile());
  }
  // Comments, unknown sections and lines without an equals sign keep their place, but blanks
  // around an equals sign are dropped even for a key nobody changed.
  EXPECT_EQ(ReadText(path),
            "; kept comment\n"
            "[Folder]\n"
            "Folder0=/b\n"
            "Folder7=/old\n"
            "Folder1=/c\n"
            "\n"
            "[Unknown]\n"
            "Other=value\n"
            "garbage line\n"
            "\n"
            "[Settings]\n"
            "Title=\"  edge  \"\n"
            "Quoted=\"\"q\"\"\n"
            "Break=one  two\n"
            "Unicode=Zoë 写真\n"
            "Neg=-42\n");
  const TIniFile again(path);
  EXPECT_EQ(again.ReadString("Settings", "Title", ""), "  edge  ");
  EXPECT_EQ(again.ReadString("Settings", "Quoted", ""), "\"q\"");
  EXPECT_EQ(again.ReadString("Settings", "Unicode", ""), "Zoë 写真");
  EXPECT_EQ(again.ReadInteger("Settings", "Neg", 0), -42);
  EXPECT_EQ(again.ReadString("Folder", "Folder7", ""), "/old");
  EXPECT_EQ(again.ReadString("Unknown", "Other", ""), "value");
}

TEST(IniFile, UpdateFileReplacesAtomicallyAndLeavesNoTemporaryFile) {
  testutil::TempDir dir;
  const std::string path = dir.File("config.ini");
  testutil::WriteFileBytes(path, std::string("[A]\nK=old\n"));
  ::chmod(path.c_str(), 0640);

  TIniFile ini(path);
  ini.WriteString("A", "K", "new");
  ASSERT_TRUE(ini.UpdateFile());
  EXPECT_EQ(ReadText(path), "[A]\nK=new\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the permissions of the file it replaced
  // One entry means only config.ini is left; a forgotten temporary file would make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);

  // A folder that cannot be written: nothing is replaced and no stray file is left.
  if (::geteuid() != 0) {
    ::chmod(dir.Path().c_str(), 0500);
    // config.ini itself is still writable here, so writing into it directly would succeed and
    // leave "lost" behind. Root ignores the folder's mode, hence the check above.
    ini.WriteString("A", "K", "lost");
    EXPECT_FALSE(ini.UpdateFile());
    ::chmod(dir.Path().c_str(), 0700);
    EXPECT_EQ(ReadText(path), "[A]\nK=new\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
  }

  // A missing folder: false, nothing created.
  TIniFile nowhere(dir.File("missing/config.ini"));
  nowhere.WriteString("A", "K", "v");
  EXPECT_FALSE(nowhere.UpdateFile());
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));
}

TEST(IniFile, UpdateFileThroughALinkReplacesTheFileItLeadsTo) {
  testutil::TempDir dir;
  std::filesystem::create_directory(dir.File("real"));
  testutil::WriteFileBytes(dir.File("real/config.ini"), std::string("[A]\nK=old\n"));
  std::filesystem::create_symlink(dir.File("real/config.ini"), dir.File("link.ini"));
  TIniFile ini(dir.File("link.ini"));
  EXPECT_EQ(ini.ReadString("A", "K", ""), "old");
  ini.WriteString("A", "K", "new");
  ASSERT_TRUE(ini.UpdateFile());
  // Renaming a new file onto the link's own path would turn the link into a regular file and leave
  // the real one with its old content.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("link.ini")));
  EXPECT_EQ(ReadText(dir.File("real/config.ini")), "[A]\nK=new\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("real")), {}), 1);
}

TEST(IniFile, AFileThatCannotBeReadIsNeverReplaced) {
  testutil::TempDir dir;
  // A folder in the file's place cannot be read as a file.
  std::filesystem::create_directory(dir.File("config.ini"));
  TIniFile ini(dir.File("config.ini"));
  EXPECT_TRUE(ini.ReadFailed());
  ini.WriteString("A", "K", "v");
  // Content that could not be read would be lost by a replacement, so the update is refused.
  EXPECT_FALSE(ini.UpdateFile());
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("config.ini")));

  // A file that doesn't exist is no read failure: it counts as an empty one.
  const TIniFile missing(dir.File("none.ini"));
  EXPECT_FALSE(missing.ReadFailed());
  EXPECT_FALSE(missing.SectionExists("A"));
}

}  // namespace
