// formpost: the CGI program behind every form of the web interface. The web
// server runs it once per POST with the form on standard input and
// CONTENT_LENGTH and REMOTE_ADDR in the environment; the login secret it
// chose for a login post comes in GW_LOGIN_SECRET.
#include <stdio.h>
#include <stdlib.h>

#include "cgi_common_api.h"
#include "formpost_core.h"

int main() {
  formpost_env env;
  const char *addr = getenv("REMOTE_ADDR");
  env.remote_addr = addr ? addr : "";
  const char *secret = getenv(SESSION_SECRET_ENV);
  if (secret) env.login_secret = secret;
  return formpost_run(stdin, stdout, getenv("CONTENT_LENGTH"), env);
}
