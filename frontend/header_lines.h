// Reading the status text and the CGI header lines that the application wrote, as the host's
// response headers are made from them. The exchange finds the Status and Location lines of a
// header block by the same rule as the front end takes the block apart: splitHeaderField.
#pragma once

#include <string_view>

// The leading decimal number of a text: optional white space, an optional sign, then digits up
// to the first non-digit; 0 when there are no digits. Values beyond int saturate.
int leadingStatusNumber(const char* text);

// One header line, as views into it.
struct HeaderField {
  std::string_view name;    // the text before the line's first ':', unchanged
  std::string_view value;   // the text after it, leading spaces skipped (tabs kept)
};

// Splits one line (its line end already taken off) at its first ':'. False for a line without ':'.
bool splitHeaderField(std::string_view line, HeaderField* field);

// One header line of a writable text of lines, each ended by a line feed.
struct HeaderLine {
  char* name;    // the text before the line's first ':', unchanged
  char* value;   // the text after it, leading spaces skipped (tabs kept)
};

// Takes the next line that holds a ':' from *cursor, terminating its name and value in place
// (the line feed, a carriage return before it and the first ':' become terminators), and
// advances *cursor past it. Lines without ':' are skipped; text after the last line feed is not a
// line. Returns false when no further header line is left.
bool nextHeaderLine(char** cursor, HeaderLine* line);
