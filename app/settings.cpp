/*
 * Reads the program strings and the image filter, and carries the user's settings between
 * config.ini and TConfigSettings. The program strings come first, because AppName is part of the
 * config folder's path and both LoadConfig and SaveConfig give up without them. InitialConfig
 * belongs before LoadConfig, which falls back on several values it finds in the settings. The skin
 * path is kept relative to the program folder: SkinRelativePath shortens it on saving and
 * SkinPathOf rebuilds it on loading.
 */
#include "app/settings.h"

#include <QFile>
#include <QRegularExpression>
#include <QXmlStreamReader>

#include "engine/pathutils.h"
#include "platform/inifile.h"
#include "platform/messagebox_qt.h"

namespace {

// Largest data file read (const.dat, filter.xml).
constexpr qint64 kMaxDataFileSize = 16 * 1024 * 1024;

// The three file messages break their line with LF CR.
QString FileMessage(const QString& First, const QString& Path) {
  return First + QStringLiteral("\n\r") + QStringLiteral("Check file \"") + Path + QStringLiteral("\" exists.");
}

void ShowError(const QString& Text, QWidget* Parent) { MessageDlg(Text, mtError, {mbOK}, Parent); }

std::string Utf8(const QString& s) { return s.toStdString(); }
QString FromUtf8(const std::string& s) { return QString::fromStdString(s); }

bool InRange(int32_t Value, int32_t Count) { return Value >= 0 && Value < Count; }

}  // namespace

std::unique_ptr<TProgramInfo> LoadProgramData(const QString& FileName, QWidget* Parent) {
  QFile f(FileName);
  QByteArray bytes;
  bool ok = f.open(QIODevice::ReadOnly) && f.size() <= kMaxDataFileSize;
  if (ok) {
    // Asks for one byte more than the limit, so a file that grew after the size check shows up as
    // too large instead of being cut silently.
    bytes = f.read(kMaxDataFileSize + 1);
    ok = f.error() == QFileDevice::NoError && bytes.size() <= kMaxDataFileSize;
  }
  if (!ok) {
    ShowError(FileMessage(QStringLiteral("Can't load program data."), FileName), Parent);
    return nullptr;
  }
  if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);

  auto info = std::make_unique<TProgramInfo>();
  struct TKeyField {
    const char16_t* Key;
    QString TProgramInfo::*Field;
  };
  // Each row ties a key text to the field it fills, so a new program string needs a row here. The
  // comparison is case-sensitive, and some keys differ from their field names, such as AppfAQUR
  // for FAQUR. Keys without a row are ignored.
  static constexpr TKeyField kKeys[] = {
      {u"AppName", &TProgramInfo::AppName},
      {u"AppVerName", &TProgramInfo::AppVerName},
      {u"VersionInfo", &TProgramInfo::VersionInfo},
      {u"VersionBuild", &TProgramInfo::VersionBuild},
      {u"AppCopyright", &TProgramInfo::AppCopyright},
      {u"AppPublisher", &TProgramInfo::AppPublisher},
      {u"AppPublisherURL", &TProgramInfo::AppPublisherURL},
      {u"AppHelpURL", &TProgramInfo::AppHelpURL},
      {u"AppSupportURL", &TProgramInfo::AppSupportURL},
      {u"AppUpdatesURL", &TProgramInfo::AppUpdatesURL},
      {u"SupportMail", &TProgramInfo::SupportMail},
      {u"AppfAQUR", &TProgramInfo::FAQUR},
      {u"AppDownloadFAQUR", &TProgramInfo::DownloadFAQUR},
      {u"AppFeedbackURL", &TProgramInfo::FeedbackURL},
  };
  // Lines end at CR, LF or CR LF.
  static const QRegularExpression kLineBreak(QStringLiteral("\r\n|\r|\n"));
  // CR LF stands first in the pattern so that it counts as one break, not as two with an empty
  // line between.
  for (const QString& line : QString::fromUtf8(bytes).split(kLineBreak)) {
    if (line == QStringLiteral("[Settings]")) continue;
    const QString key = KeyOfPair(line);
    for (const TKeyField& k : kKeys) {
      if (key == QStringView(k.Key)) (*info).*k.Field = ValueOfPair(line);
    }
  }
  return info;
}

// An empty string is a valid result: the file was well-formed but had no usable entry. Only
// nullopt means that the file could not be used.
std::optional<QString> LoadImageFilter(const QString& FileName, QWidget* Parent) {
  QFile f(FileName);
  bool ok = f.open(QIODevice::ReadOnly) && f.size() <= kMaxDataFileSize;
  QString filter;
  if (ok) {
    QXmlStreamReader r(&f);
    // Children of the document element: an entry counts when it has the attribute Name and its
    // first child node (blank text aside) is an element "Extension" with the attribute Value.
    if (r.readNextStartElement()) {
      while (r.readNextStartElement()) {
        // Copied now because the reader gives up these attributes once it moves on to the child.
        const QXmlStreamAttributes entry = r.attributes();
        QXmlStreamReader::TokenType token;
        do {
          token = r.readNext();
        } while (token == QXmlStreamReader::Characters && r.isWhitespace() && !r.isCDATA());
        if (token == QXmlStreamReader::StartElement) {
          if (entry.hasAttribute(QStringLiteral("Name")) && r.qualifiedName() == QStringLiteral("Extension") &&
              r.attributes().hasAttribute(QStringLiteral("Value"))) {
            filter += entry.value(QStringLiteral("Name")).toString() + u'|' +
                      r.attributes().value(QStringLiteral("Value")).toString() + u'|';
          }
          r.skipCurrentElement();  // the first child
          r.skipCurrentElement();  // the rest of the entry
        } else if (token != QXmlStreamReader::EndElement) {
          // Each path must leave the reader at the entry's end tag, or the outer loop would take
          // nested elements for entries. An entry without content is already there, so it needs no
          // skip; one more would run past its parent's end.
          r.skipCurrentElement();  // text, a comment or an instruction came first
        }
      }
    }
    while (!r.atEnd()) r.readNext();  // the whole document must be well-formed
    ok = !r.hasError() && f.size() <= kMaxDataFileSize;
  }
  if (!ok) {
    ShowError(FileMessage(QStringLiteral("Can't load image filter."), FileName), Parent);
    return std::nullopt;
  }
  return filter;
}

QStringList ToQtNameFilters(const QString& Filter) {
  static const QRegularExpression kTrailingPatterns(QStringLiteral("\\s*\\([^()]*\\)\\s*$"));
  QStringList result;
  const QStringList parts = Filter.split(u'|');
  // Names and patterns alternate. "Images (*.jpg)|*.jpg;*.png|" splits into three parts, the last
  // one empty; the pair at 0 gives "Images (*.jpg *.png)", and the loop ends at i = 2 because a
  // lone last part has no pattern.
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QStringList patterns;
    for (const QString& p : parts[i + 1].split(u';')) {
      const QString t = p.trimmed();
      if (t.isEmpty()) continue;
      patterns << (t == QStringLiteral("*.*") ? QStringLiteral("*") : t);
    }
    if (patterns.isEmpty()) continue;
    QString name = parts[i].trimmed();
    name.remove(kTrailingPatterns);
    const QString list = patterns.join(u' ');
    result << (name.isEmpty() ? list : name + QStringLiteral(" (") + list + u')');
  }
  return result;
}

// Cuts by length and does not compare the text, so SkinName has to begin with AppFolder.
// "/opt/app/skin/a.skn" becomes "skin/a.skn" whether AppFolder is "/opt/app" or "/opt/app/".
QString SkinRelativePath(const QString& SkinName, const QString& AppFolder) {
  if (SkinName.size() < AppFolder.size()) return SkinName;
  qsizetype i = AppFolder.size();
  while (i < SkinName.size() && (SkinName[i] == u'/' || SkinName[i] == u'\\')) ++i;
  return SkinName.mid(i);
}

// Leading separators are dropped because IncludeTrailingSlash supplies the one needed:
// "\skin\a.skn" and "skin/a.skn" give the same file under AppFolder.
QString SkinPathOf(const QString& Stored, const QString& AppFolder) {
  QString relative = Stored;
  relative.replace(u'\\', u'/');
  qsizetype i = 0;
  while (i < relative.size() && relative[i] == u'/') ++i;
  return IncludeTrailingSlash(AppFolder) + relative.mid(i);
}

QString ConfigFolder(const TProgramInfo& Info) {
  const QString appData = GetSpecialFolder(CSIDL_APPDATA);
  if (appData.isEmpty()) return QString();
  return appData + Info.AppName + QStringLiteral("/config/");
}

TConfigSettings InitialConfig(const QString& AppFolder, const QString& PicturesFolder, const TProgramInfo* Info) {
  TConfigSettings cfg;
  cfg.SkinName = IncludeTrailingSlash(AppFolder) + kDefaultSkinRelativePath;
  cfg.OpenImageDir = cfg.SelFolderDir = cfg.DesFolderDir = PicturesFolder;
  cfg.Creator = Info ? Info->AppName : kUntitled;
  return cfg;
}

namespace {

// The config folder, made when missing; empty when there is none.
QString PrepareConfigFolder(const TProgramInfo* Info, QWidget* Parent) {
  if (!Info) {
    ShowError(QStringLiteral("Invalid program data"), Parent);
    return QString();
  }
  const QString folder = ConfigFolder(*Info);
  // The folder is created on loading too, not just on saving. A failure here shows no message,
  // unlike missing program data.
  if (folder.isEmpty() || !ForceFolders(folder)) return QString();
  return folder;
}

}  // namespace

// Fallbacks are of two kinds. The three folders, skin, sort order and Creator keep what Cfg holds
// on entry; the other values fall back on constants given here, whatever Cfg held. Cfg is left
// alone until the config folder is ready.
bool LoadConfig(const TProgramInfo* Info, const QString& AppFolder, TConfigSettings& Cfg, TSkinData& Skin,
                QWidget* Parent) {
  const QString folder = PrepareConfigFolder(Info, Parent);
  if (folder.isEmpty()) return false;
  const TIniFile ini(Utf8(folder + QStringLiteral("config.ini")));
  auto readString = [&](const char* section, const char* key, const QString& def) {
    return FromUtf8(ini.ReadString(section, key, Utf8(def)));
  };
  auto readFolder = [&](const char* section, QString& value) {
    const QString s = readString(section, "InitDir", value);
    if (FolderExists(s)) value = s;
  };
  auto readIndex = [&](const char* key, int32_t def, int32_t count) {
    const int32_t v = ini.ReadInteger("Settings", key, def);
    // def is returned unchecked, so it must itself lie below count, even for the list with one
    // entry.
    return InRange(v, count) ? v : def;
  };

  Cfg.RecentFolders.clear();
  // Empty slots are passed over and the rest close up: Folder0 and Folder2 alone become entries 0
  // and 1.
  for (int i = 0; i <= 8; ++i) {
    const QString s = readString("Folder", ("Folder" + std::to_string(i)).c_str(), QString());
    if (!s.isEmpty()) Cfg.RecentFolders << s;
  }

  const QString skinName = SkinPathOf(readString("Skin", "SkinName", kDefaultStoredSkinName), AppFolder);
  // Loaded into a local first, so a load that fails halfway can't leave the caller's Skin partly
  // filled.
  TSkinData skin;
  if (QFile::exists(skinName) && LoadSkin(skinName, skin)) {
    Cfg.SkinName = skinName;
    Skin = std::move(skin);
  } else {
    ShowError(FileMessage(QStringLiteral("Can't Load skin."), skinName), Parent);
  }

  const int32_t sortMode = ini.ReadInteger("Sort", "SortMode", Cfg.SortMode);
  // Checked as a number before the cast. smBySize counts as the highest mode, so a mode added
  // after it would be refused here.
  if (InRange(sortMode, smBySize + 1)) Cfg.SortMode = static_cast<TSortMode>(sortMode);
  const int32_t sortType = ini.ReadInteger("Sort", "SortType", Cfg.SortType);
  if (InRange(sortType, stDescend + 1)) Cfg.SortType = static_cast<TSortType>(sortType);

  readFolder("OpenImageDir", Cfg.OpenImageDir);
  readFolder("SelFolderDir", Cfg.SelFolderDir);
  Cfg.Recursive = ini.ReadBool("Recursive", "value", false);
  readFolder("DesFolderDir", Cfg.DesFolderDir);
  Cfg.AlwaysShow = ini.ReadBool("Always show when conversion completed", "value", true);

  // The mode the window ends in: ticking a mode box unticks the other, the separate-files box is
  // applied last, and when neither is ticked the window keeps the mode it had.
  const bool wasSeparate = !Cfg.InOneDoc;
  Cfg.InOneDoc = ini.ReadBool("Settings", "InOneDoc", true);
  Cfg.InSperate = ini.ReadBool("Settings", "InSperate", false);
  // Both boxes ticked count as separate. Neither ticked keeps wasSeparate, which therefore has to
  // be taken before InOneDoc is overwritten above.
  const bool separate = Cfg.InSperate || (!Cfg.InOneDoc && wasSeparate);

  // Read before SufNameIdx, whose range depends on it: with the prefix Text in separate mode, a
  // stored suffix 2 is out of range and becomes 0.
  Cfg.PreNameIdx = readIndex("PreNameIdx", 0, kPrefixListCount);
  // With the prefix Text, separate files offer the counter alone.
  Cfg.SufNameIdx = readIndex("SufNameIdx", 0, separate && Cfg.PreNameIdx == 1 ? kTextSuffixListCount : kSuffixListCount);
  Cfg.Compression = readIndex("Compression", 1, kCompressionListCount);
  // Index 4 is A4 in kPageSizes; a stored 13 is one past the list's end and falls back to it.
  Cfg.PageSizeIdx = readIndex("PageSizeIdx", 4, kPageSizeListCount);
  Cfg.Author = readString("Settings", "Author", kUntitled);
  Cfg.Creator = readString("Settings", "Creator", Cfg.Creator);
  Cfg.Keywords = readString("Settings", "Keywords", kUntitled);
  Cfg.Producer = readString("Settings", "Producer", kUntitled);
  Cfg.Subject = readString("Settings", "Subject", kUntitled);
  Cfg.Title = readString("Settings", "Title", kUntitled);
  return true;
}

// Sections and keys must stay the same as those LoadConfig reads, so a renamed or added setting
// needs a change in both functions.
bool SaveConfig(const TProgramInfo* Info, const QString& AppFolder, const TConfigSettings& Cfg, QWidget* Parent) {
  const QString folder = PrepareConfigFolder(Info, Parent);
  if (folder.isEmpty()) return false;
  TIniFile ini(Utf8(folder + QStringLiteral("config.ini")));
  for (qsizetype i = 0; i < Cfg.RecentFolders.size(); ++i)
    ini.WriteString("Folder", "Folder" + std::to_string(i), Utf8(Cfg.RecentFolders[i]));
  // Stored without the program folder, so the setting still holds when that folder moves.
  ini.WriteString("Skin", "SkinName", Utf8(SkinRelativePath(Cfg.SkinName, AppFolder)));
  // Both sort settings are stored as enumerator numbers, so reordering the enums would change what
  // an existing config.ini means.
  ini.WriteInteger("Sort", "SortMode", Cfg.SortMode);
  ini.WriteInteger("Sort", "SortType", Cfg.SortType);
  ini.WriteString("OpenImageDir", "InitDir", Utf8(Cfg.OpenImageDir));
  ini.WriteString("SelFolderDir", "InitDir", Utf8(Cfg.SelFolderDir));
  ini.WriteBool("Recursive", "value", Cfg.Recursive);
  ini.WriteString("DesFolderDir", "InitDir", Utf8(Cfg.DesFolderDir));
  ini.WriteBool("Always show when conversion completed", "value", Cfg.AlwaysShow);
  ini.WriteBool("Settings", "InOneDoc", Cfg.InOneDoc);
  ini.WriteBool("Settings", "InSperate", Cfg.InSperate);
  ini.WriteInteger("Settings", "PreNameIdx", Cfg.PreNameIdx);
  ini.WriteInteger("Settings", "SufNameIdx", Cfg.SufNameIdx);
  ini.WriteInteger("Settings", "Compression", Cfg.Compression);
  ini.WriteInteger("Settings", "PageSizeIdx", Cfg.PageSizeIdx);
  ini.WriteString("Settings", "Author", Utf8(Cfg.Author));
  ini.WriteString("Settings", "Creator", Utf8(Cfg.Creator));
  ini.WriteString("Settings", "Keywords", Utf8(Cfg.Keywords));
  ini.WriteString("Settings", "Producer", Utf8(Cfg.Producer));
  ini.WriteString("Settings", "Subject", Utf8(Cfg.Subject));
  ini.WriteString("Settings", "Title", Utf8(Cfg.Title));
  return ini.UpdateFile();
}
