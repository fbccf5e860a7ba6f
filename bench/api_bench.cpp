// api_bench: a load client for the send interface, run inside an appliance
// by bench/api_bench.py. Several threads send requests at once and every
// answer is timed; the figures go to standard output as one JSON object
// {"seconds", "ok", "failed", "p50_ms", "p99_ms", "first_failure"}.
//   api_bench lib THREADS COUNT PATH QUERY    calls the library as the web server does
//   api_bench http PORT THREADS COUNT TARGET  GET TARGET from 127.0.0.1:PORT, one connection per request
//   api_bench httpk PORT THREADS COUNT TARGET the same on one kept-alive connection per thread
//   api_bench tcp PORT THREADS COUNT LINE     one request line per connection
//   api_bench gw PORT THREADS COUNT TEXT      gatewayd alone: a request file and "send-sms" on
//                                            its command port, as a web front end sends it
// A request counts as ok when its answer is "OK ..." (lib, tcp) or a 200
// response whose body begins with expect (http; "OK " unless EXPECT is set).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <ctype.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_peers.h"
#include "request_file_format.h"
#include "webapi.h"

namespace {

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One exchange over a fresh TCP connection: sends request, reads to the end.
bool exchange(int port, const std::string &request, std::string &answer) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  char buf[4096];
  answer.clear();
  while (ok) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One request on a kept-alive connection (*fd, made again when the server
// closed it): the response's status line and headers, then Content-Length
// bytes of body, or a chunked body to its last chunk. True with the whole
// response in answer.
bool keepalive_exchange(int *fd, int port, const std::string &request, std::string &answer) {
  for (int attempt = 0; attempt < 2; attempt++) {
    if (*fd < 0) *fd = connect_to(port);
    if (*fd < 0) return false;
    answer.clear();
    bool sent = send(*fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    char buf[4096];
    size_t need = std::string::npos;
    bool chunked = false;
    while (sent) {
      size_t head = answer.find("\r\n\r\n");
      if (head != std::string::npos && need == std::string::npos) {
        std::string lower = answer.substr(0, head);
        for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        size_t cl = lower.find("content-length:");
        chunked = lower.find("transfer-encoding: chunked") != std::string::npos;
        need = head + 4 + (cl == std::string::npos ? 0 : strtoul(lower.c_str() + cl + 15, nullptr, 10));
      }
      // A chunked body ends with its empty last chunk.
      if (need != std::string::npos && (chunked ? answer.size() >= 5 && answer.compare(answer.size() - 5, 5, "0\r\n\r\n") == 0
                                                : answer.size() >= need))
        return true;
      ssize_t n = recv(*fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
    close(*fd);
    *fd = -1;
    if (!answer.empty()) return false;  // cut short after an answer began
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: api_bench lib THREADS COUNT PATH QUERY | http|tcp PORT THREADS COUNT TARGET\n");
    return 2;
  }
  std::string mode = argv[1];
  bool lib = mode == "lib";
  int port = lib ? 0 : atoi(argv[2]);
  int threads = atoi(argv[lib ? 2 : 3]);
  int count = atoi(argv[lib ? 3 : 4]);
  std::string path = lib ? argv[4] : "", query = lib ? argv[5] : "", target = lib ? "" : argv[5];
  const char *expect_env = getenv("EXPECT");
  std::string expect = expect_env ? expect_env : "OK ";
  if (lib) api_reload_settings();

  std::atomic<int> next{0}, ok{0}, failed{0};
  std::mutex lock;
  std::vector<double> times;
  std::string first_failure;
  auto work = [&] {
    std::vector<double> mine;
    int kept = -1;
    for (;;) {
      if (next.fetch_add(1) >= count) break;
      double t0 = now_s();
      std::string answer;
      bool good;
      if (lib) {
        api_answer a = api_http_request(path, query, "127.0.0.1");
        answer = a.body;
        good = a.status == 200 && answer.compare(0, expect.size(), expect) == 0;
      } else if (mode == "http" || mode == "httpk") {
        bool keep = mode == "httpk";
        std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          (keep ? "" : "Connection: close\r\n") + "\r\n";
        good = keep ? keepalive_exchange(&kept, port, req, answer) : exchange(port, req, answer);
        size_t body = answer.find("\r\n\r\n");
        good = good && answer.compare(0, 12, "HTTP/1.1 200") == 0 && body != std::string::npos &&
               answer.compare(body + 4, expect.size(), expect) == 0;
      } else if (mode == "gw") {
        request_fields f;
        f.owner = "bench";
        f.text = target;
        f.lists[REQUEST_LIST_NUMBER] = {true, "+4917012345^|^"};
        std::string text = request_text_build(f);
        char name[] = "/var/tmp/benchgwXXXXXX-0-0-2";
        int fd = mkstemps(name, 6);
        good = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) close(fd);
        good = good && api_gateway_command(static_cast<uint16_t>(port), std::string("send-sms ") + name, 30000,
                                           answer) == API_PEER_OK &&
               (answer == "OK" || answer.empty());
      } else {
        good = exchange(port, target + "\r\n", answer) && answer.compare(0, expect.size(), expect) == 0;
      }
      mine.push_back(now_s() - t0);
      if (good) {
        ok++;
      } else {
        failed++;
        std::lock_guard<std::mutex> hold(lock);
        if (first_failure.empty()) first_failure = answer.substr(0, 200);
      }
    }
    if (kept >= 0) close(kept);
    std::lock_guard<std::mutex> hold(lock);
    times.insert(times.end(), mine.begin(), mine.end());
  };
  double start = now_s();
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; i++) pool.emplace_back(work);
  for (auto &t : pool) t.join();
  double seconds = now_s() - start;
  std::sort(times.begin(), times.end());
  auto pct = [&](double q) { return times.empty() ? 0.0 : times[std::min(times.size() - 1, static_cast<size_t>(q * times.size()))] * 1000; };
  std::string ff;
  for (char c : first_failure) ff += (c == '"' || c == '\\') ? '_' : (static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  printf("{\"seconds\": %.6f, \"ok\": %d, \"failed\": %d, \"p50_ms\": %.3f, \"p99_ms\": %.3f, \"first_failure\": \"%s\"}\n",
         seconds, ok.load(), failed.load(), pct(0.5), pct(0.99), ff.c_str());
  return 0;
}
