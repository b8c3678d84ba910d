// What the client keeps between runs, and the store it keeps it in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "tl/tl.h"

namespace zof::mtproto {

struct StoredSession {
  int32_t dc = 0;                          // 0 means "not set": DC 2
  std::array<uint8_t, 256> auth_key{};     // padded or cut to 256 bytes
  std::array<uint8_t, 8> auth_key_id{};    // as stored; the client checks it
  int64_t salt = 0;
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // nullopt: no session (missing, empty or another version). An error ends the run.
  virtual Result<std::optional<StoredSession>> load() = 0;
  // Called on each new session of the primary DC after its config was
  // fetched. `config` is the connection's `config` object. Errors are ignored
  // by the client.
  virtual Error store(const StoredSession& session, const tl::Object& config) = 0;
};

}  // namespace zof::mtproto
