// parsing: the small text utilities shared by every program that takes apart
// the system's "^|^"-terminated messages and records or reads name=value
// files written by others, plus the hex dump used in traces. The one list
// splitter for "^|^" and "]|[" lists and the prefix test live here too.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <string>
#include <vector>

// Looks up name in a file of "name=value" or "name value" lines. 0 found (out
// holds the value, at most length - 1 characters and always terminated); -1
// bad arguments; -2 the file cannot be opened; -3 the name is not found.
int read_named_value(const char *path, const char *name, char *out, int length);

// Fields are terminated by separator (every field is followed by it). With a
// text, starts a new scan; with NULL, continues at *cursor. Cuts the text at
// the separator and returns the field; NULL when the cursor is NULL, at the
// end, or when no separator follows (the cursor is then left unchanged).
char *parse_next_field(char *text, const char *separator, char **cursor);

// parse_next_field with one cursor kept for the whole process. Code that can
// hold its own cursor calls parse_next_field instead.
char *parse_field(char *text, const char *separator);

// The items of a list whose items are each followed by separator ("^|^" for
// numbers and names, "]|[" for group names). A last item without its
// separator still counts, so a sender that leaves it off loses nothing; empty
// items between two separators are kept (callers that ignore them skip them);
// the empty text has no items.
std::vector<std::string> gw_split_list(const std::string &text, const char *separator);

// true when text begins with prefix (every text begins with "").
bool gw_starts_with(const char *text, const char *prefix);
bool gw_starts_with(const std::string &text, const char *prefix);

// Replaces every old_c by new_c in text, tracing entry and exit on standard
// error. Returns text (NULL for NULL).
char *lame_imitation_tr(char *text, char old_c, char new_c);

// First character of text that is not white space.
char *skip_spaces(char *text);

// Cuts trailing white space; returns text.
char *trim_trailing_spaces(char *text);

// Replaces the last newline, if any, by the terminator; returns text.
char *cut_at_last_newline(char *text);

// Size of the file in bytes; 0 when it cannot be examined.
long file_size(const char *path);

// Writes count bytes as lines of 16 ("%06x: ", hex columns, blank, printable
// characters) to standard error (hex_dump_to: to out).
void hex_dump(const void *bytes, size_t count);
void hex_dump_to(FILE *out, const void *bytes, size_t count);
