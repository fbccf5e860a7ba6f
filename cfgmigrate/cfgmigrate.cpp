// cfgmigrate: the version rules of start-up and restore, the migration and
// its conversions, and the hardware detection.
#include "cfgmigrate.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive_check.h"
#include "byte_order.h"
#include "cli_common_api.h"
#include "command.h"
#include "fd.h"
#include "gw_clock.h"
#include "model.h"
#include "net.h"
#include "text_lines.h"

namespace {

// How long the configuration daemon may take to answer one replayed line.
const long REPLAY_WAIT_MS = 10000;

const char DISCARD_UPGRADE[] = "(cd /var/upgrade; rm -rf *; cd /)";
// The old config directory is removed first, so that no file the factory archive lacks is left
// behind. The -f of gunzip lets it overwrite a .tar left from an interrupted run.
const char FACTORY_INSTALL[] =
    "(cd /var/; rm -rf config/; "
    "tar xf /etc/QKZNET-config.tar config.tar.gz; gunzip -f config.tar.gz; tar xf config.tar; rm -f config.tar; "
    "tar xf /etc/QKZNET-config.tar pptpd.tar.gz; gunzip -f pptpd.tar.gz; tar xf pptpd.tar; rm -f pptpd.tar; "
    "tar xf /etc/QKZNET-config.tar dhcpd.tar.gz; gunzip -f dhcpd.tar.gz; tar xf dhcpd.tar; rm -f dhcpd.tar)";
// Does not remove the old directory, which migrate does itself beforehand, and leaves the pptpd
// and dhcpd files as they are.
const char FACTORY_CONFIG_ONLY[] =
    "(cd /var/; tar xf /etc/QKZNET-config.tar config.tar.gz; gunzip -f config.tar.gz; tar xf config.tar; "
    "rm -f config.tar)";

// Nothing is reported back to the caller, so the steps of a sequence go on even after a command
// has failed.
void run(const char *line) { gw_run_shell(line); }
void run(const std::string &line) { gw_run_shell(line.c_str()); }

// lstat does not follow links, so a symbolic link with a missing target still counts as existing.
bool exists(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// Vets an archive and its nested archives; false (with a message) when any
// member could land outside the directory it is unpacked in.
bool archive_safe(const char *path, const std::vector<std::string> &nested, bool optional = false) {
  std::string err;
  if (archive_check_file(path, nested, optional, &err) == 0) return true;
  fprintf(stderr, "cfgmigrate: %s refused: %s\n", path, err.c_str());
  return false;
}

// The nested archives are optional here: one that is absent does not fail the check, but one that
// is present must pass it.
bool factory_safe() { return archive_safe(FACTORY_ARCHIVE, {"config.tar.gz", "pptpd.tar.gz", "dhcpd.tar.gz"}, true); }

// The factory configuration in place of the current one; the current one is
// kept when the factory archive fails its check.
void factory_install() {
  if (factory_safe()) run(FACTORY_INSTALL);
}

// The parts are compared as numbers, minor only when major is equal: 1.9 is older than 1.10, and
// 1.40 is older than 2.0.
bool older_than(const fw_version &a, const fw_version &b) {
  return a.major < b.major || (a.major == b.major && a.minor < b.minor);
}

bool old_single_modem(const fw_version &v) { return v.major == 1 && v.minor <= 39; }

// A file name from an index as a shell word: '*' stays a pattern, the rest
// is quoted. false for a name that is not a plain file name.
bool index_word(const std::string &name, std::string *word) {
  // Refusing slashes and the two dot names keeps each index entry within the directory it is
  // joined to.
  if (name.find('/') != std::string::npos || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  std::string out;
  size_t i = 0;
  // For "ppp*.conf" the result is quoted "ppp", a bare star and quoted ".conf", which the shell
  // joins into one word and expands. A star at the end leaves i equal to name.size(), so the last
  // piece is empty and the loop ends.
  while (i <= name.size()) {
    size_t star = name.find('*', i);
    std::string piece = name.substr(i, star == std::string::npos ? std::string::npos : star - i);
    if (!piece.empty()) out += gw_shell_quote(piece.c_str());
    if (star == std::string::npos) break;
    out += '*';
    i = star + 1;
  }
  *word = out;
  return true;
}

void send_line(int fd, const std::string &text) {
  if (gw_udp_send(fd, "127.0.0.1", 32000, text.data(), text.size()) < 0) {
    fprintf(stderr, "cfgmigrate: cannot send to the configuration daemon: %s\n", strerror(errno));
    return;
  }
  char reply[1024];
  // Waiting for the answer keeps the replay to one line at a time. The reply's content is not
  // examined, and a timeout is only reported, so the caller carries on with the next line.
  if (gw_recv_timeout(fd, reply, sizeof reply, REPLAY_WAIT_MS, nullptr, nullptr) < 0)
    fprintf(stderr, "cfgmigrate: no reply from the configuration daemon to %.80s\n", text.c_str());
}

std::string join(const std::vector<std::string> &w, size_t from, size_t to) {
  std::string out;
  // The range excludes to and is clipped to the words present, so callers may pass an upper limit
  // beyond the end of a short line.
  for (size_t i = from; i < to && i < w.size(); i++) out += (out.empty() ? "" : " ") + w[i];
  return out;
}

// words 1-3, the modem number, then words 4.. (up to last).
std::string with_modem_number(const std::vector<std::string> &w, size_t last) {
  // "set modem sim_number 123" becomes "set modem sim_number 1 123"; with only the first three
  // words, the line just ends in the 1.
  std::string out = join(w, 0, 3) + " 1";
  std::string rest = join(w, 3, last);
  return rest.empty() ? out : out + " " + rest;
}

// Migration: the start-up flavour keeps the current files first; the
// restore flavour carries the uploaded ones.
void migrate(bool restore, const fw_version &current) {
  bool old = old_single_modem(current);
  char signal_cmd[256] = "", sim_number[256] = "";
  if (!restore) {
    // /var/config is deleted further down, so whatever has to survive is first moved to the
    // upgrade directory or, like the signal command, read into memory. The replay later reads this
    // copy of buildrun.
    run("(cp /var/config/buildrun /var/upgrade/config/buildrun)");
    cfg_copy_by_index("/var/config/", "/var/upgrade/config/");
    if (old) {
      cli_read_key_value("/var/config/modem_conf", "signal_strength_cmd", signal_cmd, sizeof signal_cmd);
      cli_read_key_value("/var/config/modem_conf", "sim_number", sim_number, sizeof sim_number);
    }
  } else {
    // The board's own index replaces the uploaded one, so the board decides which of the uploaded
    // files are copied back at the end.
    run("(cp /var/config/upgradeindex /var/upgrade/config/upgradeindex)");
  }
  // Must come before the removal below: on failure /var/config is still untouched, and neither the
  // save nor the reboot takes place.
  if (!factory_safe()) {
    fprintf(stderr, "cfgmigrate: the current configuration is kept\n");
    return;
  }
  run("(cd /var/; rm -rf config)");
  run(FACTORY_CONFIG_ONLY);
  if (restore) gw_sleep(25);
  run("cp -f /var/upgrade/config/networks /var/config/networks");
  cfg_replay("/var/upgrade/config/buildrun", old);
  if (old) {
    gw_unique_fd fd(gw_udp_bind("0.0.0.0", 0));
    gw_unique_file lb(fopen("/var/upgrade/config/lb_conf", "re"));
    std::string line;
    bool too_long;
    // Each line of the old lb_conf is sent as a command of its own. Without a socket or without
    // the file the loop does not run, and a line over the length limit is left out.
    while (fd && lb && gw_read_line(lb.get(), line, 148, &too_long))
      if (!too_long) send_line(fd.get(), "set lb-conf-set " + line + "\n");
    if (fd) send_line(fd.get(), std::string("set signal_strength_cmd 1 ") + signal_cmd);
  }
  // Runs after the factory files are in place, so that a carried-over file replaces its factory
  // counterpart.
  cfg_copy_by_index("/var/upgrade/config/", "/var/config/");
  if (old) {
    char ext[256] = "";
    // Read only after the copy above, so the flag follows the carried-over api.conf. A value other
    // than "enable", or none, gives 0.
    cli_read_key_value("/var/config/api.conf", "extendedAscii-status", ext, sizeof ext);
    int flag = strcmp(ext, "enable") == 0 ? 1 : 0;
    cfg_convert_triggers("/var/config/trigger_broadcast", "/var/tmp/temp_trigger_file", flag, true);
    cfg_convert_triggers("/var/config/preconf_sms", "/var/tmp/temp_trigger_file", flag, false);
    cfg_convert_triggers("/var/config/trigger_ctrl", "/var/tmp/temp_trigger_file", flag, false);
  }
  run("(cd /var/upgrade/; rm -rf config)");
  run("(/sbin/save_config)");
  run("/sbin/reboot 1>/dev/null 2>/dev/null");
}

}  // namespace

// The first line starting with "Version :" decides, even when its number is malformed. In "Version
// : 1.39" the number starts at offset 10, after the space, and gives major 1 and minor 39. On a
// return of 0, *v is left unchanged.
int cfg_read_version(const char *path, fw_version *v) {
  gw_unique_file f(fopen(path, "re"));
  if (!f) return 0;
  std::string line;
  bool too_long;
  while (gw_read_line(f.get(), line, 255, &too_long)) {
    if (line.compare(0, 9, "Version :") != 0) continue;
    int major, minor;
    if (line.size() > 10 && sscanf(line.c_str() + 10, "%d.%d", &major, &minor) == 2) {
      v->major = major;
      v->minor = minor;
      return 1;
    }
    return 0;
  }
  return 0;
}

// Both directories need their trailing slash, since names are appended directly. Without an index
// in src nothing is copied.
void cfg_copy_by_index(const std::string &src, const std::string &dst) {
  std::string index = src + "upgradeindex";
  gw_unique_file f(fopen(index.c_str(), "re"));
  if (!f) return;
  std::string line, s = gw_shell_quote(src.c_str()), d = gw_shell_quote(dst.c_str());
  bool too_long;
  while (gw_read_line(f.get(), line, 99, &too_long)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::string word;
    // An entry that was cut for length would name a different file, so it is skipped like an
    // invalid one.
    if (too_long || !index_word(line, &word)) {
      fprintf(stderr, "cfgmigrate: %s: the entry %.64s is not a file name, skipped\n", index.c_str(), line.c_str());
      continue;
    }
    // A pattern can match several files, so its target is the directory. A plain name is copied
    // only when it exists, as an index may list files this board does not have.
    if (line.find('*') != std::string::npos)
      run("cp " + s + word + " " + d);
    else if (exists((src + line).c_str()))
      run("cp " + s + word + " " + d + word + " 1>/dev/null 2>/dev/null");
  }
}

// Returns the line to send, or an empty string for one to be dropped, which cfg_replay then does
// not send.
std::string cfg_convert_old_line(const std::string &line) {
  if (line.find("master") != std::string::npos || line.find("slave") != std::string::npos) return "";
  std::string text = line;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> w = gw_words(text, " ");
  // The word limits decide whether a modem number is inserted: a line with more words than the
  // limit, or fewer than three, passes through unchanged.
  if (text.find("set telnet-dialout") != std::string::npos && w.size() <= 4 && w.size() >= 3)
    return with_modem_number(w, 4);
  if (text.find("set modem init-strings") != std::string::npos && w.size() <= 8 && w.size() >= 3)
    return with_modem_number(w, 8);
  if (text.find("set modem sim_number") != std::string::npos && w.size() <= 4 && w.size() >= 3)
    return with_modem_number(w, 4);
  // "set api-config x 5000" becomes "set api-config x port 5000", while a fourth word that begins
  // with "status" leaves the line as it is.
  if (text.find("set api-config") != std::string::npos && w.size() >= 4 && w[3].compare(0, 6, "status") != 0)
    return join(w, 0, 3) + " port " + w[3];
  return line;
}

void cfg_replay(const char *buildrun, bool old) {
  gw_unique_file f(fopen(buildrun, "re"));
  if (!f) return;
  gw_unique_fd fd(gw_udp_bind("0.0.0.0", 0));
  if (!fd) {
    fprintf(stderr, "cfgmigrate: no socket for the replay: %s\n", strerror(errno));
    return;
  }
  std::string line;
  bool too_long;
  while (gw_read_line(f.get(), line, 1022, &too_long)) {
    // A cut line would be a different command, so it is skipped rather than sent in part.
    if (too_long) {
      fprintf(stderr, "cfgmigrate: a line of %s is longer than 1022 characters, skipped\n", buildrun);
      continue;
    }
    std::string text = line + "\n";
    if (old) text = cfg_convert_old_line(text);
    if (!text.empty()) send_line(fd.get(), text);
  }
}

// An old record is a 4-byte big-endian length and its data; the new form puts a 4-byte zero
// between them. A record of 5 data bytes thus grows from 9 to 13 bytes, and its length still says
// 5. A zero length, or fewer than 4 bytes left, ends the input.
int cfg_convert_outbox(const char *old_path, const char *new_path) {
  std::string in;
  if (gw_read_file(old_path, in, 256u << 20) != 0) return -1;
  std::string out;
  size_t pos = 0;
  while (pos + 4 <= in.size()) {
    uint32_t len = be_get32(reinterpret_cast<const unsigned char *>(in.data() + pos));
    if (len == 0) break;
    // Written as a subtraction because the loop condition rules out a wrap here. The records
    // converted before the damaged one are still written out.
    if (len > in.size() - pos - 4) {
      fprintf(stderr, "cfgmigrate: %s: a record runs past the end, conversion stopped there\n", old_path);
      break;
    }
    unsigned char head[8];
    be_put32(head, len);
    be_put32(head + 4, 0);
    out.append(reinterpret_cast<char *>(head), 8);
    out.append(in, pos + 4, len);
    pos += 4 + len;
  }
  if (gw_replace_file(new_path, out.data(), out.size(), 0644) != 0) return -1;
  // The old file goes only once the new one has been written, so a failed write loses nothing.
  unlink(old_path);
  return 0;
}

// A record is a decimal length followed directly by that many bytes. With flag 1, "5hello" becomes
// "13^|^enc=1hello", or "17^|^enc=1^|^2hello" for broadcast. Returns 1 when the file was
// rewritten, 0 when there was nothing to convert, and -1 on failure.
int cfg_convert_triggers(const char *path, const char *tmp_path, int flag, bool broadcast) {
  std::string in;
  if (gw_read_file(path, in) != 0) return -1;
  std::string out;
  bool converted = false;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t p = pos;
    while (p < in.size() && (in[p] == ' ' || in[p] == '\n' || in[p] == '\t' || in[p] == '\r')) p++;
    if (p == in.size()) break;
    size_t digits = p;
    while (digits < in.size() && in[digits] >= '0' && in[digits] <= '9' && digits - p < 9) digits++;
    if (digits == p) {
      fprintf(stderr, "cfgmigrate: %s: damaged record, not converted\n", path);
      // Nothing has been written at this point, so a damaged file stays as it was.
      return -1;
    }
    size_t len = static_cast<size_t>(atol(in.substr(p, digits - p).c_str()));
    if (len > in.size() - digits) {
      fprintf(stderr, "cfgmigrate: %s: a record runs past the end, not converted\n", path);
      return -1;
    }
    std::string bytes = in.substr(digits, len);
    pos = digits + len;
    // A record that already has "enc=" after its three-character separator is kept, so converting
    // a file a second time changes nothing.
    if (bytes.size() < 7 || bytes.compare(3, 4, "enc=") != 0) {
      std::string field = "^|^enc=" + std::to_string(flag) + (broadcast ? "^|^2" : "");
      bytes = field + bytes;
      converted = true;
    }
    out += std::to_string(bytes.size()) + bytes;
  }
  if (!converted) return 0;
  // The whole result goes to the temporary file first, so a failed write leaves the original in
  // place.
  if (gw_write_regular_file(tmp_path, out.data(), out.size()) != 0) return -1;
  run(std::string("mv ") + tmp_path + " " + path);
  return 1;
}

std::string cfg_detect_hardware() {
  const char *tmp = "/var/tmp/model-number";
  run(std::string("grep \"Ethernet controller:\" /proc/pci > ") + tmp);
  char configured[64];
  read_config_model(configured);
  std::string out;
  gw_read_file(tmp, out);
  int port_kind, wans, cellular, wireless;
  std::string code;
  // When grep finds nothing, its output file is empty and the other branch applies. A board with
  // the Ethernet line and without the wireless entry gets "430-W2-XX-XX".
  if (out.find("Ethernet controller:") != std::string::npos) {
    code = "430-W2-XX";
    port_kind = 2, wans = 2, cellular = 0;
  } else {
    code = "420-W1-CM";
    port_kind = 1, wans = 1, cellular = 2;
  }
  unlink(tmp);
  run(std::string("grep \"1814:0302\" /proc/pci > ") + tmp);
  // Emptied so that text from the first search cannot be taken for a result of the second.
  out.clear();
  gw_read_file(tmp, out);
  bool wifi = out.find("1814:0302") != std::string::npos;
  unlink(tmp);
  code += wifi ? "-WF" : "-XX";
  wireless = wifi ? 1 : 0;
  // The known models of the support library's table: their code wins when
  // the four numbers agree.
  static const struct {
    const char *code;
    int port_kind, wans, cellular, wireless;
  } KNOWN[] = {{"AUTO", 0, 0, 0, 0}, {"420-W1-CM-XX", 4, 1, 2, 0}};
  for (const auto &k : KNOWN)
    if (k.port_kind == port_kind && k.wans == wans && k.cellular == cellular && k.wireless == wireless) code = k.code;
  run("echo " + gw_shell_quote(code.c_str()) + " > /var/config/model-number");
  return code;
}

int cfg_startup() {
  // Handled before the versions are read, because it can replace /var/config. The archive is
  // deleted whether it passes or not, so the next start does not meet it again.
  if (exists(LEFT_ARCHIVE)) {
    if (archive_safe(LEFT_ARCHIVE, {"config.tar.gz", "dhcpd.tar.gz", "pptpd.tar.gz"}, true))
      run("(cd /var; tar xf QKZNET-config.tar config.tar.gz; gunzip -f config.tar.gz; tar xf config.tar; "
          "rm -f config.tar; tar xf QKZNET-config.tar dhcpd.tar.gz; gunzip -f dhcpd.tar.gz; tar xf dhcpd.tar; "
          "rm -f dhcpd.tar; tar xf QKZNET-config.tar pptpd.tar.gz; "
          "if [ -f pptpd.tar.gz ]; then gunzip -f pptpd.tar.gz; tar xf pptpd.tar; rm -f pptpd.tar; fi; "
          "rm -f QKZNET-config.tar)");
    else
      run("rm -f /var/QKZNET-config.tar");
  }
  // Only the version and the index are taken from the factory archive: the version for the
  // comparison below, the index for the copy at the end of migrate.
  if (factory_safe())
    run("(cd /var/upgrade/; tar xf /etc/QKZNET-config.tar config.tar.gz; gunzip -f config.tar.gz; "
        "tar xf config.tar config/version config/upgradeindex; rm -f config.tar)");
  fw_version cur, nw;
  if (!exists(CURRENT_VERSION_FILE)) {
    factory_install();
    return -1;
  }
  if (!cfg_read_version(CURRENT_VERSION_FILE, &cur) || !cfg_read_version(NEW_VERSION_FILE, &nw)) {
    fprintf(stderr, "cfgmigrate: a version cannot be read\n");
    return -1;
  }
  if (cur.major < 2 && cur.minor < 20 && nw.major > 0 && nw.minor > 10) {
    run("(flash -r -c -f /var/Outbox.tar.gz -d /dev/mtd6)");
    // The outbox is unpacked, converted and written back to flash only if it passes the check; the
    // working copy in /var is removed either way.
    if (archive_safe("/var/Outbox.tar.gz", {})) {
      run("(cd /var;tar zvxf Outbox.tar.gz)");
      cfg_convert_outbox("/var/Outbox/smsoutbox.dat", "/var/Outbox/smsoutbox_new.dat");
      run("(cd /var; tar -zcvf Outbox.tar.gz Outbox/)");
      run("flash -w -c -f /var/Outbox.tar.gz -d /dev/mtd6");
    }
    run("(cd /var; rm -f Outbox.tar.gz)");
  }
  // Three cases follow: an older new version resets to the factory configuration, an equal one
  // only refreshes the version file, and a newer one migrates. Going from 2.1 to 1.40 is a reset,
  // from 1.40 to 2.1 a migration.
  if (older_than(nw, cur)) {
    if (nw.major == 1 && nw.minor == 0) {
      run("(flash -r -c -f /var/AddressBook.tar -d /dev/mtd7)");
      run("(cd /var/; \t\t\t\t\t\t\t\t\t gzip AddressBook.tar.gz;)");
      run("(flash -w -c -f /var/AddressBook.tar.gz -d /dev/mtd7)");
    }
    // Kept in /var/run because factory_install deletes /var/config.
    run("cp -f /var/config/custom_def /var/run/custom_def");
    factory_install();
    run(DISCARD_UPGRADE);
  } else if (!older_than(cur, nw)) {
    run("cp -f /var/upgrade/config/version /var/config/version");
  } else {
    if (cur.major == 1 && cur.minor == 0) {
      run("(flash -r -c -f /var/AddressBook.tar.gz -d /dev/mtd7)");
      run("(cd /var/; \t\t\t\t\t\t\t\t\t gunzip AddressBook.tar.gz;)");
      run("(flash -w -c -f /var/AddressBook.tar -d /dev/mtd7)");
    }
    migrate(false, cur);
    run(DISCARD_UPGRADE);
  }
  return 0;
}

int cfg_restore() {
  // Unlike at start-up, the nested archives are required here: an upload without TG010-config.tar,
  // or without config.tar.gz inside it, is refused and discarded.
  if (!archive_safe(UPLOADED_ARCHIVE, {"TG010-config.tar/config.tar.gz"})) {
    run(DISCARD_UPGRADE);
    return -1;
  }
  run("(cd /var/upgrade/; tar xf TG010-config-AB.tar; rm -f TG010-config-AB.tar; tar xf TG010-config.tar; "
      "gunzip -f config.tar.gz; tar xf config.tar; rm -f TG010-config.tar config.tar)");
  fw_version cur, nw;
  if (!exists(CURRENT_VERSION_FILE)) {
    factory_install();
    return -1;
  }
  if (!cfg_read_version(CURRENT_VERSION_FILE, &cur) || !cfg_read_version(NEW_VERSION_FILE, &nw)) {
    fprintf(stderr, "cfgmigrate: a version cannot be read\n");
    run(DISCARD_UPGRADE);
    return -1;
  }
  // An equal or older archive is accepted. A newer one returns 1, which sets it apart from the
  // failures that return -1.
  if (older_than(cur, nw)) {
    fprintf(stderr, "cfgmigrate: the archive (%d.%d) is newer than the firmware (%d.%d), discarded\n", nw.major,
            nw.minor, cur.major, cur.minor);
    run(DISCARD_UPGRADE);
    return 1;
  }
  // The address book reaches the flash only after the version check, so a rejected upload does not
  // change it.
  run("(flash -w -c -f /var/upgrade/AddressBook.tar -d /dev/mtd7)");
  migrate(true, cur);
  return 0;
}
