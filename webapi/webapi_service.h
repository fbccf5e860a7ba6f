// webapi_service: the state behind webapi.h, one object per process: where
// the interfaces find their files and peers, the settings read from
// api.conf, and the locks that keep the exchanges of several server threads
// apart. The unit tests make their own object with paths of their own.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>

#include "api_query.h"
#include "webapi.h"

// Records the status file keeps at most (api.conf key "status-records",
// at least API_STATUS_RECORDS_MIN): 72 bytes each.
constexpr size_t API_STATUS_RECORDS_DEFAULT = 10000;
constexpr size_t API_STATUS_RECORDS_MIN = 4;

struct webapi_paths {
  std::string status_file = "/var/config/api_stat.st";
  std::string owners_file = "/var/config/api_stat_owners.st";  // who sent each message id
  std::string slave_ids_file = "/var/config/api_slavemsgid_stat.st";  // written by gatewayd
  std::string users = "/var/config/user-sms";
  std::string api_conf = "/var/config/api.conf";
  std::string model = "/var/run/model-no";
  std::string job_db = "/var/Jobs/PendingJobs.db";
  std::string request_dir = "/var/tmp";  // gatewayd takes request files from here
  std::string recv_server = "/var/run/SQL_RECVAPI";
  std::string recv_client = "/var/run/SQL_RECVAPI_TEMP";
  std::string http_log = "/var/log/send_http_api_live.log";
  std::string tcp_log = "/var/log/send_tcp_api_live.log";
  uint16_t gateway_port = 20205;
  int shm_key = 99;                    // modem_avail
  long gateway_timeout_ms = 10000;     // real time; a bound on a peer, not a timer of the appliance
  long recv_timeout_ms = 10000;
  long log_limit = 256 * 1024;         // a live log is moved to "<name>.old" beyond this size
};

struct webapi_service {
  webapi_paths paths;

  std::mutex settings_lock;  // guards limits and loaded
  api_send_limits limits;
  size_t status_records = API_STATUS_RECORDS_DEFAULT;  // the bound of the status file
  bool loaded = false;

  std::mutex stat_lock;  // message ids: one record appended at a time
  std::mutex recv_lock;  // the one bound name of the receive interface
  std::mutex log_lock;   // the live logs and their rotation
};

// The process's service, with the appliance's paths.
webapi_service &webapi_default_service();

void webapi_reload(webapi_service &svc);
api_answer webapi_http(webapi_service &svc, const std::string &path, const std::string &query,
                       const std::string &client_ip);
std::string webapi_tcp(webapi_service &svc, const std::string &line, const std::string &client_ip);

// The interfaces one by one (the answer text; the caller frames it).
std::string webapi_send(webapi_service &svc, const std::string &query, api_transport transport,
                        const std::string &client_ip);
std::string webapi_status(webapi_service &svc, const std::string &query, api_transport transport);
std::string webapi_receive(webapi_service &svc, bool fetch, const std::string &query, api_transport transport);
