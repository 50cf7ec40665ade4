/*
 * Turns skin text into a palette and a style sheet and hands both to the running application. The
 * loaders narrow down to one parser: the extension picks the plain or the compressed route, the
 * bytes are read and if need be inflated under one size limit, and LoadSkinFromText builds the
 * result. Each stage runs only if the one before it succeeded, so a damaged file never reaches the
 * parser. Loading changes nothing on screen; that takes a separate call to ApplySkin.
 */
#include "platform/skin_qt.h"

#include <zlib.h>

#include <QApplication>
#include <QColor>
#include <QFile>
#include <QMetaEnum>
#include <string>

#include "platform/inifile.h"

namespace {

bool ReadSmallFile(const QString& FileName, QByteArray& Bytes) {
  QFile f(FileName);
  if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxSkinSize) return false;
  // Asks for one byte beyond the limit, so a file that grew after the size test shows up as too
  // long instead of being cut silently.
  Bytes = f.read(kMaxSkinSize + 1);
  return f.error() == QFileDevice::NoError && Bytes.size() <= kMaxSkinSize;
}

// Inflates one zlib stream; false when it is damaged, ends early, is followed by other bytes or
// would grow beyond kMaxSkinSize.
bool Inflate(const QByteArray& In, std::string& Out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(In.constData()));
  z.avail_in = static_cast<uInt>(In.size());
  Out.clear();
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t produced = sizeof buf - z.avail_out;
    // Tested before appending, so Out never exceeds the limit however far a small input expands.
    // Leaving by break still reaches inflateEnd, which frees zlib's state.
    if (Out.size() + produced > size_t(kMaxSkinSize)) {
      rc = Z_MEM_ERROR;
      break;
    }
    Out.append(buf, produced);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // input ended before the stream did
  }
  const bool ok = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return ok;
}

// Empty or unparsable text gives an invalid QColor, which callers test with isValid().
QColor ParseColor(const std::string& Text) {
  const QString s = QString::fromUtf8(Text).trimmed();
  return QColor::isValidColor(s) ? QColor(s) : QColor();
}

}  // namespace

bool LoadSkinFromText(std::string_view Text, TSkinData& Skin) {
  TIniFile ini("");
  ini.SetText(Text);
  if (!ini.SectionExists("Skin")) return false;

  const QMetaEnum roles = QMetaEnum::fromType<QPalette::ColorRole>();
  auto roleOf = [&](const std::string& key, QPalette::ColorRole& role) {
    bool ok = false;
    const int value = roles.keyToValue(key.c_str(), &ok);
    // NoRole is a named role below NColorRoles, so the range test alone would let it through.
    if (!ok || value < 0 || value >= QPalette::NColorRoles || value == QPalette::NoRole) return false;
    role = static_cast<QPalette::ColorRole>(value);
    return true;
  };

  // Built aside and moved out at the end, so rules from a skin already in the caller's object
  // don't mix with these.
  TSkinData skin;
  skin.Name = QString::fromStdString(ini.ReadString("Skin", "Name", ""));
  const QColor button = ParseColor(ini.ReadString("Palette", "Button", ""));
  const QColor window = ParseColor(ini.ReadString("Palette", "Window", ""));
  skin.Palette = (button.isValid() && window.isValid()) ? QPalette(button, window) : QPalette();
  for (const std::string& key : ini.ReadSection("Palette")) {
    QPalette::ColorRole role;
    const QColor c = ParseColor(ini.ReadString("Palette", key, ""));
    if (roleOf(key, role) && c.isValid()) skin.Palette.setColor(role, c);
  }
  // Must follow the [Palette] loop, whose setColor writes all colour groups: WindowText=#000000
  // there and #8c96a3 here leaves only disabled text grey.
  for (const std::string& key : ini.ReadSection("Disabled")) {
    QPalette::ColorRole role;
    const QColor c = ParseColor(ini.ReadString("Disabled", key, ""));
    if (roleOf(key, role) && c.isValid()) skin.Palette.setColor(QPalette::Disabled, role, c);
  }
  for (const std::string& selector : ini.ReadSection("StyleSheet")) {
    skin.StyleSheet += QString::fromStdString(selector) + QStringLiteral(" { ") +
                       QString::fromStdString(ini.ReadString("StyleSheet", selector, "")) + QStringLiteral(" }\n");
  }
  Skin = std::move(skin);
  return true;
}

bool LoadSkinFromFile(const QString& FileName, TSkinData& Skin) {
  QByteArray bytes;
  return ReadSmallFile(FileName, bytes) && LoadSkinFromText(std::string_view(bytes.constData(), size_t(bytes.size())), Skin);
}

bool LoadSkinFromCompressedFile(const QString& FileName, TSkinData& Skin) {
  QByteArray bytes;
  std::string text;
  return ReadSmallFile(FileName, bytes) && Inflate(bytes, text) && LoadSkinFromText(text, Skin);
}

bool LoadSkin(const QString& FileName, TSkinData& Skin) {
  const QString lower = FileName.toLower();
  if (lower.endsWith(QStringLiteral(".skn"))) return LoadSkinFromCompressedFile(FileName, Skin);
  if (lower.endsWith(QStringLiteral(".ini"))) return LoadSkinFromFile(FileName, Skin);
  return false;
}

void ApplySkin(const TSkinData& Skin) {
  QApplication::setPalette(Skin.Palette);
  // The style sheet needs a QApplication object; without one it is skipped. An empty sheet clears
  // the previous skin's rules.
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) app->setStyleSheet(Skin.StyleSheet);
}
