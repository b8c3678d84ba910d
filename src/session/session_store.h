// The client's session store over session.json.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mtproto/stored_session.h"
#include "session/session_file.h"
#include "tl/tl.h"

namespace zof::session {

// The "Config" part of the file from Telegram's `config` object.
ConfigDoc config_doc_from(const tl::Object& config);

class JsonSessionStore : public mtproto::SessionStore {
 public:
  explicit JsonSessionStore(std::string path = "session.json") : file_(std::move(path)) {}

  // Not found: missing, empty or another version. Errors read "load: read: ..."
  // or "unmarshal: ..."; the client puts "load" in front.
  Result<std::optional<mtproto::StoredSession>> load() override;
  // Loads the current file (its "Addr" is kept), sets the config, key, key id,
  // data centre and salt, and writes the whole document.
  Error store(const mtproto::StoredSession& session, const tl::Object& config) override;

 private:
  SessionFile file_;
};

// Runs jobs one at a time, in the order they were posted, on a thread of its
// own. The destructor finishes the jobs already posted.
class SerialWorker {
 public:
  SerialWorker();
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  void post(std::function<void()> job);
  // Returns once every job posted before the call has run.
  void drain();

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// A session store whose stores run on a worker thread, so that the caller
// (the client's event loop, which serves every request) never waits for the
// disk. Stores run in the order they were made; a load first waits for the
// stores made before it. Errors of a store are dropped, as the client drops
// them anyway.
class BackgroundSessionStore : public mtproto::SessionStore {
 public:
  explicit BackgroundSessionStore(std::shared_ptr<mtproto::SessionStore> inner,
                                  std::shared_ptr<SerialWorker> worker = std::make_shared<SerialWorker>())
      : inner_(std::move(inner)), worker_(std::move(worker)) {}

  Result<std::optional<mtproto::StoredSession>> load() override;
  Error store(const mtproto::StoredSession& session, const tl::Object& config) override;
  // Waits for the stores made so far.
  void drain() { worker_->drain(); }
  // Calls `done` on the worker thread once the stores made so far are
  // written; the caller does not wait.
  void after_stores(std::function<void()> done) { worker_->post(std::move(done)); }

 private:
  std::shared_ptr<mtproto::SessionStore> inner_;
  std::shared_ptr<SerialWorker> worker_;
};

}  // namespace zof::session
