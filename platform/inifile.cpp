/*
 * Keeps an ini file in memory as an ordered list of sections, each an ordered list of lines, so
 * that Text can put everything back in its place. SetText sorts each line into a header, a
 * key=value pair or raw text; the readers and writers then look names up by a linear search in
 * which the first match wins. Integers and Booleans pass through ReadString and WriteString, so
 * lookup and insertion rules live in one place. Changes stay in memory until UpdateFile is called.
 */
#include "platform/inifile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/replacefile.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Only A to Z change, whatever the locale, so the bytes of multi-byte UTF-8 characters are
// compared exactly.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool IsQuote(char c) { return c == '"' || c == '\''; }

// The value of a key=value line: blanks around it and one pair of enclosing quotes removed.
std::string UnquoteValue(std::string_view v) {
  v = Trim(v);
  if (v.size() >= 2 && IsQuote(v.front()) && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// The text written for a value so that UnquoteValue gives it back.
std::string QuoteValue(std::string_view v) {
  std::string s(v);
  // A line break would end the line and turn the rest into a separate entry. It is replaced before
  // the quoting test, so a value ending in a break ends in a blank and gets quotes.
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  // A value that itself has quotes at both ends gets a second pair, since UnquoteValue removes
  // just one. A lone quote character needs none, as UnquoteValue leaves text shorter than two
  // characters alone.
  const bool needsQuotes =
      !s.empty() && (IsBlank(s.front()) || IsBlank(s.back()) || (s.size() >= 2 && IsQuote(s.front()) && s.back() == s.front()));
  return needsQuotes ? "\"" + s + "\"" : s;
}

// Reads a whole file. False when it exists but cannot be read; a missing file gives true and no text.
bool ReadWholeFile(const std::string& name, std::string& text, bool& exists) {
  text.clear();
  exists = false;
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  // ENOTDIR means a part of the path is not a folder, so the file cannot exist and counts as
  // missing. Other errors, such as a denied permission, are read failures.
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR;
  exists = true;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

TIniFile::TIniFile(std::string FileName) : fFileName(std::move(FileName)) {
  std::string text;
  bool exists = false;
  if (!ReadWholeFile(fFileName, text, exists)) {
    // Any part already read is dropped. The flag stops UpdateFile from replacing the unread file
    // with only the keys written since.
    fReadFailed = true;
    return;
  }
  SetText(text);
}

void TIniFile::SetText(std::string_view Text) {
  fSections.clear();
  if (Text.substr(0, 3) == "\xEF\xBB\xBF") Text.remove_prefix(3);
  // Makes fSections.back() valid before any header is met. Without hasHeader, FindSection passes
  // this entry over: its lines are kept for Text, but its keys cannot be read by name.
  fSections.push_back(Section{});  // lines before the first section
  while (!Text.empty()) {
    const size_t eol = Text.find('\n');
    std::string_view line = Text.substr(0, eol);
    Text.remove_prefix(eol == std::string_view::npos ? Text.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const std::string_view t = Trim(line);
    if (!t.empty() && t.front() == '[') {
      const size_t close = t.find(']');
      // Without a closing bracket the line is treated like any other: "[a=1" becomes the key "[a"
      // with the value 1.
      if (close != std::string_view::npos) {
        fSections.push_back(Section{std::string(Trim(t.substr(1, close - 1))), true, false, {}});
        continue;
      }
    }
    Line l;
    const size_t eq = t.find('=');
    const bool comment = !t.empty() && (t.front() == ';' || t.front() == '#');
    // The first "=" splits the line, so "a=b=c" gives key a and value "b=c". A line with nothing
    // before the "=" stays raw.
    if (!comment && eq != std::string_view::npos && eq > 0 && !Trim(t.substr(0, eq)).empty()) {
      l.isPair = true;
      l.key = std::string(Trim(t.substr(0, eq)));
      l.value = UnquoteValue(t.substr(eq + 1));
    } else {
      l.raw = std::string(line);
    }
    fSections.back().lines.push_back(std::move(l));
  }
}

std::string TIniFile::Text() const {
  std::string out;
  for (const Section& s : fSections) {
    if (s.hasHeader) {
      // A section this class added starts after a blank line; sections read keep their own layout.
      if (s.added && !out.empty() && out.compare(out.size() - std::min<size_t>(out.size(), 2), 2, "\n\n") != 0)
        out += '\n';
      out += '[' + s.name + "]\n";
    }
    for (const Line& l : s.lines) {
      out += l.isPair ? l.key + '=' + QuoteValue(l.value) : l.raw;
      out += '\n';
    }
  }
  return out;
}

const TIniFile::Section* TIniFile::FindSection(std::string_view Name) const {
  for (const Section& s : fSections)
    if (s.hasHeader && SameName(s.name, Name)) return &s;
  return nullptr;
}

TIniFile::Section* TIniFile::FindSection(std::string_view Name) {
  // as_const selects the const overload; without it this function would call itself endlessly.
  // Casting the const away is allowed because this object is not const.
  return const_cast<Section*>(std::as_const(*this).FindSection(Name));
}

const TIniFile::Line* TIniFile::FindKey(const Section& S, std::string_view Ident) {
  for (const Line& l : S.lines)
    if (l.isPair && SameName(l.key, Ident)) return &l;
  return nullptr;
}

std::string TIniFile::ReadString(std::string_view Section, std::string_view Ident, std::string_view Default) const {
  if (const auto* s = FindSection(Section))
    if (const Line* l = FindKey(*s, Ident)) return l->value;
  return std::string(Default);
}

void TIniFile::WriteString(std::string_view SectionName, std::string_view Ident, std::string_view Value) {
  Section* s = FindSection(SectionName);
  if (!s) {
    fSections.push_back(Section{std::string(SectionName), true, true, {}});
    // Taken after push_back, which may move the sections and invalidate earlier pointers to them.
    s = &fSections.back();
  }
  for (Line& l : s->lines) {
    if (l.isPair && SameName(l.key, Ident)) {
      // The key keeps the spelling it has in the file, and later duplicates stay as they are.
      l.value = std::string(Value);
      return;
    }
  }
  Line l;
  l.isPair = true;
  l.key = std::string(Ident);
  l.value = std::string(Value);
  // A new key goes after the section's last key, before any blank lines that end the section.
  auto pos = s->lines.end();
  while (pos != s->lines.begin() && !(pos - 1)->isPair && Trim((pos - 1)->raw).empty()) --pos;
  // A comment stops the walk back: after a=1, a comment and a blank line, the new key lands
  // between the comment and the blank.
  s->lines.insert(pos, std::move(l));
}

int32_t TIniFile::ReadInteger(std::string_view Section, std::string_view Ident, int32_t Default) const {
  // A missing key reads as empty text, which leads to Default below just as an empty value does.
  const std::string text = ReadString(Section, Ident, "");
  std::string_view v = Trim(text);
  bool negative = false;
  if (!v.empty() && (v.front() == '-' || v.front() == '+')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  if (!v.empty() && v.front() == '$') {
    base = 16;
    v.remove_prefix(1);
  } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    v.remove_prefix(2);
  }
  if (v.empty() || v.front() == '-' || v.front() == '+') return Default;
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude, base);
  // The whole text must be a number: "12px" gives Default, as does one too large for 64 bits.
  if (ec != std::errc() || end != v.data() + v.size()) return Default;
  if (base == 16) {
    // Hexadecimal text is a 32-bit pattern: $FFFFFFFF reads as -1.
    if (magnitude > 0xFFFFFFFFull) return Default;
    const auto bits = static_cast<uint32_t>(magnitude);
    // Unsigned subtraction wraps by definition, so "-$10" gives -16 and "-$FFFFFFFF" gives 1.
    return negative ? static_cast<int32_t>(0u - bits) : static_cast<int32_t>(bits);
  }
  // The negative range reaches one further: "-2147483648" is accepted, "2147483648" gives Default.
  // Negating in 64 bits avoids overflow.
  if (negative) return magnitude <= 2147483648ull ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : Default;
  return magnitude <= 2147483647ull ? static_cast<int32_t>(magnitude) : Default;
}

void TIniFile::WriteInteger(std::string_view Section, std::string_view Ident, int32_t Value) {
  WriteString(Section, Ident, std::to_string(Value));
}

bool TIniFile::ReadBool(std::string_view Section, std::string_view Ident, bool Default) const {
  // Words such as "true" are not numbers and give Default.
  return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

void TIniFile::WriteBool(std::string_view Section, std::string_view Ident, bool Value) {
  WriteString(Section, Ident, Value ? "1" : "0");
}

bool TIniFile::SectionExists(std::string_view Section) const { return FindSection(Section) != nullptr; }

bool TIniFile::ValueExists(std::string_view Section, std::string_view Ident) const {
  const auto* s = FindSection(Section);
  return s && FindKey(*s, Ident);
}

std::vector<std::string> TIniFile::ReadSection(std::string_view Section) const {
  std::vector<std::string> keys;
  if (const auto* s = FindSection(Section)) {
    for (const Line& l : s->lines) {
      if (!l.isPair) continue;
      bool seen = false;
      for (const std::string& k : keys) seen = seen || SameName(k, l.key);
      if (!seen) keys.push_back(l.key);
    }
  }
  return keys;
}

bool TIniFile::UpdateFile() const {
  // An object without a file name, holding just ini text, has nowhere to be saved.
  if (fReadFailed || fFileName.empty()) return false;
  const std::string text = Text();
  return ReplaceFileContents(fFileName, text.data(), text.size());
}
