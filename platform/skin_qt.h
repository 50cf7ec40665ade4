// Skins: the colours and widget styles of the program, held in skin files of our own format.
//
// A skin file is ini text (see platform/inifile.h), plain in a ".ini" file or zlib-compressed in a
// ".skn" file:
//
//   [Skin]
//   Name=Silver
//   [Palette]            ; colours of every colour group: a QPalette role name = a colour
//   Window=#eef1f6
//   Button=#e4e9f0
//   [Disabled]           ; colours of the disabled group only
//   WindowText=#8c96a3
//   [StyleSheet]         ; one rule per line: selector = declarations, in file order
//   QPushButton=border: 1px solid #8d9aab; border-radius: 3px; padding: 3px 12px
//
// The palette starts from the one Qt derives from the Button and Window colours (or Qt's default
// palette when either is missing); the colours named then replace its roles. Unknown role names
// and colours that do not parse are ignored. A file without a [Skin] section is not a skin.
#pragma once

#include <QPalette>
#include <QString>
#include <string_view>

struct TSkinData {
  QString Name;
  QPalette Palette;
  QString StyleSheet;
};

// Largest skin file, and largest skin text once inflated.
inline constexpr qint64 kMaxSkinSize = 4 * 1024 * 1024;

bool LoadSkinFromText(std::string_view Text, TSkinData& Skin);
// A plain skin file.
bool LoadSkinFromFile(const QString& FileName, TSkinData& Skin);
// A zlib-compressed skin file.
bool LoadSkinFromCompressedFile(const QString& FileName, TSkinData& Skin);
// Chooses by the extension, compared in lower case: ".skn" compressed, ".ini" plain; any other
// extension loads nothing. Skin is changed only when the result is true.
bool LoadSkin(const QString& FileName, TSkinData& Skin);

// Gives the application the skin's palette and style sheet.
void ApplySkin(const TSkinData& Skin);
