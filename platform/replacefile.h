// Replacing the whole contents of a file so that it never holds a part of them.
#pragma once

#include <cstddef>
#include <string>

// Writes Size bytes of Data to a new file in FileName's folder and renames it over FileName, so a
// crash or a full disk leaves either the old contents or the new ones. When FileName is a symbolic
// link, the file it leads to is replaced and the link stays. The new file keeps the permissions of
// the one it replaces (0644 when there was none). False when any step fails; FileName is then as
// it was and no temporary file is left.
bool ReplaceFileContents(const std::string& FileName, const void* Data, size_t Size);
