// api_users: the SMS-user check of the API interfaces against
// /var/config/user-sms (one user per line: name, password and level, each
// followed by "^|^"; written by confd). Passwords are compared in constant
// time and never copied anywhere else.
#pragma once

#include <string>

enum api_user_level {
  API_USER_NONE = 0,    // no such user, a wrong password, or no readable file
  API_USER_SENDER = 1,  // level "Sender": may send
  API_USER_OTHER = 2,   // any other level: may query status and receive
};

// The level of the user whose name and password both match, scanning every
// line (lines of up to 256 bytes, up to a line that holds only a newline).
// Credentials that are empty, longer than 63 bytes or hold a zero byte, a
// line end or a separator of the appliance's formats never match.
api_user_level api_user_check(const char *users_path, const std::string &user, const std::string &passwd);

// True when a and b are equal; the time taken depends only on their lengths.
bool api_equal_constant_time(const std::string &a, const std::string &b);
