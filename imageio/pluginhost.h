// The reader plug-in host: loads a plug-in module, registers each format it provides as a row of
// the format registry, and turns that row's read, content-test and write calls into calls of the
// module (imageio/iexplugin.h holds the contract). Modules are loaded at start-up and unloaded by
// the load/save unit's shut-down (UnloadIOPlugins).
#pragma once

#include <cstdint>
#include <string>

#include "imageio/formats.h"

// Loads a module and registers its formats. A name without a folder, or with a relative one, is
// looked for in the program's folder (never on the library search path), and a ".dll" ending
// names the ".so" module. Returns the file type of the last format registered, or 0 (the module
// is missing, lacks an export, or a module of that file name is loaded already).
int32_t LoadIOPluginLibrary(const std::string& FileName);
// Whether a registered format came from a module of that file name (folders ignored, case kept).
bool IsIOPluginLoaded(const std::string& FileName);
// The plug-in record of a file type, nullptr when the type is no plug-in format.
TIEIOPlugin* FindIOPlugin(int32_t FileType);

// The functions of a plug-in format's registry row.
void PluginReadImage(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                     bool Preview);
bool PluginTryImage(TStream& Stream, int32_t TryingFormat);
void PluginWriteImage(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress);

// The metadata a plug-in asks the host to read (code 260): the EXIF block of a TIFF-structured
// file, or a CIFF heap, and the IPTC records of the TIFF structure. Leaves the stream at 0.
void ReadPluginMetadata(TStream& Stream, TIOParamsVals& IOParams);
