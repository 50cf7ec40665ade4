/*
 * Cuts the path behind /proc/self/exe after its last slash; a failed readlink gives an empty
 * string.
 */
#include "platform/programfolder.h"

#include <unistd.h>

std::string ProgramFolder() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  const std::string exe(buf, size_t(n));
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string() : exe.substr(0, slash + 1);
}
