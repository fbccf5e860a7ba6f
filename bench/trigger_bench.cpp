// trigger_bench: the trigger road in process. (1) A broadcast trigger to a
// 20,000-member group, timed from the driver's "SMSG" report entering
// gatewayd's driver-message path to the job notice arriving on a UDP socket
// that stands in for the driver's job port, beside the same fan-out through
// "send-sms" (a request file naming the group) in the same run; the ratio of
// the medians is the figure. (2) The trigger lookup with the stores at their
// limits (5 action triggers, 100 broadcast triggers): the last broadcast
// keyword and a keyword that matches nothing. Times are wall-clock, per
// operation; p50 and p99 are reported as counters.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gatewayd.h"
#include "job_file.h"
#include "message_processor.h"
#include "net.h"
#include "send_request.h"
#include "smsg_report.h"

namespace {

constexpr int MEMBERS = 20000;

// CLOCK_MONOTONIC keeps counting while the thread waits for a datagram, so that wait is part of
// the figure, and a clock adjustment cannot make a difference negative.
double now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct times {
  std::vector<double> ms;
  // Sorts a copy, so the samples keep their order of arrival. The index is cut to a whole number
  // and held to the last element: with 30 samples p(0.5) reads index 15 and p(0.99) reads index
  // 29, the slowest one. No samples gives 0.
  double p(double q) const {
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(v.size() * q))];
  }
  void report(benchmark::State &state) const {
    state.counters["p50_ms"] = p(0.5);
    state.counters["p99_ms"] = p(0.99);
  }
};

// Global because main needs both sets after the benchmark functions have returned.
times broadcast_times, send_times;

int no_shell(const char *) { return 0; }
void no_sleep(unsigned) {}
int no_udp(uint16_t, const void *, size_t) { return 0; }
long no_unix(int, const char *, const void *, size_t len) { return static_cast<long>(len); }

void write_file(const std::string &path, const std::string &data) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return;
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

// Puts the decimal byte count directly before each text, with no separator: "^|^a^|^" becomes
// "7^|^a^|^". The count is taken from the text itself, so records can be edited without adjusting
// a number.
std::string framed(const std::vector<std::string> &texts) {
  std::string out;
  for (const std::string &t : texts) out += std::to_string(t.size()) + t;
  return out;
}

// A server whose files all lie in a scratch directory on tmpfs (as /var is
// on the board), with a 20,000-member group, the stores at their limits and
// sockets standing in for the driver's job port and the outbox store.
struct bench_server {
  std::string dir;
  gw_server s;
  int driver_rx = -1, outbox_rx = -1;

  bench_server() {
    char pattern[] = "/dev/shm/trigbench.XXXXXX";
    char fallback[] = "/tmp/trigbench.XXXXXX";
    char *made = mkdtemp(pattern);
    if (!made) made = mkdtemp(fallback);
    dir = made;
    // These must exist before anything below is written or bound, since neither fopen nor a Unix
    // socket bind creates missing directories.
    for (const char *sub : {"/tmp", "/vartmp", "/run", "/config", "/book"}) mkdir((dir + sub).c_str(), 0755);
    s.fx = {no_shell, no_sleep, no_udp, no_unix, nullptr, nullptr};
    job_paths &p = s.jobs.paths;
    p.db = dir + "/PendingJobs.db";
    p.jobfull = dir + "/jobfull";
    p.stats = dir + "/run/job_stats_file";
    p.query_trace = dir + "/run/query";
    p.file_to_modemd = dir + "/run/file_to_modemd";
    p.temp_dir = dir + "/tmp";
    p.outbox_dir = dir + "/vartmp";
    p.broadcast_dir = dir + "/vartmp";
    p.pending_broadcast = dir + "/run/pending_jobs";
    p.api_stat = dir + "/config/api_stat.st";
    p.api_slavemsgid = dir + "/config/api_slavemsgid_stat.st";
    p.slavemsgidinfo = dir + "/run/slavemsgidinfo_file";
    p.api_conf = dir + "/config/api.conf";
    p.held_spool = dir + "/held_jobs";
    p.served_spool = dir + "/served_jobs";
    p.driver_spool = dir + "/run/driver_spool";
    p.outbox_spool = dir + "/run/outbox_spool";
    p.request_dirs[0] = dir + "/tmp";
    p.request_dirs[1] = dir + "/vartmp";
    // Port 0 lets the kernel pick a free port; getsockname then reads it back so that the server
    // can be pointed at it.
    driver_rx = gw_udp_bind("127.0.0.1", 0);
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    getsockname(driver_rx, reinterpret_cast<sockaddr *>(&sa), &len);
    s.jobs.endpoints.driver_port = ntohs(sa.sin_port);
    int big = 1 << 20;
    setsockopt(driver_rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    s.jobs.endpoints.outbox_socket = dir + "/run/SQL_SMS";
    outbox_rx = gw_unix_dgram_bind(s.jobs.endpoints.outbox_socket.c_str());
    s.jobs.log = [](const std::string &) {};
    init_sqlite(s.jobs);

    s.book.paths.dir = dir + "/book";
    trigger_paths &t = s.book.paths.triggers;
    t.broadcast = dir + "/config/trigger_broadcast";
    t.ctrl = dir + "/config/trigger_ctrl";
    t.preconf = dir + "/config/preconf_sms";
    t.auth = dir + "/config/authenticate_list";
    t.work = dir + "/run/temp_file";
    t.test_file = dir + "/run/test_file";
    s.received.trig_stat = dir + "/run/trig_stat";
    s.received.sms_stats = dir + "/config/sms_stats_file";
    write_file(s.received.trig_stat, std::string(8, '\0'));
    write_file(s.received.sms_stats, std::string(24, '\0'));

    std::string msg;
    ab_group *g = ab_create_group(s.book, "everyone", msg);
    for (int i = 0; i < MEMBERS; i++) {
      char name[32], number[32];
      snprintf(name, sizeof name, "Member %05d", i);
      // The factor 7 keeps the numbers distinct and spaced out: member 0 gets +491700000001 and
      // member 19999 gets +491700139994.
      snprintf(number, sizeof number, "+49170%07d", i * 7 + 1);
      ab_entry *e = ab_add_entry(s.book, name, number, "", msg);
      ab_add_member(g, e, msg);
    }
    write_file(t.ctrl, framed({"^|^enc=0^|^ADDENTRY^|^ADDENTRY^|^YES^|^", "^|^enc=0^|^ADDGROUP^|^ADDGROUP^|^YES^|^",
                               "^|^enc=0^|^ADDPRECONFSMS^|^ADDPRECONFSMS^|^YES^|^",
                               "^|^enc=0^|^DELENTRY^|^DELENTRY^|^YES^|^", "^|^enc=0^|^DELGROUP^|^DELGROUP^|^YES^|^"}));
    // 100 triggers with 20 authorised users each; the one timed is the last.
    std::vector<std::string> records;
    std::string users;
    for (int u = 0; u < 20; u++) users += "User " + std::to_string(u) + "]|[+4917" + std::to_string(1000 + u) + "]|[";
    for (int k = 1; k < 100; k++)
      records.push_back("^|^enc=0^|^2^|^KEYWORD" + std::to_string(k) + "^|^" + std::string(160, 'm') +
                        "^|^everyone]|[^|^YES^|^" + users + "^|^");
    // The loop above makes 99 records, so this is the hundredth and stands last in the file. Its
    // text matches the one send_sms_to_group sends, which keeps the two fan-outs comparable.
    records.push_back("^|^enc=0^|^3^|^EVERYONE^|^Meeting at 8^|^everyone]|[^|^NO^|^[null]]|[^|^");
    write_file(t.broadcast, framed(records));
    std::vector<std::string> users_list;
    for (int u = 0; u < 20; u++) users_list.push_back("^|^User " + std::to_string(u) + "^|^+4917" + std::to_string(1000 + u) + "^|^");
    write_file(t.auth, framed(users_list));
  }
  ~bench_server() {
    close(driver_rx);
    close(outbox_rx);
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "trigger_bench: cannot remove %s\n", dir.c_str());
  }

  // Waits for the job notice and returns its path (NUL-ended in the datagram).
  std::string notice() {
    // The zero fill and the byte held back from recv keep the text terminated even if the datagram
    // is not. An "api " prefix is dropped, leaving the bare path that clean can unlink.
    char buf[256] = {0};
    ssize_t n = recv(driver_rx, buf, sizeof buf - 1, 0);
    if (n <= 0) return std::string();
    const char *p = buf;
    if (strncmp(p, "api ", 4) == 0) p += 4;
    return std::string(p);
  }
  // Drops what the job left: its file, the outbox record and its request.
  void clean(const std::string &job) {
    unlink(job.c_str());
    char buf[512];
    ssize_t n;
    // MSG_DONTWAIT ends the loop once the queue is empty. Each "add " record carries a path after
    // its four-character prefix, and that file is removed too.
    while ((n = recv(outbox_rx, buf, sizeof buf - 1, MSG_DONTWAIT)) > 0) {
      buf[n] = '\0';
      if (strncmp(buf, "add ", 4) == 0) unlink(buf + 4);
    }
    // No real driver is there to finish the job, so the busy mark is cleared by hand before the
    // next operation.
    s.jobs.driver_busy = 0;
  }
};

// Built on the first call and then shared, so the group is filled only once. Call it ahead of the
// timing loop, or the set-up would count as part of an operation.
bench_server &server() {
  static bench_server *b = new bench_server();
  return *b;
}

void broadcast_trigger(benchmark::State &state) {
  bench_server &b = server();
  std::string report = smsg_write_message(0, "+4999123", "26/12/21", "01:00:00", "everyone", 0);
  for (auto _ : state) {
    double t0 = now_ms();
    gw_driver_datagram(b.s, report.data(), report.size());
    std::string job = b.notice();
    broadcast_times.ms.push_back(now_ms() - t0);
    // Cleaning is kept out of the library's own time as well; the counters already exclude it
    // because their sample was taken above.
    state.PauseTiming();
    if (job.empty()) state.SkipWithError("no job notice");
    b.clean(job);
    state.ResumeTiming();
  }
  broadcast_times.report(state);
}

void send_sms_to_group(benchmark::State &state) {
  bench_server &b = server();
  std::string text = "Meeting at 8";
  // The numbers are byte counts: the text gives 12, and GROUP has 11 for the eight letters of
  // "everyone" plus the three-character separator. Changing the group name means changing the 11
  // by hand.
  std::string request = "admin)|(0)|(" + std::to_string(text.size()) + ")|(" + text +
                        ")|(NUMBER:0:)|(NAME:0:)|(GROUP:11:everyone^|^)|(";
  int k = 0;
  for (auto _ : state) {
    state.PauseTiming();
    char name[64];
    // The remainder keeps the counter within five digits. The file lies in the first of the
    // request_dirs and is written before the clock starts, so only reading it can count.
    snprintf(name, sizeof name, "/tmp/Req%05d-0-0-3", k++ % 100000);
    std::string path = b.dir + name;
    write_file(path, request);
    std::string command = "send-sms " + path;
    state.ResumeTiming();
    double t0 = now_ms();
    send_sms_command(b.s.jobs, command.c_str());
    std::string job = b.notice();
    send_times.ms.push_back(now_ms() - t0);
    state.PauseTiming();
    if (job.empty()) state.SkipWithError("no job notice");
    b.clean(job);
    unlink(path.c_str());
    state.ResumeTiming();
  }
  send_times.report(state);
}

// The expected outcome is checked on each pass, so a lookup that fails early cannot pass for a
// fast one. The result vector is new each time and carries nothing over.
void lookup(benchmark::State &state, const char *keyword, bool found) {
  bench_server &b = server();
  times t;
  for (auto _ : state) {
    std::vector<std::string> result;
    double t0 = now_ms();
    bool got = get_trigger_entry_from_file(b.s.book.paths.triggers, keyword, 0, result);
    t.ms.push_back(now_ms() - t0);
    if (got != found) state.SkipWithError("lookup gave the wrong answer");
    benchmark::DoNotOptimize(result);
  }
  t.report(state);
}

// The stored keyword is EVERYONE, so this expects the shorter EVERY to find it; a lookup that
// accepted only equal keywords would end in the error above.
void lookup_last_broadcast(benchmark::State &state) { lookup(state, "EVERY", true); }
void lookup_no_trigger(benchmark::State &state) { lookup(state, "NOTHINGLIKEIT", false); }

}  // namespace

BENCHMARK(broadcast_trigger)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(send_sms_to_group)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
// The unit affects only the library's time columns; the p50_ms and p99_ms counters stay in
// milliseconds.
BENCHMARK(lookup_last_broadcast)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(lookup_no_trigger)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Both sets are needed for the ratio, so a filter that leaves out either sending benchmark also
  // drops this summary. The goal is only printed and does not affect the exit status.
  if (!broadcast_times.ms.empty() && !send_times.ms.empty()) {
    double b = broadcast_times.p(0.5), s = send_times.p(0.5);
    printf("broadcast trigger to %d members, SMSG report to job notice: p50 %.2f ms, p99 %.2f ms (goal: under 50 ms)\n",
           MEMBERS, b, broadcast_times.p(0.99));
    printf("  baseline: the same group through send-sms in this run: p50 %.2f ms, p99 %.2f ms; ratio %.2f\n", s,
           send_times.p(0.99), s > 0 ? b / s : 0);
  }
  return 0;
}
