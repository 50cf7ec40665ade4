// The table behind the parameter record's name-keyed access, shared by GetProperty / SetProperty
// and the record's own files.
#pragma once

#include <string>
#include <string_view>

#include "imaging/ioparams.h"

struct TIOParamsVals::TPropertyAccess {
  std::u16string (*Get)(TIOParamsVals& p);
  void (*Set)(TIOParamsVals& p, std::u16string_view v);  // nullptr: read only
  // The exact form in the record's own files, where the text of Get loses something (8-bit text
  // that is not UTF-8, doubles beyond 15 digits, UTF-16 with unpaired surrogates, the time of day
  // of a date). nullptr: the text of Get (UTF-8) is exact and Set reads it back.
  std::string (*Save)(TIOParamsVals& p) = nullptr;
  void (*Load)(TIOParamsVals& p, std::string_view v) = nullptr;
};
