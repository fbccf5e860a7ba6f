// forwarding: forwarder interval and forwarding switch.
#include "forwarding.h"

#include <string.h>

#include "Parse_Cgi.h"
#include "byte_order.h"
#include "cli_common_api.h"
#include "gatewayd.h"
#include "received_message.h"
#include "trace.h"
#include "utilities.h"

const char GW_HTTP_SERVER_CONF[] = "/var/config/http_server_conf";

void gw_inbox_switch_request(gw_server &s, int value) {
  unsigned char request[8];
  be_put32(request, 4);
  be_put_i32(request + 4, value);
  // In order with the messages, kept while the store is away.
  if (gw_inbox_send(s, {std::string(reinterpret_cast<char *>(request), sizeof request)}) == HANDOVER_REFUSED)
    GW_TRACE("switch request to the inbox store failed");
}

void fwd_cmd_timer(gw_command &cmd) {
  gw_cutter cut(cmd.rest);
  std::string seconds;
  if (!cut.cut(" ", seconds)) {
    cmd.reply = gw_message(cmd.server);
    return;
  }
  // The seconds go into the forwarder's notice before its "^|^" and into a
  // key=value line: a decimal number and nothing else.
  if (seconds.empty() || seconds.size() > 9 || seconds.find_first_not_of("0123456789") != std::string::npos) {
    cmd.reply = "ERROR";
    return;
  }
  std::string notice = "set-sms-timer  " + seconds + "^|^";
  cmd.server.fx.unix_send(-1, "/var/run/UNIXSOCKETHTTP", notice.c_str(), notice.size() + 1);
  gw_rewrite_key_value(GW_HTTP_SERVER_CONF, "timeout", seconds.c_str());
  cmd.reply = "SUCCESS";
}

void fwd_cmd_status(gw_command &cmd) {
  gw_cutter cut(cmd.rest);
  std::string state;
  if (!cut.cut(" ", state)) {
    cmd.reply = gw_message(cmd.server);
    return;
  }
  // The state becomes the "status" line of the file: one of the two states.
  if (state != "enable" && state != "disable") {
    cmd.reply = "ERROR";
    return;
  }
  char old_state[64] = "";
  cli_read_key_value(GW_HTTP_SERVER_CONF, "status", old_state, sizeof old_state);
  gw_rewrite_key_value(GW_HTTP_SERVER_CONF, "status", state.c_str());
  gw_server &s = cmd.server;
  if (state == "disable" && strcmp(old_state, "enable") == 0) {
    gw_inbox_switch_request(s, 0);
    s.fx.run_shell("killall -TERM forwarder");
  } else if (state == "enable" && strcmp(old_state, "disable") == 0) {
    gw_inbox_switch_request(s, 1);
    s.fx.sleep_seconds(2);
    s.fx.run_shell("(/bin/forwarder >/dev/null 2>&1) &");
  }
  cmd.reply = "SUCCESS";
}
