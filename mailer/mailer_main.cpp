// mailer: sends the notification of one event. Command line: the event name,
// then the values of the template's placeholders. Exit status 0 after a
// completed send (and when there is no template file), 1 after a failure.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "mailer.h"

namespace {
// How long the server may take for each reply (program time).
const long REPLY_WAIT_MS = 60000;
}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: mailer EVENT [VALUE...]\n");
    return 1;
  }
  mail_job job;
  mailer_read_account(MAILER_SMTP_CONF, &job);
  mailer_read_recipients(MAILER_RECIPIENTS, &job, stderr);
  mailer_read_sender(MAILER_SENDER, &job);
  if (mailer_read_template(MAILER_TEMPLATES, argv[1], &job, stderr) < 0) {
    fprintf(stderr, "Could not open the conf file\n");
    return 0;
  }
  if (job.sender.find_first_of("\r\n") != std::string::npos ||
      mailer_address_of(job.sender).find(' ') != std::string::npos) {
    fprintf(stderr, "sender refused (blank or control character in the address)\n");
    return 1;
  }
  std::vector<std::string> values(argv + 2, argv + argc);
  time_t now = time(nullptr);
  mailer_fill(&job, values, now);
  std::string message;
  if (mailer_compose(job, static_cast<long>(now), &message, stderr) != 0) return 1;
  return mailer_send(job, message, REPLY_WAIT_MS, stderr);
}
