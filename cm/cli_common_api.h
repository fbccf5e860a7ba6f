// cli_common_api: reading and rewriting the appliance's line-oriented settings
// files (key=value files, option files of "name value" lines, line lists).
// Every change is written to a temporary copy that then replaces the target,
// so readers in other processes see the old or the new file, never a mix.
// The module knows nothing of what the files mean; it never logs.
#pragma once

#include <stddef.h>

extern const char CLI_SUCCESS[];  // "SUCCESS"
extern const char CLI_ERROR[];    // "ERROR"

// Key-value files: "key=value" lines.

// Copies the value of the first line "key=..." (line end removed) into out,
// cut to out_size - 1 bytes. 1 on success; 0 when the file is missing or no
// line matches (out unchanged).
int cli_read_key_value(const char *path, const char *key, char *out, size_t out_size);

// Replaces every "key=..." line by key=value, or appends one; creates the file
// when it cannot be read. 1 on success, 0 when nothing could be written (the
// target is then unchanged).
int cli_write_key_value(const char *path, const char *key, const char *value);

// Reads up to count keys in one pass: each line is split at its first '=' and
// the first equal key of keys[] receives the value in outs[] (each buffer
// out_size bytes). An empty key ends the list early. 1, or 0 for bad
// arguments or a missing file.
int cli_read_key_values(const char *path, int count, const char *const *keys, char *const *outs,
                        size_t out_size);

// Option files: "name value" lines or the name alone.

// Copies the text after "name " of the first such line into out (cut to
// out_size - 1). 1 on success, 0 when missing.
int cli_read_option(const char *path, const char *name, char *out, size_t out_size);

// Mode 0: every line beginning with name becomes "name value" (or the name
// alone when value is NULL). Mode 1: every line holding a colon becomes the
// name alone. Appends when nothing was replaced; creates a missing file.
// CLI_SUCCESS, or CLI_ERROR when nothing could be written.
const char *cli_write_to_options_file(const char *path, const char *name, const char *value, int mode);

// Line lists: every line is one entry compared as a whole.

// Appends line unless an equal line exists. 1 when the line is present
// afterwards; 0 for a missing argument or file (nothing is created).
int cli_append_line_once(const char *path, const char *line);

// Drops every line equal to text (cli_remove_once: only the first). 1 on
// success; 0 for a missing argument or file or when the copy cannot be made
// or installed (the target is then unchanged).
int cli_remove_line(const char *path, const char *text);
int cli_remove_once(const char *path, const char *text);

// 1 when some line equals text, else 0 (also for a missing file or argument).
int cli_line_exists(const char *path, const char *text);

// Replaces every line containing pattern by new_line (a newline is added
// unless new_line is empty or ends in one). CLI_SUCCESS when at least one line
// was replaced and installed; otherwise CLI_ERROR and the file is unchanged.
const char *cli_replace_line(const char *path, const char *pattern, const char *new_line);

// In lines holding both the delimiter text and pattern, every field (split at
// any delimiter character, empty fields dropped, at most 64 fields of at most
// 127 characters) equal to pattern becomes replacement; the line is rebuilt
// joined by the delimiter text. 0 on success, -1 when the file cannot be read
// or the copy cannot be made or installed.
int string_search_and_replace(const char *path, const char *pattern, const char *replacement,
                              const char *delimiter);

// Words and addresses.

// 1 when word is a prefix of "enable" or of "disable" (the empty word too).
int cli_is_enable_disable(const char *word);

// 1 for a dotted quad of numbers 0..255, the first at most 223, the last not 255.
int cli_valid_host_address(const char *text);

// Prefix length 1..32 of a contiguous mask whose first number is at least
// 128; 0 for anything else.
int cli_netmask_to_prefix(const char *text);

// Dotted mask for the decimal prefix length in text (0.0.0.0 for 0 or less,
// 255.255.255.255 for 32 or more). The result lives in a module buffer that
// the next call of this or cli_lookup_address overwrites.
const char *cli_prefix_to_netmask(const char *text);

// For the first line whose first blank-separated word is name: mode 'i' the
// second word, 'm' the third, 'b' "address/prefix". "ERROR" when not found,
// for another mode or (mode 'b') an invalid mask. Module buffer as above.
const char *cli_lookup_address(const char *path, const char *name, char mode);

// Which field of which file cli_field_matches compares.
struct cli_field_rule {
  char path[200];      // the file
  char delimiter[6];   // delimiter text; any of its characters splits a line
  char prefix;         // put before the value, 0 for none
  char suffix;         // put after the value, 0 for none
  int field;           // 1 = first field
};

// 1 when, in some line holding the delimiter text, the chosen field equals the
// value decorated with the prefix and suffix characters; else 0.
int cli_field_matches(const char *value, const struct cli_field_rule *rule);

// The third word of the first line of "/var/config/routes" (or routes_path)
// whose second word is name, cut to out_size - 1. 1 found, 0 otherwise.
int cli_route_lookup(const char *name, char *out, size_t out_size);
int cli_route_lookup_in(const char *routes_path, const char *name, char *out, size_t out_size);

// Splits at most buffer_size - 1 characters of text at any delimiter
// character into the caller's buffer; out receives at most max_words words
// (pointers into buffer) and is ended by NULL, so it needs max_words + 1
// slots. Returns the number of words (0, out[0] NULL, for missing arguments).
int cli_split_into(const char *text, char *buffer, size_t buffer_size, char **out, int max_words,
                   const char *delimiters);

// cli_split_into with one module buffer of 256 bytes: the words stay valid
// until the next call. Code that can hold the buffer calls cli_split_into.
int cli_split(const char *text, char **out, int max_words, const char *delimiters);
