// The program's settings files: the program strings (data/const.dat), the add dialog's filter list
// (data/filter.xml), the user's settings (config.ini in the application-data folder) and the path
// of the skin file kept in them.
//
// The main window calls these at start-up and shut-down and moves the values between
// TConfigSettings and its controls. Failures are told to the user through the message boxes of
// platform/messagebox_qt.h; `Parent` is the window they belong to.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/skin_qt.h"
#include "engine/pathutils.h"  // BuiltInImageFilter
#include "engine/records.h"

class QWidget;

// Texts of the settings files.
inline const QString kDefaultSkinRelativePath = QStringLiteral("skin/2010Silver_Aero.skn");
inline const QString kDefaultStoredSkinName = QStringLiteral("\\skin\\2010Silver_Aero.skn");
inline const QString kUntitled = QStringLiteral("Untitled");

// Number of entries of the settings panel's lists (used to check the indexes read from config.ini).
inline constexpr int32_t kPrefixListCount = 2;        // OriginalName, Text
inline constexpr int32_t kSuffixListCount = 10;       // None, Counter, Date, ... Second
inline constexpr int32_t kTextSuffixListCount = 1;    // Counter alone: separate files with the prefix Text
inline constexpr int32_t kCompressionListCount = 3;
inline constexpr int32_t kPageSizeListCount = 13;

// The program strings of data/const.dat: lines of key=value, "[Settings]" skipped, a later line with
// the same key winning. Null when the file cannot be read; the user has then been told.
std::unique_ptr<TProgramInfo> LoadProgramData(const QString& FileName, QWidget* Parent = nullptr);

// The filter text of data/filter.xml: "Name|pattern|" for every entry, in file order. Nothing when
// the file is missing or is not well-formed XML; the user has then been told.
std::optional<QString> LoadImageFilter(const QString& FileName, QWidget* Parent = nullptr);

// Converts a filter text "Name|*.a;*.b|Name2|*.c|" to QFileDialog's name filters
// ("Name (*.a *.b)"). A "(...)" that ends a name is replaced by the patterns; "*.*" matches every
// file, also those without an extension. Entries without a pattern are dropped.
QStringList ToQtNameFilters(const QString& Filter);

// The skin file's path relative to the program folder, as config.ini keeps it.
QString SkinRelativePath(const QString& SkinName, const QString& AppFolder);
// The skin file that a path kept in config.ini names ("\" and "/" both separate).
QString SkinPathOf(const QString& Stored, const QString& AppFolder);

// The folder of config.ini: the application-data folder + AppName + "/config/". Empty when there is
// no application-data folder.
QString ConfigFolder(const TProgramInfo& Info);

// The window's settings that config.ini keeps.
struct TConfigSettings {
  QStringList RecentFolders;   // the destination box's recent folders, newest first
  QString SkinName;            // full path of the skin file
  TSortMode SortMode = smByName;
  TSortType SortType = stAscend;
  QString OpenImageDir;
  QString SelFolderDir;
  QString DesFolderDir;
  bool Recursive = false;
  bool AlwaysShow = true;
  bool InOneDoc = false;       // the mode boxes: "Save as one multipage PDF file"
  bool InSperate = true;       //                 "Save as separate PDF files"
  int32_t PreNameIdx = 0;
  int32_t SufNameIdx = 0;
  int32_t Compression = 1;
  int32_t PageSizeIdx = 4;
  QString Author = kUntitled;
  QString Creator = kUntitled;
  QString Keywords = kUntitled;
  QString Producer = kUntitled;
  QString Subject = kUntitled;
  QString Title = kUntitled;
};

// The settings of a start before config.ini is read: the three folders are the pictures folder,
// the skin the default one, separate-files mode, the creator AppName (or "Untitled" without
// program data).
TConfigSettings InitialConfig(const QString& AppFolder, const QString& PicturesFolder, const TProgramInfo* Info);

// Reads config.ini into Cfg. A value that is absent takes its default, a folder that no longer
// exists keeps the one in Cfg, a sort mode, sort direction or list index outside its range takes
// its default. The skin named there is loaded into Skin (and Cfg.SkinName set) when it can be; else
// the user is told and both stay. Without program data the user is told and nothing is read; when
// the config folder cannot be made nothing is read. True when config.ini was read (or is absent).
bool LoadConfig(const TProgramInfo* Info, const QString& AppFolder, TConfigSettings& Cfg, TSkinData& Skin,
                QWidget* Parent = nullptr);

// Writes every key of Cfg to config.ini, keeping what else the file holds. Without program data the
// user is told and nothing is written; a config folder that cannot be made or a file that cannot be
// written leaves the old file as it was and gives false.
bool SaveConfig(const TProgramInfo* Info, const QString& AppFolder, const TConfigSettings& Cfg,
                QWidget* Parent = nullptr);
