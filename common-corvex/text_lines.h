// text_lines: reading settings and template files line by line whatever the
// length of a line. A line longer than the format allows is reported as such,
// never split into pieces that a reader would take for lines of their own.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

// Reads the next line of f into line, its newline removed. false at the end
// of the file (line then empty). When the line holds more than limit
// characters, line keeps the first limit of them and *too_long is set; the
// rest of that line is consumed.
bool gw_read_line(FILE *f, std::string &line, size_t limit, bool *too_long);

// The words of text separated by any of the characters of separators (empty
// words dropped).
std::vector<std::string> gw_words(const std::string &text, const char *separators = " \t");
