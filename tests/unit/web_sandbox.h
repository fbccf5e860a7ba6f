// web_sandbox: the private file system and loopback network of the web
// front ends' unit tests. The test process enters mount and network
// namespaces of its own (in a user namespace when it is not privileged),
// covers /var and /tmp with fresh tmpfs and brings its loopback up, so the
// absolute paths ("/var/run/.session_file") and fixed ports (20205, 32000)
// of the code under test never meet the host's. Fake peers for those ports
// run in threads.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

inline void web_enter_sandbox() {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) {
    perror("unshare");
    abort();
  }
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/var", "tmpfs", 0, "size=64m") != 0 || mount("tmpfs", "/tmp", "tmpfs", 0, "size=64m") != 0) {
    perror("mount");
    abort();
  }
  for (const char *d : {"/var/run", "/var/tmp", "/var/config", "/var/xscale"}) mkdir(d, 0755);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strcpy(ifr.ifr_name, "lo");
  if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) abort();
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) abort();
  close(fd);
}

// A UDP peer on 127.0.0.1:port that records every datagram and answers
// each one for which reply_to(datagram) gives a non-empty reply.
class fake_udp_peer {
 public:
  template <class F>
  fake_udp_peer(int port, F reply_to) : reply_(reply_to) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) abort();
    thread_ = std::thread([this] { loop(); });
  }
  ~fake_udp_peer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> g(mu_);
    return got_;
  }

 private:
  void loop() {
    while (!stop_) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[70000];
      struct sockaddr_in from;
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr *>(&from), &len);
      if (n < 0) continue;
      std::string d(buf, static_cast<size_t>(n));
      {
        std::lock_guard<std::mutex> g(mu_);
        got_.push_back(d);
      }
      std::string r = reply_(d);
      if (!r.empty()) sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<struct sockaddr *>(&from), len);
    }
  }

  int fd_;
  std::function<std::string(const std::string &)> reply_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> got_;
  std::thread thread_;
};
