// Fetching the contents of a web address (http, https, ftp) into memory: nothing is written to
// disk. Several downloads may run at once on different threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The bounds of the program's downloads (the image library's loads from web addresses and the
// engine's downloads into a folder): the largest file taken (it is held whole in memory) and the
// longest a download may take.
constexpr int64_t kDownloadMaxBytes = int64_t(256) << 20;
constexpr std::chrono::seconds kDownloadTimeout{120};

// Prepares the transfer library for the process. Runs its work once however often it is called
// (the image library's start-up calls it); DownloadToMemory calls it too, so it is never missed.
void DownloadStartup();

struct TDownloadResult {
  bool Ok = false;
  int32_t HttpStatus = 0;  // the last response's status (0 for ftp or when none came)
  std::string Error;       // why it failed; empty on success
  bool Cancelled = false;  // stopped because the caller's cancel flag was set
};

// Told while the body arrives: the bytes received so far and the size the server announced (0
// while it is not known). Runs on the downloading thread.
using TDownloadProgress = std::function<void(int64_t Received, int64_t Total)>;

// Fetches Url into Data (cleared first). Only http://, https:// and ftp:// addresses are fetched
// (an address without its scheme is not taken for http), and redirections are followed only to
// those (at most 5). Fails, with Data empty, when the server
// answers with an error status, when the body is (or says it will be) larger than MaxBytes, when
// the whole transfer takes longer than Timeout, or on any network error. Cancel (may be null) is
// watched throughout, also while waiting for a silent server: once it is set the download stops
// within a moment and fails with Cancelled. Progress (may be empty) follows the body's arrival.
TDownloadResult DownloadToMemory(const std::string& Url, int64_t MaxBytes, std::chrono::milliseconds Timeout,
                                 std::vector<uint8_t>& Data, const std::atomic<bool>* Cancel = nullptr,
                                 const TDownloadProgress& Progress = {});
