// cfgmigrate: carries the configuration over a firmware change (start-up
// mode), restores an uploaded configuration archive (restore mode) and
// detects the board's hardware (-am). Version rules, copies by index, the
// replay of a running configuration to the configuration daemon, and the
// conversions of stored data whose layout changed (cfgmigrate.cpp); the
// archives are vetted by archive_check before tar unpacks them.
#pragma once

#include <string>
#include <vector>

#define CURRENT_VERSION_FILE "/var/config/version"
#define NEW_VERSION_FILE "/var/upgrade/config/version"
#define FACTORY_ARCHIVE "/etc/QKZNET-config.tar"
#define LEFT_ARCHIVE "/var/QKZNET-config.tar"
#define UPLOADED_ARCHIVE "/var/upgrade/TG010-config-AB.tar"

struct fw_version {
  int major = 0, minor = 0;
};

// The version of the first line beginning "Version :" (one character after
// it, then major.minor). 1 read, 0 not.
int cfg_read_version(const char *path, fw_version *v);

// Copies the files named by S/upgradeindex from S to D (both ending in '/').
// Names are single file names, '*' a pattern; a name holding '/' or
// another character the shell would take apart is refused with a message.
void cfg_copy_by_index(const std::string &src, const std::string &dst);

// A line of an old single-modem running configuration as it is replayed:
// "" to skip it, else the text to send.
std::string cfg_convert_old_line(const std::string &line);

// Sends each line of buildrun to the configuration daemon (UDP
// 127.0.0.1:32000) and waits (bounded) for its reply. old: the single-modem
// conversions.
void cfg_replay(const char *buildrun, bool old);

// Converts the outbox file from 4-byte to 8-byte record heads. 0, or -1
// (nothing changed) when it cannot be read or is damaged.
int cfg_convert_outbox(const char *old_path, const char *new_path);

// Adds the encoding field to the trigger records of path (broadcast: the
// record form of the broadcast store). 1 converted, 0 nothing to convert,
// -1 unreadable or damaged (file unchanged).
int cfg_convert_triggers(const char *path, const char *tmp_path, int flag, bool broadcast);

// The hardware detection of -am: the model code written to
// /var/config/model-number.
std::string cfg_detect_hardware();

int cfg_startup();
int cfg_restore();
