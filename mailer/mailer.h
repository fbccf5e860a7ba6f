// mailer: one notification e-mail per run. The settings of the
// administrator's mail account and the message templates (one block per
// event) are read from /var/config; the message is composed as MIME with
// Base64 text and attachments and sent over SMTP. This header holds the
// reading and composing steps (mailer.cpp) and the SMTP dialogue
// (mailer_smtp.cpp); mailer_main.cpp runs them.
#pragma once

#include <stdio.h>
#include <time.h>

#include <string>
#include <vector>

#define MAILER_SMTP_CONF "/var/config/admin_email.conf"
#define MAILER_RECIPIENTS "/var/config/admin_emailid"
#define MAILER_SENDER "/var/config/admin_from_emailid"
#define MAILER_TEMPLATES "/var/config/admin_appl_file"

// What one run sends and where.
struct mail_job {
  std::string host = "localhost";
  std::string port;
  std::string user, password;
  std::string sender;
  std::vector<std::string> to;        // Cc, Bcc and Reply-To are never filled
  std::string subject;
  bool has_subject = false;
  std::string body;
  std::vector<std::string> attachments;
};

// Host, port and (when "auth" is "enable") user name and password from the
// account settings file. A missing file leaves the defaults.
void mailer_read_account(const char *path, mail_job *job);

// The recipients: every line, joined with commas and split at commas, empty
// entries dropped; each entry is written to diag as "split_opt[%d]: '%s'\n".
// An entry that holds a control character, or whose address (the part
// between '<' and '>', else the whole entry) holds a blank, is refused with a
// message on diag: it could otherwise add header lines or SMTP commands.
// -1 when the file is missing ("Cannot open emailid file\n"), else 0.
int mailer_read_recipients(const char *path, mail_job *job, FILE *diag);

// The sender: the first line of path; the running user's account name and
// the host name joined by '@' when the file is missing or that line empty.
void mailer_read_sender(const char *path, mail_job *job);

// The template block of event: subject, attachments (each must exist: a
// missing one is reported as "cannot find the file %s\n" and ends the
// reading, the rest of the block unread) and body. 1 read, 0 no block of
// that name, -1 the file is missing.
int mailer_read_template(const char *path, const std::string &event, mail_job *job, FILE *diag);

// Replaces each "%s" of subject and then body, in order, by the next of
// values (empty once they run out); the body is then prefixed with the time
// line of now. Control characters of the subject become blanks.
void mailer_fill(mail_job *job, const std::vector<std::string> &values, time_t now);

// Base64 of data in lines of 71 characters joined by "\r\n".
std::string mailer_base64_lines(const std::string &data);
// Plain Base64 (no line breaks).
std::string mailer_base64(const std::string &data);

// The address of an entry: the part between '<' and '>' when it holds one.
std::string mailer_address_of(const std::string &entry);

// The whole message (headers and parts) with boundary number stamp. 0, or -1
// with a message on diag when an attachment cannot be read.
int mailer_compose(const mail_job &job, long stamp, std::string *out, FILE *diag);

// Sends message over SMTP: 0 sent, 1 failed (the failed step on diag). Every
// wait for the server is bounded (reply_ms, program time).
int mailer_send(const mail_job &job, const std::string &message, long reply_ms, FILE *diag);
