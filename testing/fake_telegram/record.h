// The traffic record: every call received, kept for in-process tests and
// written as one JSON line each to the record file, with secrets redacted.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "fake_telegram.h"
#include "tl/tl.h"

namespace zof::fake {

// The fields of `o` by name for the record: flag words and absent fields
// left out, nested objects named in "_", bytes that are not UTF-8 in hex,
// secrets (api_hash, phone_code, the SRP proof) as "<redacted>".
nlohmann::json object_json(const tl::Object& o, bool with_name);

// Lower-case hex of raw bytes.
std::string hex_of(std::string_view s);

// The calls received, in order of arrival. Thread-safe: tests read it from
// their own thread.
class CallLog {
 public:
  CallLog() = default;
  CallLog(const CallLog&) = delete;
  CallLog& operator=(const CallLog&) = delete;
  ~CallLog();

  // From now on every call is also appended to `path` as a JSON line.
  Error write_to(const std::string& path);

  // Logs a call: `params` are its fields, `init` those of an enclosing
  // initConnection with the layer (null: none).
  void add(Call c, const nlohmann::json& params, const nlohmann::json& init = nullptr);

  std::vector<Call> calls() const;
  size_t count(std::string_view method) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::FILE* file_ = nullptr;
};

// The connections accepted, each once its transport is known or refused.
// Thread-safe like CallLog; with a file, one JSON line each.
class ConnLog {
 public:
  ConnLog() = default;
  ConnLog(const ConnLog&) = delete;
  ConnLog& operator=(const ConnLog&) = delete;
  ~ConnLog();

  Error write_to(const std::string& path);
  void add(Connection c);
  std::vector<Connection> all() const;

 private:
  mutable std::mutex mu_;
  std::vector<Connection> conns_;
  std::FILE* file_ = nullptr;
};

nlohmann::json connection_json(const Connection& c);

}  // namespace zof::fake
