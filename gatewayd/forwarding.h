// forwarding: the "set-sms-http" commands: the forwarder's batch interval
// and the switch that turns forwarding of received messages on and off (the
// inbox store is told, the forwarder is started or stopped).
#pragma once

#include "gw_command.h"

extern const char GW_HTTP_SERVER_CONF[];  // "/var/config/http_server_conf"

// The 8-byte switch request to the inbox store: {4, value}, big-endian.
void gw_inbox_switch_request(gw_server &s, int value);

// "set-sms-http" "set-sms-timer" seconds " ": "SUCCESS"; "ERROR" with
// nothing sent or written when the seconds are not 1 to 9 decimal digits.
void fwd_cmd_timer(gw_command &cmd);
// "set-sms-http" "set-sms-status" state " ": "SUCCESS"; "ERROR" with the
// file unchanged when the state is neither "enable" nor "disable".
void fwd_cmd_status(gw_command &cmd);
