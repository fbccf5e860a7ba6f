// boa_sessions: session checks against the table and the login secrets,
// idle and age limits, and failures counted per address.
#include "boa_sessions.h"

#include <string.h>
#include <syslog.h>

#include <vector>

#include "cgi_common_api.h"

// Both limits change under the lock that check holds while comparing, so no request sees one old
// and one new limit. Open sessions meet the new limits at their next request.
void boa_sessions::set_limits(long idle_s, long absolute_s) {
  std::lock_guard<std::mutex> g(mu_);
  idle_s_ = idle_s;
  absolute_s_ = absolute_s;
}

boa_session_result boa_sessions::check(int32_t id, const std::string &secret, const std::string &address,
                                       int64_t now_ms, long long now_wall, double scale, std::string *user) {
  if (id <= 0 || !session_secret_valid(secret)) return BOA_SESSION_UNKNOWN;
  std::vector<sess_info> records;
  if (!session_records_read(files_.table.c_str(), &records)) return BOA_SESSION_UNKNOWN;
  const sess_info *rec = nullptr;
  // With no break here, the last record wins if the table holds the same id twice.
  for (const sess_info &r : records)
    if (r.id == id) rec = &r;
  if (!rec || address != rec->ip) return BOA_SESSION_UNKNOWN;
  session_key key;
  if (!session_key_find(id, &key, files_.keys.c_str())) return BOA_SESSION_UNKNOWN;
  if (key.address != address || !secret_equal(key.secret, secret)) return BOA_SESSION_UNKNOWN;

  std::lock_guard<std::mutex> g(mu_);
  bool expired = false;
  // Age is a wall-clock difference, so the limit is scaled to match: 43200 s at scale 0.5 ends a
  // session after 21600 wall seconds. The idle test below needs no scale because now_ms is already
  // program time.
  if (absolute_s_ > 0 && static_cast<double>(now_wall - key.login_time) > absolute_s_ * scale) expired = true;
  auto it = last_use_ms_.find(id);
  if (it == last_use_ms_.end()) {
    it = last_use_ms_.emplace(id, now_ms).first;  // first sight since this server started
  } else if (idle_s_ > 0 && now_ms - it->second > idle_s_ * 1000LL) {
    expired = true;
  }
  if (expired) {
    last_use_ms_.erase(id);
    std::string name = rec->user;
    session_record_remove(files_.table.c_str(), id);
    session_key_remove(id, files_.keys.c_str());
    syslog(LOG_INFO, "system: [%s] : Logged out", name.c_str());
    return BOA_SESSION_EXPIRED;
  }
  // The iterator is still valid here, since the only erase above returns straight after it.
  it->second = now_ms;
  *user = rec->user;
  return BOA_SESSION_GOOD;
}

void boa_sessions::logged_in(int32_t id, int64_t now_ms) {
  std::lock_guard<std::mutex> g(mu_);
  last_use_ms_[id] = now_ms;
  // Sessions that are no longer in the table need no clock.
  if (last_use_ms_.size() > 256) {
    std::vector<sess_info> records;
    session_records_read(files_.table.c_str(), &records);
    // erase returns the next iterator, which lets the loop drop entries while walking the map.
    for (auto i = last_use_ms_.begin(); i != last_use_ms_.end();) {
      bool present = false;
      for (const sess_info &r : records) present = present || r.id == i->first;
      i = present ? std::next(i) : last_use_ms_.erase(i);
    }
  }
}

void boa_sessions::end(int32_t id) {
  {
    std::lock_guard<std::mutex> g(mu_);
    last_use_ms_.erase(id);
  }
  session_record_remove(files_.table.c_str(), id);
  session_key_remove(id, files_.keys.c_str());
}

// 0 can stand for "not found" because check refuses ids of 0 or less.
int32_t boa_sessions::find_by_secret(const std::string &secret) {
  if (!session_secret_valid(secret)) return 0;
  std::vector<sess_info> records;
  if (!session_records_read(files_.table.c_str(), &records)) return 0;
  for (const sess_info &r : records) {
    session_key key;
    if (session_key_find(r.id, &key, files_.keys.c_str()) && secret_equal(key.secret, secret)) return r.id;
  }
  return 0;
}

bool boa_sessions::blocked(const std::string &address, int64_t now_ms) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = failures_.find(address);
  return it != failures_.end() && now_ms < it->second.blocked_until_ms;
}

// The window runs from the previous failure, not the first: ten failures 200 s apart still reach
// the limit, while a gap over 300 s restarts the count at 1.
void boa_sessions::failed(const std::string &address, int64_t now_ms) {
  std::lock_guard<std::mutex> g(mu_);
  // Only an address not yet in the map needs room, so a known one never pushes another out.
  if (failures_.size() >= MAX_ADDRESSES && failures_.find(address) == failures_.end()) {
    // Forget the address whose last failure is oldest.
    auto oldest = failures_.begin();
    for (auto i = failures_.begin(); i != failures_.end(); ++i)
      if (i->second.last_ms < oldest->second.last_ms) oldest = i;
    failures_.erase(oldest);
  }
  failures &f = failures_[address];
  if (f.count > 0 && now_ms - f.last_ms > FAIL_WINDOW_S * 1000LL) f.count = 0;
  ++f.count;
  f.last_ms = now_ms;
  if (f.count >= FAIL_LIMIT) {
    f.blocked_until_ms = now_ms + BLOCK_S * 1000LL;
    // Counting starts afresh with the block, so it takes ten more failures to set another.
    f.count = 0;
  }
}

// Erasing the entry drops the failure count and any running block together.
void boa_sessions::succeeded(const std::string &address) {
  std::lock_guard<std::mutex> g(mu_);
  failures_.erase(address);
}
