// A small ini file: sections of key=value lines, read once into memory and written back as a whole.
//
// Section and key names are compared without regard to ASCII case; the first section and the first
// key of a name count. Lines the class does not change (comments, blank lines, keys and sections it
// does not know) are written back as they were read, so a program that writes a few keys keeps
// everything else in the file. Text is UTF-8; a byte-order mark at the start is skipped.
//
// Values are read without the blanks around them and without one pair of enclosing quotes ("..."
// or '...'); a value that would otherwise lose blanks or quotes is written quoted, so every value
// reads back as written. Line breaks cannot live in a value and are written as blanks. Integers are
// decimal (a "$" or "0x" prefix reads hexadecimal); Booleans are written "1" and "0" and read as
// integers, any value other than 0 being true. Section and key names written must not hold "]",
// "=" or line breaks.
//
// UpdateFile writes the whole file to a temporary file in the same folder and renames it over the
// old one, so a crash or a full disk never leaves a half-written file. When the file is a symbolic
// link, the file it leads to is replaced and the link stays.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TIniFile {
 public:
  // Reads FileName when it exists; a missing file starts empty.
  explicit TIniFile(std::string FileName);

  const std::string& FileName() const { return fFileName; }
  // The file existed but could not be read. UpdateFile then refuses to replace it.
  bool ReadFailed() const { return fReadFailed; }

  // Replaces the contents with the text of an ini file (used for ini text that is not a file).
  void SetText(std::string_view Text);
  // The contents as UpdateFile writes them.
  std::string Text() const;

  std::string ReadString(std::string_view Section, std::string_view Ident, std::string_view Default) const;
  void WriteString(std::string_view Section, std::string_view Ident, std::string_view Value);
  int32_t ReadInteger(std::string_view Section, std::string_view Ident, int32_t Default) const;
  void WriteInteger(std::string_view Section, std::string_view Ident, int32_t Value);
  bool ReadBool(std::string_view Section, std::string_view Ident, bool Default) const;
  void WriteBool(std::string_view Section, std::string_view Ident, bool Value);

  bool SectionExists(std::string_view Section) const;
  bool ValueExists(std::string_view Section, std::string_view Ident) const;
  // The keys of a section in file order (each name once).
  std::vector<std::string> ReadSection(std::string_view Section) const;

  // Writes the contents to FileName (see above). False when nothing could be written; the old file
  // is then unchanged.
  bool UpdateFile() const;

 private:
  struct Line {
    bool isPair = false;
    std::string key;    // pairs: the key without surrounding blanks
    std::string value;  // pairs: the value as read (blanks and quotes removed)
    std::string raw;    // other lines: the text as read
  };
  struct Section {
    std::string name;  // empty for the lines before the first section
    bool hasHeader = false;
    bool added = false;  // created by WriteString, not read
    std::vector<Line> lines;
  };

  const Section* FindSection(std::string_view Name) const;
  Section* FindSection(std::string_view Name);
  static const Line* FindKey(const Section& S, std::string_view Ident);

  std::string fFileName;
  std::vector<Section> fSections;
  bool fReadFailed = false;
};
