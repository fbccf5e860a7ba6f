// archive_check: looks into configuration archives (tar, optionally
// gzip-compressed, possibly holding further archives) before any of them is
// unpacked, so that an uploaded or left-over archive can never place a file
// outside the directory it is unpacked in: every member name and link
// target must stay below that directory, and only files, directories and
// links are allowed. The archives are read whole into memory (bounded).
#pragma once

#include <string>
#include <vector>

// The bytes of the archive at path, gunzipped when it starts with the gzip
// magic. 0, or -1 with *err set (missing, too large, corrupt compression).
int archive_load(const char *path, std::string *out, std::string *err);

// data gunzipped. 0, or -1 with *err set.
int archive_gunzip(const std::string &data, std::string *out, std::string *err);

// Checks every member of the tar image: 0 when all are safe, else -1 with
// *err naming the first offending member (or the damage: a bad header, a
// member running past the end).
int archive_check(const std::string &tar, std::string *err);

// The content of the regular member called name (leading "./" ignored).
// 1 found, 0 not (out unchanged).
int archive_member(const std::string &tar, const std::string &name, std::string *out);

// Checks the archive at path and, for each name in nested, the member of
// that name (gunzipped when compressed) as an archive of its own; a nested
// name of the form "a/b" looks for b inside a. Missing nested members are
// allowed when optional is set. 0 all safe, else -1 with *err.
int archive_check_file(const char *path, const std::vector<std::string> &nested, bool optional, std::string *err);
