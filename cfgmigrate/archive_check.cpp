// archive_check: a reader of ustar/GNU tar images (with GNU long names and
// pax path records), enough to vet an archive before tar unpacks it; gzip
// streams are opened with the board's gzip.
#include "archive_check.h"

#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <unistd.h>

#include "command.h"
#include "fd.h"

namespace {

// The limit of 64 MiB holds for both the file as read and the decompressed result. archive_load
// refuses a file of exactly this size, while archive_gunzip still accepts a result of exactly this
// size.
const size_t MAX_ARCHIVE = 64u << 20;
const size_t BLOCK = 512;

bool is_gzip(const std::string &d) {
  return d.size() >= 2 && static_cast<unsigned char>(d[0]) == 0x1f && static_cast<unsigned char>(d[1]) == 0x8b;
}

// An octal header field (or the base-256 form); false when malformed.
bool octal_field(const char *p, size_t len, unsigned long long *v) {
  // The top bit of the first byte marks the base-256 form. It is masked off and the rest is read
  // as one big-endian number, so a field ending in the bytes 02 00 with zeros before them gives
  // 512.
  if (len && (static_cast<unsigned char>(p[0]) & 0x80)) {
    unsigned long long x = static_cast<unsigned char>(p[0]) & 0x7f;
    for (size_t i = 1; i < len; i++) x = (x << 8) | static_cast<unsigned char>(p[i]);
    *v = x;
    return true;
  }
  unsigned long long x = 0;
  size_t i = 0;
  while (i < len && (p[i] == ' ' || p[i] == '\0')) i++;
  // Stays false for a field of only blanks and NULs, which is thus malformed rather than zero. The
  // digits 00000001000 give 512.
  bool any = false;
  for (; i < len && p[i] >= '0' && p[i] <= '7'; i++) {
    x = x * 8 + static_cast<unsigned>(p[i] - '0');
    any = true;
  }
  for (; i < len; i++)
    if (p[i] != ' ' && p[i] != '\0') return false;
  *v = x;
  return any;
}

// A header field may fill its whole width without a terminating NUL, so the scan is bounded by
// len.
std::string field(const char *p, size_t len) {
  size_t n = 0;
  while (n < len && p[n]) n++;
  return std::string(p, n);
}

// Whether a path, taken relative to base (a directory inside the archive,
// "" for its top), stays inside the archive's directory.
bool stays_inside(const std::string &base, const std::string &path) {
  // An empty path counts as inside; archive_check refuses an empty member name or symbolic link
  // target itself.
  if (path.empty()) return true;
  if (path[0] == '/') return false;
  int depth = 0;
  std::string all = base.empty() ? path : base + "/" + path;
  size_t i = 0;
  // depth must not drop below zero at any point, even if a later part would lead back in. With
  // base "a/b", the path "../../c" runs through 1, 2, 1, 0, 1 and passes, while "../../../c"
  // reaches -1 and fails.
  while (i <= all.size()) {
    size_t j = all.find('/', i);
    if (j == std::string::npos) j = all.size();
    std::string part = all.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (--depth < 0) return false;
    } else {
      depth++;
    }
  }
  return true;
}

std::string strip_dot(std::string name) {
  while (name.compare(0, 2, "./") == 0) name.erase(0, 2);
  return name;
}

// The values of "path" and "linkpath" in a pax extended header.
void pax_values(const std::string &rec, std::string *path, std::string *link, bool *bad) {
  // A record is its length, a space, key=value and a newline, and the length counts the whole
  // record including its own digits. For "12 path=a/b" and its newline, end stops at offset 2, kv
  // takes the 9 bytes from offset 3, and i advances by 12. A later record replaces an earlier one
  // with the same key.
  size_t i = 0;
  while (i < rec.size()) {
    char *end = nullptr;
    unsigned long len = strtoul(rec.c_str() + i, &end, 10);
    if (!end || *end != ' ' || len == 0 || i + len > rec.size()) {
      *bad = true;
      return;
    }
    std::string kv = rec.substr(end + 1 - rec.c_str(), i + len - (end + 1 - rec.c_str()));
    if (!kv.empty() && kv.back() == '\n') kv.pop_back();
    size_t eq = kv.find('=');
    if (eq != std::string::npos) {
      std::string key = kv.substr(0, eq);
      if (key == "path") *path = kv.substr(eq + 1);
      if (key == "linkpath") *link = kv.substr(eq + 1);
    }
    i += len;
  }
}

// Walks the members; visit(name, type, content) returns false to stop.
template <typename F>
int walk(const std::string &tar, std::string *err, F visit) {
  size_t pos = 0;
  std::string long_name, long_link, pax_path, pax_link;
  while (pos + BLOCK <= tar.size()) {
    const char *h = tar.data() + pos;
    bool zero = true;
    for (size_t i = 0; i < BLOCK; i++)
      if (h[i]) {
        zero = false;
        break;
      }
    // A block of zeros marks the end of the archive, so the walk succeeds here without reading
    // further.
    if (zero) return 0;
    unsigned long long sum = 0, stored;
    // The stored checksum was formed with its own field, bytes 148 to 155, counted as spaces, so
    // the sum must do the same to match.
    for (size_t i = 0; i < BLOCK; i++) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    unsigned long long size;
    if (!octal_field(h + 148, 8, &stored) || stored != sum || !octal_field(h + 124, 12, &size)) {
      *err = "damaged archive header";
      return -1;
    }
    char type = h[156];
    size_t data = pos + BLOCK;
    // The loop condition guarantees data <= tar.size(), so this subtraction cannot wrap, whereas
    // adding the archive's own size value to data could.
    if (size > tar.size() - data) {
      *err = "a member runs past the end of the archive";
      return -1;
    }
    std::string content = tar.substr(data, size);
    // Content is padded to whole blocks: a size of 513 advances by 1024, 512 by 512, and 0 by
    // nothing.
    pos = data + (size + BLOCK - 1) / BLOCK * BLOCK;
    if (type == 'L') {
      long_name = field(content.data(), content.size());
      continue;
    }
    if (type == 'K') {
      long_link = field(content.data(), content.size());
      continue;
    }
    if (type == 'x' || type == 'g') {
      bool bad = false;
      pax_values(content, &pax_path, &pax_link, &bad);
      if (bad) {
        *err = "damaged extended header";
        return -1;
      }
      // A global header would apply to all later members, but the values kept here last for one
      // member only, so a global path is refused instead of being half applied.
      if (type == 'g' && (!pax_path.empty() || !pax_link.empty())) {
        *err = "global path in an extended header";
        return -1;
      }
      continue;
    }
    std::string name = field(h, 100);
    if (memcmp(h + 257, "ustar", 5) == 0 && h[345]) name = field(h + 345, 155) + "/" + name;
    std::string link = field(h + 157, 100);
    // A pax value wins over a GNU long name, which wins over the header's own field. All four are
    // cleared afterwards so that they apply to one member and do not leak into the next.
    if (!long_name.empty()) name = long_name;
    if (!long_link.empty()) link = long_link;
    if (!pax_path.empty()) name = pax_path;
    if (!pax_link.empty()) link = pax_link;
    long_name.clear();
    long_link.clear();
    pax_path.clear();
    pax_link.clear();
    // A stop asked for by the visitor is a success for walk, so a visitor that rejects a member
    // must record that itself, as archive_check does in rc.
    if (!visit(name, type, link, content)) return 0;
  }
  if (pos < tar.size() && tar.size() - pos < BLOCK) {
    *err = "the archive ends inside a header";
    return -1;
  }
  return 0;
}

}  // namespace

int archive_gunzip(const std::string &data, std::string *out, std::string *err) {
  // The board's own gzip does the decompression: the data goes to it through
  // a temporary file, the result comes back on a pipe (bounded).
  char path[] = "/var/tmp/cfgmigrate-gz-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || gw_write_all(fd, data.data(), data.size()) != 0) {
    if (fd >= 0) {
      close(fd);
      unlink(path);
    }
    *err = "no room to decompress";
    return -1;
  }
  close(fd);
  int pipe_fds[2];
  // Close-on-exec keeps the original pipe ends out of gzip; only the copy made on descriptor 1
  // survives the exec.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    unlink(path);
    *err = "no pipe to decompress";
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 2);
    }
    execlp("gzip", "gzip", "-dc", path, static_cast<char *>(nullptr));
    _exit(127);
  }
  // The parent must drop its write end, or the read loop would never see the end of the data.
  close(pipe_fds[1]);
  std::string result;
  bool too_large = false;
  if (pid > 0) {
    char buf[65536];
    ssize_t n;
    while ((n = gw_read(pipe_fds[0], buf, sizeof buf)) > 0) {
      if (result.size() + static_cast<size_t>(n) > MAX_ARCHIVE) {
        too_large = true;
        break;
      }
      result.append(buf, static_cast<size_t>(n));
    }
  }
  // Closed before the wait: after an early break, gzip may still be writing, and it gets a broken
  // pipe instead of blocking for good.
  close(pipe_fds[0]);
  int status = pid > 0 ? gw_wait_child(pid) : -1;
  unlink(path);
  if (too_large) {
    *err = "the archive is too large";
    return -1;
  }
  // A failed fork (-1) and a gzip that could not be started (127) also end here, not just bad
  // data.
  if (status != 0) {
    *err = "corrupt compressed data";
    return -1;
  }
  *out = result;
  return 0;
}

int archive_load(const char *path, std::string *out, std::string *err) {
  std::string data;
  if (gw_read_file(path, data, MAX_ARCHIVE) != 0) {
    *err = std::string("cannot read ") + path;
    return -1;
  }
  if (data.size() >= MAX_ARCHIVE) {
    *err = "the archive is too large";
    return -1;
  }
  if (!is_gzip(data)) {
    *out = data;
    return 0;
  }
  return archive_gunzip(data, out, err);
}

int archive_check(const std::string &tar, std::string *err) {
  if (tar.size() < BLOCK) {
    *err = "not an archive";
    return -1;
  }
  int rc = 0;
  std::vector<std::string> links;  // the symbolic links met so far
  int walked = walk(tar, err, [&](const std::string &name, char type, const std::string &link, const std::string &) {
    std::string why, plain = strip_dot(name);
    for (const std::string &l : links)
      if (plain.compare(0, l.size() + 1, l + "/") == 0) why = "it lies below a symbolic link";
    if (name.empty() || !stays_inside("", name)) why = "its name leads outside";
    else if (!(type == '0' || type == '\0' || type == '7' || type == '5' || type == '1' || type == '2'))
      why = "it is neither a file, a directory nor a link";
    else if (type == '1' && !stays_inside("", link)) why = "its link leads outside";
    else if (type == '2') {
      // A symbolic link's target is relative to the directory holding the link. For the member
      // "./a/b" with target "c", dir is "a" and target becomes "a/c", which is refused if "a/c" or
      // "a" is an earlier link.
      size_t slash = strip_dot(name).rfind('/');
      std::string dir = slash == std::string::npos ? "" : strip_dot(name).substr(0, slash);
      if (link.empty() || !stays_inside(dir, link)) why = "its link leads outside";
      std::string target = strip_dot(dir.empty() ? link : dir + "/" + link);
      for (const std::string &l : links)
        if (target == l || target.compare(0, l.size() + 1, l + "/") == 0) why = "its link leads through a link";
      // Trailing slashes go, because the comparisons above append one of their own.
      std::string l = plain;
      while (!l.empty() && l.back() == '/') l.pop_back();
      links.push_back(l);
    }
    if (!why.empty()) {
      *err = "member " + name.substr(0, 120) + ": " + why;
      rc = -1;
      return false;
    }
    return true;
  });
  return walked < 0 ? -1 : rc;
}

int archive_member(const std::string &tar, const std::string &name, std::string *out) {
  std::string err, found;
  bool got = false;
  // Damage met before the member is found reads as "not found", since err is dropped here.
  walk(tar, &err, [&](const std::string &n, char type, const std::string &, const std::string &content) {
    if ((type == '0' || type == '\0' || type == '7') && strip_dot(n) == strip_dot(name)) {
      found = content;
      got = true;
      return false;
    }
    return true;
  });
  if (got) *out = found;
  return got ? 1 : 0;
}

int archive_check_file(const char *path, const std::vector<std::string> &nested, bool optional, std::string *err) {
  std::string tar;
  if (archive_load(path, &tar, err) != 0 || archive_check(tar, err) != 0) return -1;
  for (const std::string &member_path : nested) {
    // Every nested path starts again from the outer archive. For "a/b", the first round checks a
    // and the second looks for b inside it, so no layer is searched before it has passed its own
    // check.
    std::string image = tar, rest = member_path;
    for (;;) {
      size_t slash = rest.find('/');
      std::string name = rest.substr(0, slash);
      std::string member;
      if (!archive_member(image, name, &member)) {
        if (optional) break;
        *err = "no " + name + " in the archive";
        return -1;
      }
      // Input and output can be the same string, because archive_gunzip assigns *out only after
      // its last use of data.
      if (is_gzip(member) && archive_gunzip(member, &member, err) != 0) {
        *err = name + ": " + *err;
        return -1;
      }
      if (archive_check(member, err) != 0) {
        *err = name + ": " + *err;
        return -1;
      }
      if (slash == std::string::npos) break;
      image = member;
      rest = rest.substr(slash + 1);
    }
  }
  return 0;
}
