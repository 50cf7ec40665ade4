// Path and file helpers shared by the image manager, the main window, the folder picker and the log.
// Both "\" and "/" count as separators wherever a routine looks for one; paths are built with "/".
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

#include "imaging/helpers.h"
#include "imaging/ietypes.h"

QString IncludeTrailingSlash(const QString& Path);
QString ExcludeTrailingSlashes(const QString& Path);
// The file name of Path without its extension: "b.c" for "/a/b.c.jpg"; empty when the file name has
// no "." or starts with it.
QString ExtractBaseName(const QString& Path);
// The name an output file takes from its source Path: the file name without its extension, the
// whole file name where it has none ("scan" for "/a/scan"), and without the leading dots that would
// hide the output (".hidden" and ".hidden.jpg" give "hidden", "a." gives "a"). Empty only for a
// file name made of dots alone.
QString OutputBaseName(const QString& Path);

// The system's bounds, in bytes of UTF-8: a file name (one component of a path) and a whole path
// (without its terminating zero).
inline constexpr int32_t kFileNameMaxBytes = 255;
inline constexpr int32_t kPathMaxBytes = 4095;
// Name cut at its end so that Name + Tail (the part that follows it in the file name, such as a
// counter and the extension) takes at most kFileNameMaxBytes bytes of UTF-8. The cut falls between
// characters: a character outside the Basic Multilingual Plane (a surrogate pair) is kept or left
// out whole.
QString FitFileName(const QString& Name, const QString& Tail);
// A name made of a first part and a suffix that stays whole (a counter, a date, a page number):
// Head cut at its end so that the name followed by After (the extension) fits, then Tail.
QString FitNameBeforeTail(const QString& Head, const QString& Tail, const QString& After);
// Whether Path takes more bytes of UTF-8 than the system accepts for a path.
bool PathTooLong(const QString& Path);
// The message for an output path longer than the system accepts.
QString PathTooLongText(const QString& Path);
// Why Name cannot name a file in a folder, as the message shown to the user; empty when it can. A
// name may hold no separator ("/", and "\", which the program reads as one too) and no null
// character, and may not be "." or "..".
QString FileNameProblem(const QString& Name);
QString ExtractNameAfterSlash(const QString& Path);
bool ListContains(const QString& Text, const QStringList& List);

// The file exists, is a regular file and this process may open it for reading and writing.
bool IsFileWritable(const QString& Path);

// Finds the first Base + "_NNN" (three digits up to 099, plainly from 100) from CounterStart on for
// which no file Folder/Base_NNN + Ext exists and Folder + Base_NNN + Ext is not in Reserved.
// Folder ends with a separator, Ext has its dot. The name (without folder and extension) goes to Name.
// Where the counter would take the file name past the system's bound, Base gives room as the first
// naming does (FitNameBeforeTail): its last Kept UTF-16 units (the suffix it was made with) stay
// whole and the part before them is cut.
void MakeUniqueName(const QString& Folder, const QString& Ext, const QString& Base, QString& Name,
                    int32_t CounterStart, const QStringList& Reserved, int32_t Kept = 0);
// The UTF-16 units of the counter ("_" and its digits) that MakeUniqueName put at the end of Name
// (0 for a name without "_").
int32_t UniqueNameCounterLength(const QString& Name);

enum TFolderProbe : int32_t { fpEmpty = 0, fpWritable = 1, fpNotWritable = 2, fpMissing = 3 };
// Whether a file can be created in Folder: probes with a file it creates and deletes at once.
int32_t ProbeFolderWritable(const QString& Folder);

// Creates each missing folder of Path in turn; true when the whole path exists at the end.
bool ForceFolders(const QString& Path);
// Creates the missing folders of the file's folder, then a new empty file; true on success.
bool CreateEmptyFile(const QString& Path);

// The folder of the program file, ending with a separator.
QString GetAppFolder();
// Special folders: 26 the application-data folder, 39 the pictures folder; created when missing,
// ending with a separator. Empty for other values.
inline constexpr int32_t CSIDL_APPDATA = 26;
inline constexpr int32_t CSIDL_MYPICTURES = 39;
QString GetSpecialFolder(int32_t Csidl);

// The file's last modification time in local time; 0 when there is no such file.
TDateTime GetFileModifiedTime(const QString& Path);

// The largest W:H size inside the box (each side at least 1). False, outputs untouched, when W or H
// is not positive.
bool FitInside(int32_t W, int32_t H, int32_t BoxWidth, int32_t BoxHeight, int32_t& OutWidth, int32_t& OutHeight);

bool FolderExists(const QString& Path);
QString KeyOfPair(const QString& Line);
QString ValueOfPair(const QString& Line);

// Shortens Text to at most Maximum bytes of UTF-8 with "...": mode 2 keeps the start, mode 0 the end.
// Characters are never split. Other modes and texts that fit are returned unchanged.
QString ShortenWithEllipsis(const QString& Text, int32_t Maximum, int32_t Mode);

// The add dialog's own filter text, used when data/filter.xml cannot be read: "Name|patterns|" for
// each entry, the entry of all images first, then "All Files (*.*)", then one entry per format family.
QString BuiltInImageFilter();
// The image extensions of a filter text: the "*.ext" patterns of its first entry (the entry of all
// images), lower-cased, with their dot. Patterns that name no extension ("*.*", "*") are left out.
QStringList ImageExtensionsOfFilter(const QString& Filter);
// Whether the file name's extension, in any case, is one of Extensions (lower case, with the dot).
bool IsImageFileExt(const QString& FileName, const QStringList& Extensions);
// The same with the extensions of the built-in filter.
bool IsImageFileExt(const QString& FileName);
