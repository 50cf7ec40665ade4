/*
 * Checks that skin files load into a palette and a style sheet, that unsuitable files are refused,
 * and that the shipped skins give readable drop-down rows. WriteSkin makes plain or
 * zlib-compressed files from one text, LoadSkin reads them into a TSkinData, and ApplySkin hands
 * that to the application. Palette and style sheet belong to the whole application, so each test
 * part that applies a skin puts the old palette back and clears the style sheet afterwards. The
 * drop-down check draws a real combo box and measures its pixels.
 */
#include "platform/skin_qt.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QPixmap>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "testutil.h"

namespace {

const QString kShippedData = QStringLiteral(PICPDF_SOURCE_DATA_DIR);

// "NoSuchRole" and the unreadable colour for Text are there to be passed over without failing the
// load. It is an array, not a pointer, so sizeof gives its length including the closing zero.
const char kSkinText[] =
    "; test skin\n"
    "[Skin]\n"
    "Name=Test skin\n"
    "[Palette]\n"
    "Window=#102030\n"
    "Button=#405060\n"
    "Highlight=#ff8000\n"
    "NoSuchRole=#ffffff\n"
    "Text=not a colour\n"
    "[Disabled]\n"
    "WindowText=#808080\n"
    "[StyleSheet]\n"
    "QPushButton=border: 1px solid #000000; padding: 2px\n"
    "QLineEdit, QComboBox=background: #ffffff\n";

// Writes a skin file: the text as it is, or compressed by Python's zlib.
void WriteSkin(const std::string& path, const std::string& text, bool compressed) {
  if (!compressed) {
    testutil::WriteFileBytes(path, text);
    return;
  }
  // The plain text goes into a neighbouring ".src" file, which Python compresses into the real
  // path. Both paths are passed as quoted arguments, so blanks in them do no harm.
  const std::string source = path + ".src";
  testutil::WriteFileBytes(source, text);
  const auto r = testutil::RunCommand(testutil::SystemPython() +
                                      " -c 'import sys, zlib; open(sys.argv[2], \"wb\").write(zlib.compress("
                                      "open(sys.argv[1], \"rb\").read()))' " +
                                      testutil::ShellQuote(source) + " " + testutil::ShellQuote(path));
  // ASSERT leaves only this function; the calling test records the failure but carries on.
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
}

void ExpectTestSkin(const TSkinData& skin) {
  EXPECT_EQ(skin.Name, "Test skin");
  // A colour under [Palette] applies to the active, inactive and disabled states alike; the checks
  // here take one state each.
  EXPECT_EQ(skin.Palette.color(QPalette::Active, QPalette::Window), QColor(0x10, 0x20, 0x30));
  EXPECT_EQ(skin.Palette.color(QPalette::Inactive, QPalette::Button), QColor(0x40, 0x50, 0x60));
  EXPECT_EQ(skin.Palette.color(QPalette::Disabled, QPalette::Highlight), QColor(0xff, 0x80, 0x00));
  // [Disabled] sets the colour for the disabled state only.
  EXPECT_EQ(skin.Palette.color(QPalette::Disabled, QPalette::WindowText), QColor(0x80, 0x80, 0x80));
  // Roles the skin does not name follow from its Button and Window colours.
  EXPECT_EQ(skin.Palette.color(QPalette::Active, QPalette::Text), QPalette(QColor(0x40, 0x50, 0x60), QColor(0x10, 0x20, 0x30)).color(QPalette::Text));
  EXPECT_EQ(skin.StyleSheet,
            "QPushButton { border: 1px solid #000000; padding: 2px }\n"
            "QLineEdit, QComboBox { background: #ffffff }\n");
}

TEST(Skin, LoadsPlainAndCompressedFilesByExtension) {
  testutil::TempDir dir;
  WriteSkin(dir.File("a.ini"), kSkinText, false);
  WriteSkin(dir.File("b.skn"), kSkinText, true);
  // The extension is compared without regard to case.
  WriteSkin(dir.File("c.SKN"), kSkinText, true);
  for (const char* name : {"a.ini", "b.skn", "c.SKN"}) {
    TSkinData skin;
    ASSERT_TRUE(LoadSkin(QString::fromStdString(dir.File(name)), skin)) << name;
    ExpectTestSkin(skin);
  }
}

TEST(Skin, FilesThatAreNotSkinsLoadNothing) {
  testutil::TempDir dir;
  // Starts as a valid skin padded with blanks to one byte over the limit. The replaced part is as
  // long as the text without its closing zero, so the total length stays the same.
  std::string bomb(kMaxSkinSize + 1, ' ');
  bomb.replace(0, sizeof kSkinText - 1, kSkinText);
  const std::string compressedPlain = dir.File("plain.skn");
  WriteSkin(compressedPlain, kSkinText, false);     // a .skn that is not compressed
  WriteSkin(dir.File("packed.ini"), kSkinText, true);  // an .ini that is
  WriteSkin(dir.File("other.txt"), kSkinText, false);  // another extension
  WriteSkin(dir.File("noskin.ini"), "[Palette]\nWindow=#000000\n", false);
  WriteSkin(dir.File("bomb.skn"), bomb, true);  // inflates beyond the limit
  WriteSkin(dir.File("whole.skn"), kSkinText, true);
  auto bytes = testutil::ReadFileBytes(dir.File("whole.skn"));
  // A zlib stream ends in a four-byte checksum, so cutting six bytes also removes some of the
  // compressed data.
  testutil::WriteFileBytes(dir.File("cut.skn"), std::vector<uint8_t>(bytes.begin(), bytes.end() - 6));
  auto trailing = bytes;
  trailing.push_back('x');
  testutil::WriteFileBytes(dir.File("trailing.skn"), trailing);
  auto flipped = bytes;
  // Changes one byte in the middle and keeps the length, so the damage shows only when the data is
  // unpacked or its checksum compared.
  flipped[bytes.size() / 2] ^= 0x55;
  testutil::WriteFileBytes(dir.File("flipped.skn"), flipped);

  for (const char* name : {"plain.skn", "packed.ini", "other.txt", "noskin.ini", "bomb.skn", "cut.skn", "trailing.skn",
                           "flipped.skn", "missing.skn"}) {
    TSkinData skin;
    // The marker must survive: a failed load leaves the caller's skin as it was.
    skin.Name = "kept";
    EXPECT_FALSE(LoadSkin(QString::fromStdString(dir.File(name)), skin)) << name;
    EXPECT_EQ(skin.Name, "kept") << name;
  }
}

TEST(Skin, ShippedSkinsLoad) {
  // The default skin is the compressed form of its source text.
  testutil::TempDir dir;
  const auto source = testutil::ReadFileBytes((kShippedData + "/skin/src/2010Silver_Aero.txt").toStdString());
  // The source is a .txt file, an extension LoadSkin refuses, so its text is copied under an .ini
  // name first.
  WriteSkin(dir.File("fromsource.ini"), std::string(source.begin(), source.end()), false);
  TSkinData fromSource, shipped, graphite;
  ASSERT_TRUE(LoadSkin(QString::fromStdString(dir.File("fromsource.ini")), fromSource));
  ASSERT_TRUE(LoadSkin(kShippedData + "/skin/2010Silver_Aero.skn", shipped));
  EXPECT_EQ(shipped.Name, fromSource.Name);
  EXPECT_EQ(shipped.StyleSheet, fromSource.StyleSheet);
  EXPECT_EQ(shipped.Palette, fromSource.Palette);
  EXPECT_EQ(shipped.Name, "Silver Aero");
  ASSERT_TRUE(LoadSkin(kShippedData + "/skin/Graphite.ini", graphite));
  EXPECT_EQ(graphite.Name, "Graphite");
  EXPECT_NE(graphite.Palette, shipped.Palette);
  EXPECT_FALSE(graphite.StyleSheet.isEmpty());

  // Applying a skin gives the application its palette and style sheet.
  const QPalette oldPalette = QApplication::palette();
  ApplySkin(graphite);
  // EXPECT rather than ASSERT lets the test go on to restore the application's look when a check
  // fails.
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(0x2b, 0x2d, 0x30));
  EXPECT_EQ(qApp->styleSheet(), graphite.StyleSheet);
  qApp->setStyleSheet(QString());
  QApplication::setPalette(oldPalette);
}

}  // namespace

namespace {

// The lightness difference between the background of a highlighted drop-down row and the darkest
// or lightest pixel drawn on it (its text).
int HighlightedRowContrast(const QString& skinFile) {
  TSkinData skin;
  EXPECT_TRUE(LoadSkin(skinFile, skin));
  const QPalette oldPalette = QApplication::palette();
  ApplySkin(skin);
  int contrast = 0;
  {
    // The combo box lives in an inner block, so it is gone before the style sheet and palette are
    // put back.
    QComboBox combo;
    combo.addItems({"No Compression", "DCT-JPEG Compression", "LZW Compression"});
    combo.resize(200, 24);
    combo.show();
    combo.showPopup();
    QAbstractItemView* view = combo.view();
    view->setCurrentIndex(view->model()->index(1, 0));
    // The row is made current and also selected, so that it is drawn with the highlight colours.
    view->selectionModel()->select(view->currentIndex(), QItemSelectionModel::ClearAndSelect);
    const QImage shot = view->viewport()->grab().toImage();
    // A band through the middle of the row, away from any frame: the background and the text on it.
    const QRect full = view->visualRect(view->currentIndex()).intersected(shot.rect());
    // Eight pixels are left out at each side and seven rows are kept around the centre: a row from
    // x 0 to 199 is measured from 8 to 191.
    const QRect row(full.left() + 8, full.center().y() - 3, full.width() - 16, 7);
    // The background is sampled at the right end of the band, which the text must not reach; a
    // longer item text would need a wider box.
    const QColor background = shot.pixelColor(row.right(), row.center().y());
    for (int y = row.top(); y <= row.bottom(); ++y)
      for (int x = row.left(); x <= row.right(); ++x)
        contrast = std::max(contrast, std::abs(shot.pixelColor(x, y).lightness() - background.lightness()));
    combo.hidePopup();
  }
  qApp->setStyleSheet(QString());
  QApplication::setPalette(oldPalette);
  return contrast;
}

TEST(Skin, HighlightedDropDownRowsAreReadableInBothShippedSkins) {
  for (const char* file : {"/skin/2010Silver_Aero.skn", "/skin/Graphite.ini"}) {
    // Lightness runs from 0 to 255, so the text has to differ from its background by more than 60
    // of those steps.
    EXPECT_GT(HighlightedRowContrast(kShippedData + file), 60) << file;
  }
}

}  // namespace
