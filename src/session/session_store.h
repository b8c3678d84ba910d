// The client's session store over session.json.
#pragma once

#include <string>

#include "mtproto/session_store.h"
#include "session/session_file.h"
#include "tl/tl.h"

namespace zof::session {

// The "Config" part of the file from Telegram's `config` object.
ConfigDoc configDocFrom(const tl::Object& config);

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

}  // namespace zof::session
