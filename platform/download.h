// Fetching the contents of a web address (http, https, ftp) into memory: nothing is written to
// disk. Several downloads may run at once on different threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// Prepares the transfer library for the process. Runs its work once however often it is called
// (the image library's start-up calls it); DownloadToMemory calls it too, so it is never missed.
void DownloadStartup();

struct TDownloadResult {
  bool Ok = false;
  int32_t HttpStatus = 0;  // the last response's status (0 for ftp or when none came)
  std::string Error;       // why it failed; empty on success
};

// Fetches Url into Data (cleared first). Only http://, https:// and ftp:// addresses are fetched,
// and redirections are followed only to those (at most 5). Fails, with Data empty, when the server
// answers with an error status, when the body is (or says it will be) larger than MaxBytes, when
// the whole transfer takes longer than Timeout, or on any network error.
TDownloadResult DownloadToMemory(const std::string& Url, int64_t MaxBytes, std::chrono::milliseconds Timeout,
                                 std::vector<uint8_t>& Data);
