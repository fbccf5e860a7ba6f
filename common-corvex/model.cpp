// model: the gateway model identifier, the router model record with its
// known-models table, and the boot loader's configured model.
#include "model.h"

#include <stdio.h>
#include <string.h>

#include "command.h"
#include "fd.h"

namespace {

// Derives the modem count and the router model from the first line of an identifier file. An exact
// table match settles the router model; otherwise its code and name are pieced together from
// markers in the line. The configured model comes from the output of a shell command instead. The
// functions without a path or command argument pass fixed ones to their _from and _with
// counterparts, which do the work.
struct known_model {
  const char *code;
  const char *name;
  uint8_t port_kind, wan_count, cellular, wireless;
};

// Exact identifiers; the table ends at the first code shorter than two characters.
const known_model known_models[] = {
    {"AUTO", "AUTO", 0, 0, 0, 0},
    {"420-W1-CM-XX", "TG040-080", 4, 1, 2, 0},
    {"", "", 0, 0, 0, 0},
};

// These values stay in place when detection returns 0; code is then empty.
void set_defaults(router_model *m) {
  memset(m, 0, sizeof *m);
  m->port_kind = 1;
  m->wan_count = 1;
  m->cellular = 2;
  m->wireless = 0;
  snprintf(m->name, sizeof m->name, "NR420");
}

// field must already be terminated; text that does not fit is cut.
void append(char *field, size_t size, const char *text) {
  size_t len = strlen(field);
  snprintf(field + len, size - len, "%s", text);
}

}  // namespace

char *detect_model_no_from(const char *path, char *buf, int length) {
  if (!buf || length <= 0) return buf;
  gw_unique_file in(fopen(path, "re"));
  if (!in) {
    snprintf(buf, static_cast<size_t>(length), "%s", "TG-010G");
    return buf;
  }
  char line[64];
  // On an empty file buf keeps what it held, so the caller has to initialize it, as
  // modem_count_for_model_from does.
  if (!fgets(line, sizeof line, in.get())) {
    perror("detect_model_no: fgets");
    return buf;
  }
  // The newline stays in buf, which a caller comparing whole strings must allow for.
  snprintf(buf, static_cast<size_t>(length < 64 ? length : 64), "%s", line);
  return buf;
}

char *detect_model_no(char *buf, int length) { return detect_model_no_from(MODEL_NO_PATH, buf, length); }

int modem_count_for_model_from(const char *path) {
  char id[64] = "";
  detect_model_no_from(path, id, sizeof id);
  // Only the seven-character prefix counts, so suffixes and the newline do not matter. The
  // missing-file fallback "TG-010G" matches neither prefix and gives 1.
  if (strncmp(id, "TG080-G", 7) == 0) return 8;
  if (strncmp(id, "TG040-G", 7) == 0) return 4;
  return 1;
}

int modem_count_for_model(void) { return modem_count_for_model_from(MODEL_NO_PATH); }

int detect_router_model_from(const char *path, router_model *m) {
  if (!m) return 0;
  set_defaults(m);
  gw_unique_file in(fopen(path, "re"));
  char line[64];
  if (!in || !fgets(line, sizeof line, in.get())) return 0;
  // The table comparison is exact, so a newline left on would defeat every match.
  line[strcspn(line, "\n")] = '\0';

  // The table goes first because its values can differ from the derived ones: "420-W1-CM-XX" gets
  // port_kind 4 here, but the markers would give 1.
  for (const known_model *k = known_models; strlen(k->code) >= 2; k++) {
    if (strcmp(line, k->code) != 0) continue;
    snprintf(m->code, sizeof m->code, "%s", k->code);
    snprintf(m->name, sizeof m->name, "%s", k->name);
    m->port_kind = k->port_kind;
    m->wan_count = k->wan_count;
    m->cellular = k->cellular;
    m->wireless = k->wireless;
    return 1;
  }

  // This step sets code and the later ones append, so the order matters. "420-W1-AM-WF" builds
  // "420-W1", "-AM", "-WF" and the name "NR420-AP". With neither marker the defaults stay and code
  // starts empty.
  if (strstr(line, "-W2")) {
    m->port_kind = 2, m->wan_count = 2;
    snprintf(m->name, sizeof m->name, "NR430");
    snprintf(m->code, sizeof m->code, "430-W2");
  } else if (strstr(line, "-W1")) {
    m->port_kind = 1, m->wan_count = 1;
    snprintf(m->name, sizeof m->name, "NR420");
    snprintf(m->code, sizeof m->code, "420-W1");
  }
  if (strstr(line, "-AM")) {
    m->cellular = 1;
    append(m->code, sizeof m->code, "-AM");
  } else if (strstr(line, "-CM")) {
    m->cellular = 2;
    append(m->code, sizeof m->code, "-CM");
  } else {
    m->cellular = 0;
    append(m->code, sizeof m->code, "-XX");
  }
  if (strstr(line, "-WF")) {
    m->wireless = 1;
    append(m->code, sizeof m->code, "-WF");
    append(m->name, sizeof m->name, "-AP");
  } else if (strstr(line, "-MM")) {
    m->wireless = 2;
    append(m->code, sizeof m->code, "-MM");
  } else {
    m->wireless = 0;
    append(m->code, sizeof m->code, "-XX");
  }
  return 1;
}

int detect_router_model(router_model *m) { return detect_router_model_from(MODEL_NO_PATH, m); }

int read_config_model_with(const char *command, const char *output_path, char *buf) {
  char line[256];
  snprintf(line, sizeof line, "%s > %s", command, output_path);
  // The exit status is not used. The shell empties the output file before the command starts, so a
  // command that prints nothing ends in "AUTO".
  gw_run_shell(line);
  char model[64] = "";
  gw_unique_file in(fopen(output_path, "re"));
  bool got = in && fgets(model, sizeof model, in.get());
  if (got) {
    size_t len = strlen(model);
    if (len > 0) model[len - 1] = '\0';  // the newline
  }
  if (!got || model[0] == '\0' || strncmp(model, "QKZNET", 6) == 0 || strcmp(model, "AUTO") == 0)
    snprintf(model, sizeof model, "AUTO");
  // buf must hold 64 bytes; no size is passed in.
  snprintf(buf, 64, "%s", model);
  return 1;
}

int read_config_model(char *buf) {
  return read_config_model_with("redboot_config -r -n model_number", CONFIG_MODEL_PATH, buf);
}
