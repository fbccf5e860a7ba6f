// webapi_probe: a test driver that calls the interfaces as the web server
// does, one request per run, for the system tests of a booted appliance:
//   webapi_probe http PATH QUERY [CLIENT]   prints the HTTP status, a newline and the body
//   webapi_probe tcp LINE [CLIENT]          prints the TCP answer
// Not installed on the appliance; the tests copy it into the board directory.
#include <stdio.h>
#include <string.h>

#include <string>

#include "webapi.h"

int main(int argc, char **argv) {
  if (argc >= 4 && strcmp(argv[1], "http") == 0) {
    api_reload_settings();
    api_answer a = api_http_request(argv[2], argv[3], argc > 4 ? argv[4] : "127.0.0.1");
    printf("%d\n", a.status);
    fwrite(a.body.data(), 1, a.body.size(), stdout);
    return 0;
  }
  if (argc >= 3 && strcmp(argv[1], "tcp") == 0) {
    api_reload_settings();
    std::string answer = api_tcp_request(argv[2], argc > 3 ? argv[3] : "127.0.0.1");
    fwrite(answer.data(), 1, answer.size(), stdout);
    return 0;
  }
  fprintf(stderr, "usage: webapi_probe http PATH QUERY [CLIENT] | tcp LINE [CLIENT]\n");
  return 2;
}
