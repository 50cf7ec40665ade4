#include "platform/download.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <new>

namespace {

std::once_flag g_CurlInit;
bool g_CurlReady = false;

// Where the body goes while it arrives: no exception may cross the transfer library's frames.
struct TSink {
  std::vector<uint8_t>* Data;
  int64_t MaxBytes;
  bool TooLarge = false;
  bool OutOfMemory = false;
};

size_t WriteBody(char* Ptr, size_t Size, size_t Count, void* User) noexcept {
  auto* sink = static_cast<TSink*>(User);
  const size_t n = Size * Count;
  if (int64_t(sink->Data->size()) + int64_t(n) > sink->MaxBytes) {
    sink->TooLarge = true;
    return 0;  // stops the transfer
  }
  try {
    sink->Data->insert(sink->Data->end(), reinterpret_cast<const uint8_t*>(Ptr),
                       reinterpret_cast<const uint8_t*>(Ptr) + n);
  } catch (const std::bad_alloc&) {
    sink->OutOfMemory = true;
    return 0;
  }
  return n;
}

// What the transfer library asks about while it runs, at least once a second even when nothing
// arrives: whether to go on, and how far the body has come.
struct TWatch {
  const std::atomic<bool>* Cancel;
  const TDownloadProgress* Progress;
  bool Cancelled = false;
  bool ProgressFailed = false;
  int64_t LastReceived = -1, LastTotal = -1;
};

int WatchTransfer(void* User, curl_off_t DownTotal, curl_off_t DownNow, curl_off_t, curl_off_t) noexcept {
  auto* watch = static_cast<TWatch*>(User);
  if (watch->Cancel && watch->Cancel->load()) {
    watch->Cancelled = true;
    return 1;  // stops the transfer
  }
  if (watch->Progress && *watch->Progress && (DownNow != watch->LastReceived || DownTotal != watch->LastTotal)) {
    watch->LastReceived = DownNow;
    watch->LastTotal = DownTotal;
    try {
      (*watch->Progress)(int64_t(DownNow), int64_t(DownTotal));
    } catch (...) {
      watch->ProgressFailed = true;
      return 1;
    }
  }
  return 0;
}

// Whether the address begins with one of the schemes fetched (in any letter case): the transfer
// library would take an address without a scheme for http.
bool NamesFetchedScheme(const std::string& Url) {
  for (const std::string scheme : {"http://", "https://", "ftp://"}) {
    if (Url.size() < scheme.size()) continue;
    bool same = true;
    for (size_t i = 0; i < scheme.size() && same; ++i)
      same = char(std::tolower(static_cast<unsigned char>(Url[i]))) == scheme[i];
    if (same) return true;
  }
  return false;
}

struct TCurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

void DownloadStartup() {
  std::call_once(g_CurlInit, [] { g_CurlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
}

TDownloadResult DownloadToMemory(const std::string& Url, int64_t MaxBytes, std::chrono::milliseconds Timeout,
                                 std::vector<uint8_t>& Data, const std::atomic<bool>* Cancel,
                                 const TDownloadProgress& Progress) {
  TDownloadResult result;
  Data.clear();
  DownloadStartup();
  if (!g_CurlReady) {
    result.Error = "the network library could not be started";
    return result;
  }
  if (!NamesFetchedScheme(Url)) {
    result.Error = "only http, https and ftp addresses are fetched";
    return result;
  }
  if (Cancel && Cancel->load()) {
    result.Cancelled = true;
    result.Error = "the download was cancelled";
    return result;
  }
  // The transfer library may write into the error buffer until the handle is cleaned up, so the
  // buffer is declared first and outlives the handle.
  char errors[CURL_ERROR_SIZE] = {};
  std::unique_ptr<CURL, TCurlFree> curl(curl_easy_init());
  if (!curl) {
    result.Error = "the network library could not be started";
    return result;
  }
  CURL* c = curl.get();
  TSink sink{&Data, std::max<int64_t>(MaxBytes, 0)};
  TWatch watch{Cancel, &Progress};
  const long timeoutMs = long(std::clamp<int64_t>(Timeout.count(), 1, int64_t(24) * 3600 * 1000));
  curl_easy_setopt(c, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https,ftp");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https,ftp");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // No signals: the transfer runs on any thread, and name lookups are bounded by the timeout too.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(sink.MaxBytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, WatchTransfer);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
  const CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  result.HttpStatus = int32_t(status);
  if (code == CURLE_OK) {
    result.Ok = true;
    return result;
  }
  Data.clear();
  Data.shrink_to_fit();
  if (watch.Cancelled) {
    result.Cancelled = true;
    result.Error = "the download was cancelled";
  } else if (watch.ProgressFailed)
    result.Error = "the progress report failed";
  else if (sink.TooLarge || code == CURLE_FILESIZE_EXCEEDED)
    result.Error = "the file is larger than " + std::to_string(sink.MaxBytes) + " bytes";
  else if (sink.OutOfMemory)
    result.Error = "not enough memory";
  else
    result.Error = errors[0] ? std::string(errors) : std::string(curl_easy_strerror(code));
  return result;
}
