// The calling contract between the reader plug-in host and a reader plug-in module: the exported
// entry points, the information codes, the callbacks the host hands over and the size of the
// getparam value buffer. Shared by the host, the plug-ins built with this program and the test
// plug-ins; plain C types only, so that a module needs nothing else of the library.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Information codes of IEX_GetInfo / IEX_SetInfo. Every item is a pointer to an int32_t except the
// two texts (zero-terminated 8-bit text), the pixel buffer and the buffer length (int64_t).
enum {
  IEX_INFO_WIDTH = 0,
  IEX_INFO_HEIGHT = 1,
  // Pixel format ordinal: 0 encoded image, 1 ie1g, 2 ie8p, 3 ie8g, 4 ie16g, 5 ie24RGB (red, green,
  // blue), 6 ie32f, 7 ieCMYK, 8 ie48RGB.
  IEX_INFO_PIXELFORMAT = 2,
  // The pixel buffer itself: rows from the top, each packed to whole bytes; for format 0 the
  // encoded image. NULL when there is nothing.
  IEX_INFO_BUFFER = 4,
  // Length in bytes of the buffer of code 4 (an int64_t). Required for an encoded image (format 0).
  // For pixel formats the host knows the length the rows need; a plug-in may give NULL, and a
  // length it gives is checked against the rows.
  IEX_INFO_BUFFERLENGTH = 6,
  // The size before any reduction the plug-in applied; NULL when it gives none.
  IEX_INFO_ORIGINALWIDTH = 7,
  IEX_INFO_ORIGINALHEIGHT = 8,
  // Capability word: IEX_CAP_READ, IEX_CAP_WRITE, IEX_CAP_NOLOCK.
  IEX_INFO_CAPABILITY = 257,
  IEX_INFO_FULLNAME = 258,
  IEX_INFO_EXTENSIONS = 259,  // ";"-separated, without dots
  // Non-zero: the host reads the file's metadata itself (TIFF-structured EXIF or a CIFF heap).
  IEX_INFO_HOSTMETADATA = 260,
  IEX_INFO_FORMATCOUNT = 261
};

enum { IEX_CAP_READ = 1, IEX_CAP_WRITE = 16, IEX_CAP_NOLOCK = 256 };

// Size of the buffer a plug-in passes to getparam; the host writes at most this many bytes,
// the zero byte included.
enum { IEX_GETPARAM_BUFFER_SIZE = 4096 };

// Callbacks. UserData is the pointer given to IEX_SetCallBacks. Positions and lengths are 64-bit.
typedef void (*TIEX_Progress)(int32_t percentage, void* UserData);
typedef int32_t (*TIEX_Read)(void* buffer, int32_t bufferLength, void* UserData);
typedef int32_t (*TIEX_Write)(const void* buffer, int32_t bufferLength, void* UserData);
typedef void (*TIEX_PositionSet)(int64_t position, void* UserData);
typedef int64_t (*TIEX_PositionGet)(void* UserData);
typedef int64_t (*TIEX_Length)(void* UserData);
// value receives at most IEX_GETPARAM_BUFFER_SIZE bytes with the terminating zero; it is left as
// it was when the host has no record to ask (a content test).
typedef void (*TIEX_GetParameter)(const char* Param, char* value, void* UserData);
typedef void (*TIEX_SetParameter)(const char* Param, const char* value, void* UserData);

// The exports, all required but IEX_UseCDECL (only looked up).
typedef void* (*TIEX_Initialize)(int32_t format);
typedef void (*TIEX_Finalize)(void* handle);
typedef void* (*TIEX_GetInfo)(void* handle, int32_t info);
typedef void (*TIEX_SetInfo)(void* handle, int32_t info, void* value);
typedef void (*TIEX_SetCallBacks)(void* handle, TIEX_Progress progressfun, TIEX_Read readfun, TIEX_Write writefun,
                                  TIEX_PositionSet posset, TIEX_PositionGet posget, TIEX_Length lenfun,
                                  TIEX_GetParameter getparam, TIEX_SetParameter setparam, void* UserData);
typedef void (*TIEX_ExecuteRead)(void* handle, int32_t parametersOnly);  // 0 or -1
typedef int32_t (*TIEX_ExecuteTry)(void* handle);
typedef void (*TIEX_ExecuteWrite)(void* handle);
typedef void (*TIEX_AddParameter)(void* handle, const char* param);

#ifdef __cplusplus
}
#endif
