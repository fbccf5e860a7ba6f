// jobs: the driver's FIFO of job notices, the unfinished-jobs and progress
// files that let a restarted driver take its queue up again, the job request
// to gatewayd, and the processing of a job file one recipient per main-loop
// turn (sending through sendsms.h, reports through reports.h).
#include "jobs.h"

#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "byte_order.h"
#include "fd.h"
#include "job_file_format.h"
#include "job_route.h"
#include "modemd.h"
#include "parsing.h"
#include "receive.h"
#include "reports.h"
#include "sendsms.h"
#include "trace.h"
#include "utilities.h"

namespace {

const char signal_strength_job[] = "/var/config/signal_strength";
const char broadcast_prefix[] = "ISABROADCASTTRIGGER";
const size_t recipient_size = JOB_FILE_NUMBER_SIZE;

// The name is cut to the field, as the job list keeps it.
void set_name(job_entry *e, const char *name) {
  size_t n = strnlen(name, sizeof e->name - 1);
  memcpy(e->name, name, n);
  e->name[n] = '\0';
}

// The first 16-bit flag of hp_jobexist; gatewayd writes the flags in the
// board's byte order (big-endian), as every shared layout.
uint16_t hp_first_flag() {
  if (!md.hp_jobexist) return 0;
  unsigned char b[2] = {md.hp_jobexist[0], md.hp_jobexist[1]};
  return be_get16(b);
}

// Replaced whole, never truncated in place: a driver killed while writing it
// must leave the old position, not an empty file that would send the job
// again from its first recipient.
void write_progress(uint32_t pos) {
  char text[16];
  int len = snprintf(text, sizeof text, "%u\n", pos);
  gw_replace_file(md.paths.progress_file.c_str(), text, static_cast<size_t>(len), 0644);
}

// Opens the job file and reads its header and text. false when it cannot be
// opened. A broadcast-trigger job's name carries a message id (0), the modem
// index and the priority, as an API job's does.
bool open_job(job_entry *head, bool broadcast) {
  running_job &job = md.job;
  // Only a regular file of its own name: a link is not followed, and a
  // FIFO neither blocks the open nor is read.
  int fd = gw_open(head->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (fd < 0) return false;
  struct stat own;
  if (fstat(fd, &own) != 0 || !S_ISREG(own.st_mode)) {
    close(fd);
    return false;
  }
  unsigned char header[JOB_FILE_HEAD_SIZE];
  ssize_t n = gw_read(fd, header, sizeof header);
  job_file_head h;
  job_file_parse_head(header, n > 0 ? static_cast<size_t>(n) : 0, &h);  // a short head reads as zeros
  job.encoding = h.encoding;
  uint32_t length = h.text_length;
  struct stat st;
  uint32_t avail = fstat(fd, &st) == 0 && st.st_size > JOB_FILE_HEAD_SIZE
                       ? static_cast<uint32_t>(st.st_size - JOB_FILE_HEAD_SIZE)
                       : 0;
  if (length > avail) length = avail;
  std::string text(length, '\0');
  ssize_t got = length ? gw_read(fd, &text[0], length) : 0;
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  text.resize(strlen(text.c_str()));  // the text ends at its first zero byte
  job.text = text;
  job.fd = fd;
  split_plan plan = plan_split(job.encoding, static_cast<int>(length));
  job.split = plan.split;
  job.part_size = plan.part_size;
  job.parts = plan.parts;

  job_route route =
      job_route_of_job(head->name, job.api || broadcast ? JOB_ROUTE_WITH_MSGID : JOB_ROUTE_WITHOUT_MSGID);
  job.priority = static_cast<int16_t>(route.priority);
  if (head->resume_offset) lseek(fd, head->resume_offset, SEEK_SET);
  job.since_check = 0;
  return true;
}

void close_job() {
  running_job &job = md.job;
  if (job.fd >= 0) close(job.fd);
  job.fd = -1;
  job.text.clear();
}

void api_outcome(int sent) {
  running_job &job = md.job;
  if (!job.api) return;
  if (sent == 1)
    job.api_result = job.api_result == -1 ? 0 : job.api_result == 4 ? 1 : job.api_result;
  else
    job.api_result = job.api_result == -1 ? 4 : job.api_result == 0 ? 1 : job.api_result;
}

void report_api_end(int16_t result) {
  running_job &job = md.job;
  if (!job.api) return;
  report_api_result(job.api_id, result);
  job.api_result = -1;
  job.api = 0;
}

// The job's file, its line in the unfinished-jobs file and its progress go
// before the driver asks for the next job: whoever takes that request as the
// end of the job finds it finished.
void end_job(job_entry *head) {
  close_job();
  if (md.charset_switch_state == CHARSET_SWITCHED_FOR_JOB) restore_charset();
  remove_from_jobs_file(head->name);
  unlink(head->name);
  head->done = 0;
  write_progress(0);
  md.job.notice.clear();
  request_next_job();
  report_api_end(md.job.api_result);
  queue_pop();
}

// A running job of priority 1 or 2 gives way to a waiting priority-3 job:
// it leaves the queue with its progress and comes back when that job is done.
void yield_to_priority_job(job_entry *head) {
  running_job &job = md.job;
  job.preempted = 1;
  job.priority = -1;
  close_job();
  if (md.charset_switch_state == CHARSET_SWITCHED_FOR_JOB) restore_charset();
  set_name(head, job.notice.c_str());
  // Its API result goes with it; the job that runs meanwhile has its own.
  head->api_result = job.api ? job.api_result : -1;
  job.api = 0;
  job.api_result = -1;
  md.queue_head = head->next;
  if (!md.queue_head) md.queue_tail = nullptr;
  head->next = nullptr;
  job.preempted_entry = head;
  request_next_job();
}

}  // namespace

const char *job_notice_path(const char *notice, bool *api, bool *broadcast) {
  bool from_api = gw_starts_with(notice, "api ");
  const char *path = notice + (from_api ? 4 : 0);
  bool from_phone = gw_starts_with(path, broadcast_prefix);
  if (from_phone) {
    size_t len = strlen(path);
    path += len < 22 ? len : 22;
  }
  if (api) *api = from_api;
  if (broadcast) *broadcast = from_phone;
  return path;
}

bool job_notice_accepted(const char *notice) {
  if (strlen(notice) >= sizeof(job_entry{}.name)) return false;  // the queue would keep a shorter name
  bool api = false, broadcast = false;
  const char *path = job_notice_path(notice, &api, &broadcast);
  if (broadcast) {
    // "ISABROADCASTTRIGGER", a blank, the modem digit, a blank.
    const char *form = notice + (api ? 4 : 0) + strlen(broadcast_prefix);
    if (form[0] != ' ' || !isdigit(static_cast<unsigned char>(form[1])) || form[2] != ' ') return false;
  }
  job_route_form route = api || broadcast ? JOB_ROUTE_WITH_MSGID : JOB_ROUTE_WITHOUT_MSGID;
  return job_route_is_job_path(path, route, md.paths.job_dir.c_str());
}

job_entry *queue_append(const char *name) {
  job_entry *e = new job_entry{};
  set_name(e, name);
  e->api_result = -1;
  if (md.queue_tail)
    md.queue_tail->next = e;
  else
    md.queue_head = e;
  md.queue_tail = e;
  return e;
}

void queue_pop(void) {
  job_entry *e = md.queue_head;
  if (!e) return;
  md.queue_head = e->next;
  if (!md.queue_head) md.queue_tail = nullptr;
  delete e;
}

void queue_clear(void) {
  while (md.queue_head) queue_pop();
  delete md.job.preempted_entry;
  md.job.preempted_entry = nullptr;
}

namespace {

size_t queued_jobs() {
  size_t n = 0;
  for (const job_entry *e = md.queue_head; e; e = e->next) n++;
  return n;
}

bool already_queued(const char *notice) {
  for (const job_entry *e = md.queue_head; e; e = e->next)
    if (strcmp(e->name, notice) == 0) return true;
  const job_entry *held = md.job.preempted_entry;
  return held && strcmp(held->name, notice) == 0;
}

}  // namespace

int job_intake(const char *notice) {
  // A notice already queued (handed over again) or one past the bound is not
  // taken: the queue and the unfinished-jobs file hold each job once, and
  // no more than the bound. A notice whose file is missing is queued: its
  // turn drops it and asks gatewayd for the next job, which gatewayd waits
  // for.
  if (already_queued(notice)) return -1;
  if (queued_jobs() >= JOBS_QUEUE_MAX) {
    GW_TRACE("job notice %.60s: %d jobs queued already, not queued", notice, JOBS_QUEUE_MAX);
    return -1;
  }
  queue_append(notice);
  gw_unique_file f(fopen(md.paths.unfinished_jobs.c_str(), "ae"));
  if (f) fprintf(f.get(), "%s\n", notice);
  return 0;
}

void request_next_job(void) {
  if (hp_first_flag() != 1 && md.job.preempted && md.job.preempted_entry) {
    job_entry *e = md.job.preempted_entry;
    md.job.preempted_entry = nullptr;
    md.job.preempted = 0;
    if (md.queue_tail)
      md.queue_tail->next = e;
    else
      md.queue_head = e;
    md.queue_tail = e;
    return;
  }
  sendmessagetogatewayd("P_JB", 4);
}

int job_file_open(void) { return md.job.fd >= 0; }

void jobs_reset_state(void) {
  md.job.priority = 0;
  md.job.preempted = 0;
  md.job.preempted_entry = nullptr;
}

void remove_from_jobs_file(const char *path) {
  const std::string &target = md.paths.unfinished_jobs;
  gw_unique_file in(fopen(target.c_str(), "re"));
  if (!in) return;
  std::string temp = target + ".tmp";
  gw_unique_file out(fopen(temp.c_str(), "we"));
  if (!out) return;
  char line[100];
  while (fgets(line, sizeof line, in.get()))
    if (!strstr(line, path)) fputs(line, out.get());
  if (fclose(out.release()) == 0) rename(temp.c_str(), target.c_str());
}

namespace {

// Job files that gatewayd handed out but whose notice no driver took (sent
// while none listened, or left unread in the job port of a driver that was
// killed): every driver job file in the job directory is a job handed out,
// so the ones not queued are queued now, oldest first. The notice is built
// again from the name: a plain job, an API job (a message id), or a
// broadcast-trigger job (message id 0).
void queue_handed_out_job_files() {
  DIR *d = opendir(md.paths.job_dir.c_str());
  if (!d) return;
  std::vector<std::pair<struct timespec, std::string>> found;
  while (struct dirent *e = readdir(d)) {
    std::string path = md.paths.job_dir + "/" + e->d_name;
    std::string notice;
    if (job_route_is_job_path(path.c_str(), JOB_ROUTE_WITHOUT_MSGID, md.paths.job_dir.c_str())) {
      notice = path;
    } else if (job_route_is_job_path(path.c_str(), JOB_ROUTE_WITH_MSGID, md.paths.job_dir.c_str())) {
      job_route route = job_route_of_job(path.c_str(), JOB_ROUTE_WITH_MSGID);
      notice = route.msgid ? "api " + path : "ISABROADCASTTRIGGER " + std::to_string(route.modem % 10) + " " + path;
    } else {
      continue;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !job_notice_accepted(notice.c_str())) continue;
    bool queued = false;
    for (const job_entry *q = md.queue_head; q && !queued; q = q->next)
      queued = path == job_notice_path(q->name, nullptr, nullptr);
    if (!queued) found.push_back({st.st_mtim, notice});
  }
  closedir(d);
  std::sort(found.begin(), found.end(), [](const auto &x, const auto &y) {
    return x.first.tv_sec != y.first.tv_sec ? x.first.tv_sec < y.first.tv_sec : x.first.tv_nsec < y.first.tv_nsec;
  });
  for (const auto &f : found) {
    GW_TRACE("job file handed out without a notice taken: %s queued", f.second.c_str());
    job_intake(f.second.c_str());
  }
}

}  // namespace

void process_unfinished_jobs(void) {
  job_entry *first = nullptr;
  bool dropped = false;
  gw_unique_file f(fopen(md.paths.unfinished_jobs.c_str(), "re"));
  if (f) {
    char line[100];
    while (fgets(line, sizeof line, f.get())) {
      bool whole = strchr(line, '\n') != nullptr;
      line[strcspn(line, "\n")] = '\0';
      if (!whole) {
        // A line longer than any notice: skip the rest of it.
        int c;
        while ((c = fgetc(f.get())) != EOF && c != '\n') {
        }
        dropped = true;
        continue;
      }
      if (!line[0]) continue;
      // Jobs whose file is gone, repeats and lines past the bound are left
      // out, and the file is written again without them.
      if (access(job_notice_path(line, nullptr, nullptr), F_OK) != 0 || already_queued(line) || queued_jobs() >= JOBS_QUEUE_MAX) {
        dropped = true;
        continue;
      }
      job_entry *e = queue_append(line);
      if (!first) first = e;
    }
  }
  if (dropped) {
    GW_TRACE("unfinished jobs without a job file or beyond %d left out", JOBS_QUEUE_MAX);
    std::string text;
    for (const job_entry *e = md.queue_head; e; e = e->next) {
      if (gw_starts_with(e->name, signal_strength_job)) continue;
      text += e->name;
      text += '\n';
    }
    std::string temp = md.paths.unfinished_jobs + ".tmp";
    if (gw_write_file(temp.c_str(), text.data(), text.size()) == 0) rename(temp.c_str(), md.paths.unfinished_jobs.c_str());
  }
  queue_handed_out_job_files();
  std::string pos;
  if (first && gw_read_file(md.paths.progress_file.c_str(), pos, 64) == 0) {
    unsigned long offset = strtoul(pos.c_str(), nullptr, 10);
    if (offset) first->resume_offset = static_cast<uint32_t>(offset);
  }
}

namespace {

// One step of the job at the queue head (send_new_sms). True when the head's
// job file could not be opened: it is dropped (its API id, for an API job,
// goes to *failed_api) and the next head may be tried in the same turn.
bool job_step(std::vector<unsigned> *failed_api) {
  job_entry *head = md.queue_head;
  if (!head) return false;
  running_job &job = md.job;

  if (job.fd < 0) {
    // The notice's prefixes are looked at on every turn until the job
    // starts, but the entry keeps its notice text until then, so that a job
    // waiting for the SIM does not lose its "api " form.
    bool api = false, broadcast = false;
    const char *path = job_notice_path(head->name, &api, &broadcast);
    if (gw_starts_with(path, signal_strength_job)) {
      query_signal_strength();
      queue_pop();
      return false;
    }
    if (!md.sim_ready) return false;

    job.notice = head->name;
    // The API state belongs to this job alone: a job from elsewhere starts
    // with none, and one that yielded takes back the result it had.
    job.api = api ? 1 : 0;
    job.api_result = api ? head->api_result : -1;
    job.api_id = 0;
    if (api) job.api_id = job_route_of_job(path, JOB_ROUTE_WITH_MSGID).msgid;
    head->api_result = -1;
    memmove(head->name, path, strlen(path) + 1);

    if (!open_job(head, broadcast)) {
      // Nothing of it can run: its line goes too, or every later start of
      // the driver would try it again.
      remove_from_jobs_file(head->name);
      unlink(head->name);
      head->done = 0;
      queue_pop();
      if (job.api) failed_api->push_back(job.api_id);
      job.api = 0;
      job.api_result = -1;
      job.notice.clear();
      return true;
    }
  }

  if (!md.sim_ready) return false;
  unsigned char record[recipient_size];
  if (gw_read(job.fd, record, sizeof record) != static_cast<ssize_t>(sizeof record)) {
    end_job(head);
    return false;
  }
  char recipient[recipient_size + 2];
  job_file_parse_number(record, recipient);

  const char *start = job.text.c_str();
  const char *pos = start;
  size_t left = job.text.size();
  for (int k = 1; k <= job.parts; k++) {
    if (md.charset_switch_state != CHARSET_SWITCHED_FOR_JOB && job.encoding != md.configured_charset) {
      switch_charset(job.encoding);
      charset_switch_to(CHARSET_SWITCHED_FOR_JOB);
    }
    size_t take = job.split ? (left < static_cast<size_t>(job.part_size) ? left : job.part_size) : left;
    std::string message = job.split ? part_header(job.encoding, k, job.parts) : std::string();
    message.append(pos, take);
    std::vector<char> text(message.begin(), message.end());
    text.push_back('\0');
    char number[recipient_size + 2];
    memcpy(number, recipient, sizeof number);
    int result = sendsms(number, text.data());
    if (result == -1) {
      interrupted_message &rec = md.interrupted;
      rec.pending = 1;
      snprintf(rec.number, sizeof rec.number, "%s", recipient);
      rec.text = start;
      rec.encoding = job.encoding;
      rec.parts = static_cast<uint8_t>(job.parts);
      rec.part_no = static_cast<uint8_t>(k);
      rec.part_size = job.part_size;
      head->resume_offset = static_cast<uint32_t>(lseek(job.fd, 0, SEEK_CUR));
      return false;
    }
    pos += take;
    left -= take;
    api_outcome(result);
    if (k == job.parts) {
      head->done++;
      head->resume_offset = static_cast<uint32_t>(lseek(job.fd, 0, SEEK_CUR));
      write_progress(head->resume_offset);
    }
    discard_serial_input();
    tcflush(md.serial_fd, TCOFLUSH);
    if (md.pending_sweep) {
      process_rec_unread();
      md.pending_sweep = 0;
    }
  }

  if (++job.since_check > 9) {
    job.since_check = 0;
    if (job.priority != 3 && hp_first_flag() == 1 && !job.preempted) yield_to_priority_job(head);
  }
  return false;
}

}  // namespace

void send_new_sms(void) {
  // Queued jobs whose files are gone are dropped in one turn, with one job
  // request for all of them, then each API job's result 4.
  std::vector<unsigned> failed_api;
  bool dropped = false;
  for (int n = 0; n <= JOBS_QUEUE_MAX && job_step(&failed_api); n++) dropped = true;
  if (!dropped) return;
  request_next_job();
  for (unsigned id : failed_api) report_api_result(id, 4);
}
