// model: what hardware the program runs on. The gateway model identifier in
// /var/run/model-no gives the modem count; the router model record, derived
// from the same file, gives the WAN ports and the cellular and wireless kinds;
// the boot loader holds the configured model.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define MODEL_NO_PATH "/var/run/model-no"
#define CONFIG_MODEL_PATH "/var/run/config-model"

struct router_model {
  char code[64];      // e.g. "430-W2-CM-XX"; empty until recognised
  char name[64];      // "NR420" or "NR430", "-AP" added for a wireless board
  uint8_t port_kind;  // 1 one-WAN board, 2 two-WAN board, 4 gateway appliance
  uint8_t wan_count;  // 1 or 2
  uint8_t cellular;   // 0 none, 1 "-AM", 2 "-CM"
  uint8_t wireless;   // 0 none, 1 "-WF", 2 "-MM"
};

// The first line of the model file (newline kept) in buf, cut to fit;
// "TG-010G" when the file is missing. Nothing happens for a bad buffer.
char *detect_model_no(char *buf, int length);
char *detect_model_no_from(const char *path, char *buf, int length);

// 8 for "TG080-G...", 4 for "TG040-G...", else 1.
int modem_count_for_model(void);
int modem_count_for_model_from(const char *path);

// Fills the record from the model file: an exact entry of the known-models
// table, else the "-W1"/"-W2", "-AM"/"-CM" and "-WF"/"-MM" markers. 1 when the
// file gave a line; 0 (record at its defaults) otherwise.
int detect_router_model(struct router_model *model);
int detect_router_model_from(const char *path, struct router_model *model);

// The model configured in the boot loader, or "AUTO" (also for a value
// beginning "QKZNET" or a missing tool). buf holds at least 64 bytes; 1.
int read_config_model(char *buf);
// The same with the tool's command line and its output file given.
int read_config_model_with(const char *command, const char *output_path, char *buf);
