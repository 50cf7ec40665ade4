// Start-up and shut-down of the image library: the units' tables, hooks and registries in their
// fixed order, and the values of imaging/startup.h.
// LibraryStartup runs once per process (further calls only count); the matching last
// LibraryShutdown undoes it in reverse order. Both are explicit calls, from main and from the test
// environment.
#pragma once

#include <cstdint>

void LibraryStartup();
void LibraryShutdown();
// Whether the library is started, and how many start-ups are outstanding.
bool LibraryStarted();
int32_t LibraryStartupCount();

// Asks for the pixel limit (IEPixelLimit) the next LibraryStartup installs, clamped to
// 1..IEMaxPixels. Only while the library is not started: afterwards the call changes nothing and
// returns false.
bool SetIEPixelLimit(int64_t limit);
