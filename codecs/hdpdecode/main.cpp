// The HD Photo decoding helper: started by the reader (codecs/hdphoto.h) as a process of its own, it
// decodes one file sent over its socket and sends the rows back (codecs/jxrdecode.h).
#include "platform/isolated.h"

// Last: jxrlib's headers define names the C++ library uses.
#include "codecs/jxrdecode.h"

// jxrlib keeps tables it makes for some decodes (interleaved alpha) until the process ends: not a
// leak of the helper's, for the leak checker of builds with the sanitizers.
extern "C" const char* __lsan_default_suppressions() { return "leak:initLookupTables\n"; }

int main(int argc, char** argv) {
  const int fd = IsolatedHelperStart(argc, argv);
  if (fd < 0) return 1;
  TIsolatedChannel channel(fd);
  return RunJxrDecodeHelper(channel);
}
