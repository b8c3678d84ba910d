/*
 * Maps a decoded config object and a login session onto the stored JSON document and back, and
 * lets the writing happen away from the caller's thread. JsonSessionStore does the conversion
 * inside the file's update callback, so fields it does not set keep the values the callback was
 * given. BackgroundSessionStore copies what a store needs into a job for SerialWorker, whose
 * single thread runs jobs in posting order. A load drains that queue first and so sees the stores
 * posted before it.
 */
#include "session/session_store.h"

#include <algorithm>

#include "crypto/crypto.h"
#include "tl/views.h"

namespace zof::session {

namespace {

// The flag word of a dcOption as received (a word set by hand may be wider).
uint32_t flags_word(const tl::view::dcOption& o) {
  const tl::Value* v = o.object().at(tl::view::dcOption::f::flags);
  if (!v) return 0;
  if (auto i = std::get_if<int32_t>(&v->v)) return static_cast<uint32_t>(*i);
  if (auto l = std::get_if<int64_t>(&v->v)) return static_cast<uint32_t>(*l);
  return 0;
}

// Fits a string of any length into N bytes: a longer one is cut, a shorter or absent one leaves
// zeros. Three bytes into an array of eight give those three and five zeros.
template <size_t N>
void copy_padded(std::array<uint8_t, N>& out, const std::optional<std::string>& in) {
  out.fill(0);
  if (!in) return;
  std::copy_n(in->begin(), std::min(N, in->size()), out.begin());
}

}  // namespace

ConfigDoc config_doc_from(const tl::Object& config) {
  ConfigDoc c;
  auto cfg = tl::view::config::of(&config);
  if (!cfg) return c;
  c.BlockedMode = cfg->blocked_mode();
  c.ForceTryIpv6 = cfg->force_try_ipv6();
  c.Date = cfg->date();
  c.Expires = cfg->expires();
  c.TestMode = cfg->test_mode();
  c.ThisDC = cfg->this_dc();
  // An absent list leaves DCOptions at its default, while a present but empty one assigns an empty
  // vector.
  if (config.has_at(tl::view::config::f::dc_options)) {
    std::vector<DcOptionDoc> opts;
    for (const auto& v : cfg->dc_options()) {
      auto o = tl::view::dcOption::of(v);
      if (!o) continue;
      DcOptionDoc d;
      d.Flags = flags_word(*o);
      d.Ipv6 = o->ipv6();
      d.MediaOnly = o->media_only();
      d.TCPObfuscatedOnly = o->tcpo_only();
      d.CDN = o->cdn();
      d.Static = o->static_();
      d.ThisPortOnly = o->this_port_only();
      d.ID = o->id();
      d.IPAddress = o->ip_address();
      d.Port = o->port();
      if (o->has_secret()) d.Secret = o->secret();
      opts.push_back(std::move(d));
    }
    c.DCOptions = std::move(opts);
  }
  c.DCTxtDomainName = cfg->dc_txt_domain_name();
  c.TmpSessions = cfg->tmp_sessions();
  c.WebfileDCID = cfg->webfile_dc_id();
  return c;
}

Result<std::optional<mtproto::StoredSession>> JsonSessionStore::load() {
  auto data = file_.load();
  if (!data) return data.error();
  if (!data->has_value()) return std::optional<mtproto::StoredSession>();
  const SessionData& d = **data;
  mtproto::StoredSession s;
  s.dc = d.DC;
  copy_padded(s.auth_key, d.AuthKey);
  copy_padded(s.auth_key_id, d.AuthKeyID);
  s.salt = d.Salt;
  return std::optional<mtproto::StoredSession>(s);
}

Error JsonSessionStore::store(const mtproto::StoredSession& session, const tl::Object& config) {
  return file_.update([&](SessionData& d) {
    d.Config = config_doc_from(config);
    d.AuthKey = std::string(session.auth_key.begin(), session.auth_key.end());
    // The identifier is computed from the key itself, so the file always
    // passes the key check of the next start.
    auto id = crypto::auth_key_id_bytes(session.auth_key);
    d.AuthKeyID = std::string(id.begin(), id.end());
    // The config's own data centre wins and the session's is the fallback: ThisDC 2 with
    // session.dc 4 stores 2, ThisDC 0 stores 4.
    d.DC = d.Config.ThisDC != 0 ? d.Config.ThisDC : session.dc;
    d.Salt = session.salt;
  });
}

// The thread starts here and uses the mutex, queue and flags at once, so thread_ must stay the
// last member declared in the class.
SerialWorker::SerialWorker() : thread_([this] { loop(); }) {}

SerialWorker::~SerialWorker() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SerialWorker::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
}

void SerialWorker::drain() {
  if (std::this_thread::get_id() == thread_.get_id()) return;  // a job may not wait for itself
  std::unique_lock lock(mu_);
  // An empty queue is not enough, since the last job has left it while still running; busy_ covers
  // that time.
  cv_.wait(lock, [&] { return jobs_.empty() && !busy_; });
}

void SerialWorker::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    // The job runs unlocked, so post() does not wait for the disk and a job may itself post.
    lock.unlock();
    job();
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

Result<std::optional<mtproto::StoredSession>> BackgroundSessionStore::load() {
  worker_->drain();
  return inner_->load();
}

Error BackgroundSessionStore::store(const mtproto::StoredSession& session, const tl::Object& config) {
  // The config belongs to the connection; the job keeps a copy. Its nested
  // objects are shared, and nothing changes them once decoded.
  auto cfg = std::make_shared<const tl::Object>(config);
  // Success is returned before the write happens; the captured inner keeps the store alive until
  // the job has run.
  worker_->post([inner = inner_, session, cfg] { (void)inner->store(session, *cfg); });
  return {};
}

}  // namespace zof::session
