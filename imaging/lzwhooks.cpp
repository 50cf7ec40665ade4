// The library-wide LZW hooks.
#include "imaging/lzwhooks.h"

// Constant-initialised, so no later static initialisation can overwrite a hook already installed.
TGIFLZWDecompFunc DefaultGIFLZWDecompFunc = nullptr;
TGIFLZWCompFunc DefaultGIFLZWCompFunc = nullptr;
TTIFFLZWDecompFunc DefaultTIFFLZWDecompFunc = nullptr;
TTIFFLZWCompFunc DefaultTIFFLZWCompFunc = nullptr;
