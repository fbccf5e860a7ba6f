// send_broadcast: broadcast jobs for the driver or a slave, or queued while
// the driver is busy.
#include "send_broadcast.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "fd.h"
#include "job_file.h"
#include "job_route.h"
#include "job_file_format.h"
#include "outbox_record_format.h"
#include "parsing.h"
#include "request_file_format.h"
#include "send_request.h"
#include "trace.h"

namespace {

// With no slash the whole path comes back; "/a/b/c" gives "c".
std::string base_name(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Parks a broadcast as a text file and registers its path and size with the job queue; no job file
// or outbox record is made here.
void queue_while_busy(job_state &st, const job_broadcast_job &job) {
  job_route route;
  route.msgid = job.msgid;
  // The file name carries modem 0, while the modem that was asked for travels in the file's
  // content.
  route.modem = 0;
  route.priority = job.priority;
  std::string path = st.paths.pending_broadcast + job_route_suffix(route, JOB_ROUTE_WITH_MSGID);
  broadcast_fields b;
  b.msgid = job.msgid;
  b.modem = job.modem;
  b.encoding = job.encoding;
  b.sender = job.sender;
  b.text = job.text;
  b.recipients = job.recipients;
  std::string content = broadcast_text_build(b);
  // Set before the write, so the veto stands whether or not the file can be written.
  st.broadcast_veto = true;
  if (gw_write_regular_file(path.c_str(), content.data(), content.size()) != 0) {
    GW_TRACE("cannot write %s\n", path.c_str());
    return;
  }
  // An empty sender or one beginning with '0' does not count as a phone; send_build_broadcast
  // applies the same test.
  bool from_phone = !job.sender.empty() && job.sender[0] != '0';
  job_queue_broadcast(st, path.c_str(), static_cast<long>(content.size()), from_phone ? 1 : 0);
}

}  // namespace

std::string broadcast_job_notice(bool api, int modem, const char *job_path) {
  std::string notice = api ? std::string("api ") + job_path
                           : std::string("ISABROADCASTTRIGGER ") + std::to_string(modem) + " " + job_path;
  // The first resize cuts a long notice or pads a short one with NULs; the second adds the last
  // NUL. The result therefore has a fixed size and ends in a NUL.
  notice.resize(JOB_BROADCAST_NOTICE - 1);  // cut to 119 characters
  notice.resize(JOB_BROADCAST_NOTICE, '\0');
  return notice;
}

// Builds a job file and its outbox record, then publishes them. With for_balancer set, the busy
// check is skipped, a phone sender is not added as a recipient, and the record is set aside.
void send_build_broadcast(job_state &st, const job_broadcast_job &job, int for_balancer) {
  st.broadcast_veto = false;
  if (!for_balancer && st.driver_busy != 0) {
    queue_while_busy(st, job);
    return;
  }

  // Stays empty on every early return below, and is filled only once both files are written.
  st.job_path[0] = '\0';
  std::string text;
  for (char c : job.text)
    if (c != '\r') text.push_back(c);

  std::string base = job_temp_name(st);
  std::string record_base = job_temp_name(st);
  job_route route;
  route.msgid = job.msgid;
  route.modem = static_cast<int>(job.modem);
  route.priority = job.priority;
  std::string path = base + job_route_suffix(route, JOB_ROUTE_WITH_MSGID);
  if (base.empty() || record_base.empty() || path.size() >= SEND_JOB_PATH_SIZE) {
    st.write_failed = base.empty() || record_base.empty();
    return;
  }
  // Only the last component of the second temporary name is used, placed in the outbox directory.
  std::string record = st.paths.outbox_dir + "/" + base_name(record_base);

  std::string recipient_text;
  uint32_t count = 0;
  bool phone = !job.sender.empty() && job.sender[0] != '0';
  bool sender_first = phone && !for_balancer;
  if (sender_first) {
    recipient_text += "," + job.sender;
    count = 1;
  }
  send_recipients set;
  // The record lists group names, the job file their numbers: sender "+123" with "A]|[B]|[" gives
  // ",+123,A,B".
  for (const std::string &g : gw_split_list(job.recipients, "]|[")) {
    if (g.empty()) continue;
    recipient_text += "," + g;
    if (st.book.group_members) st.book.group_members(g, [&set](const std::string &n) { set.add_expanded(n); });
  }
  // A leading sender and three collected numbers make 4, matching the numbers written after the
  // head.
  count += static_cast<uint32_t>(set.numbers.size());
  // Nothing has been written yet, so there are no files to remove.
  if (count == 0) {
    st.broadcast_no_recipient = true;
    st.broadcast_veto = true;
    return;
  }

  // The sender of a phone trigger first, then the group members.
  std::string bytes;
  job_file_build_head(bytes, count, job.encoding, text);
  if (sender_first) job_file_add_number(bytes, job.sender);
  for (const std::string &n : set.numbers) job_file_add_number(bytes, n);
  if (gw_write_regular_file(path.c_str(), bytes.data(), bytes.size()) != 0) {
    unlink(path.c_str());
    st.write_failed = true;
    return;
  }
  outbox_record_fields fields;
  fields.recipients = recipient_text;
  fields.handler = for_balancer ? 1 : 0;
  fields.encoding = job.encoding;
  fields.msgid = job.msgid;
  fields.text = text;
  fields.owner = st.owner;
  std::string rec = outbox_record_build(fields);
  if (gw_write_regular_file(record.c_str(), rec.data(), rec.size()) != 0) {
    unlink(record.c_str());
    // The job file goes too, so no job is left without its record.
    unlink(path.c_str());
    st.write_failed = true;
    return;
  }
  snprintf(st.job_path, sizeof st.job_path, "%s", path.c_str());
  if (for_balancer) {
    st.set_aside_record = record;
  } else {
    // A queued broadcast's job: what goes to the peers is noted before it goes.
    if (st.handout_active)
      job_write_handout(st, outbox_add_request(record), broadcast_job_notice(job.api, job.modem, st.job_path));
    send_outbox_add(st, record);
    // Sends the next non-balancer broadcast to queue_while_busy while this stays nonzero.
    st.driver_busy = 1;  // a slave's job leaves the local driver as it is
  }
}
