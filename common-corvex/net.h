// net: the loopback UDP and Unix-domain datagram sockets through which the
// programs talk. Every descriptor is close-on-exec; failures return -1 with
// errno set and print nothing (the caller logs with its context).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

// A UDP socket bound to ip:port (port 0: any free port). fd or -1.
int gw_udp_bind(const char *ip, uint16_t port);

// An unbound UDP socket for sending. fd or -1.
int gw_udp_socket(void);

// Sends one datagram to ip:port. Bytes sent, or -1.
ssize_t gw_udp_send(int fd, const char *ip, uint16_t port, const void *data, size_t len);

// A Unix datagram socket bound to path; a stale name is unlinked first. fd or -1.
int gw_unix_dgram_bind(const char *path);

// An unbound Unix datagram socket. fd or -1.
int gw_unix_dgram_socket(void);

// Sends one datagram to the socket named path. Bytes sent, or -1.
ssize_t gw_unix_dgram_send(int fd, const char *path, const void *data, size_t len);

// Receives one datagram within a program-time time-out (negative: wait without
// limit). Bytes received; -1 with errno ETIMEDOUT on time-out, or another
// errno. from/from_len may be NULL.
ssize_t gw_recv_timeout(int fd, void *buf, size_t len, long program_timeout_ms, struct sockaddr_storage *from,
                        socklen_t *from_len);

// Replies to the sender of a datagram received with gw_recv_timeout.
ssize_t gw_send_reply(int fd, const struct sockaddr_storage *to, socklen_t to_len, const void *data, size_t len);
