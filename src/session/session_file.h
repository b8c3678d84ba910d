// session.json: the file store (whole-file read and write under a lock) and
// the document layer (the JSON document with "Version" and "Data").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace zof::session {

// One element of "DCOptions".
struct DcOptionDoc {
  uint32_t Flags = 0;
  bool Ipv6 = false;
  bool MediaOnly = false;
  bool TCPObfuscatedOnly = false;
  bool CDN = false;
  bool Static = false;
  bool ThisPortOnly = false;
  int32_t ID = 0;
  std::string IPAddress;
  int32_t Port = 0;
  std::optional<std::string> Secret;  // raw bytes; nullopt is null
  bool operator==(const DcOptionDoc&) const = default;
};

// "Config": the part of Telegram's config object kept in the file.
struct ConfigDoc {
  bool BlockedMode = false;
  bool ForceTryIpv6 = false;
  int32_t Date = 0;
  int32_t Expires = 0;
  bool TestMode = false;
  int32_t ThisDC = 0;
  std::optional<std::vector<DcOptionDoc>> DCOptions;  // nullopt is null
  std::string DCTxtDomainName;
  int32_t TmpSessions = 0;
  int32_t WebfileDCID = 0;
  bool operator==(const ConfigDoc&) const = default;
};

// "Data".
struct SessionData {
  ConfigDoc Config;
  int32_t DC = 0;
  std::string Addr;
  std::optional<std::string> AuthKey;    // raw bytes; nullopt is null
  std::optional<std::string> AuthKeyID;  // raw bytes; nullopt is null
  int64_t Salt = 0;
  bool operator==(const SessionData&) const = default;
};

// The whole document, compact, keys in the order above, no final line feed.
std::string encode_session_document(int32_t version, const SessionData& data);

struct DecodedDocument {
  int32_t version = 0;
  SessionData data;
};
// Decodes a document. Keys match exactly or else regardless of ASCII letter
// case, other keys are ignored, null leaves a field as it is. A text that
// does not parse, or a value of the wrong type or range, is an error (not
// wrapped).
Result<DecodedDocument> decode_session_document(std::string_view text);

// The file store. The path is relative to the working directory at each
// access. A store writes a temporary file next to the target (unnamed where
// the file system allows it), flushes it to disk and renames it over the
// target, so the file is always either the old or the new document. An
// existing file's permission bits are kept, and its owner and group where
// the process may set them; a new one gets 0600. A symbolic link stays a
// link: the file it points to is written, created when missing. When no
// temporary file can be made beside an existing file (a read-only
// directory), the file is rewritten in place, and the log says so once.
// The first store removes temporary files that earlier runs, killed in the
// middle of a store, left behind.
class SessionFileStore {
 public:
  explicit SessionFileStore(std::string path) : path_(std::move(path)) {}

  // nullopt: the file is missing. Other failures are wrapped "read".
  Result<std::optional<std::string>> load();
  Error store(std::string_view bytes);

  const std::string& path() const { return path_; }

 private:
  Error write_in_place(const std::string& target, std::string_view bytes, int why);

  std::string path_;
  std::mutex mu_;
  bool swept_ = false;          // leftovers of earlier runs removed
  bool told_in_place_ = false;  // the in-place fallback was logged
};

// The document layer over the file store.
class SessionFile {
 public:
  explicit SessionFile(std::string path = "session.json") : store_(std::move(path)) {}

  // nullopt: not found (missing, empty, not version 1). Errors: the store's
  // wrapped "load", a bad document wrapped "unmarshal".
  Result<std::optional<SessionData>> load();
  // Writes the document with "Version" 1; a failed write is wrapped "store".
  Error save(const SessionData& data);

  // Loads the current file (keeping its "Addr"), applies `update` and saves.
  // A failed load is wrapped "load" and nothing is written.
  template <class F>
  Error update(F&& apply) {
    auto cur = load();
    if (!cur) return cur.error().wrap("load");
    SessionData data = cur->value_or(SessionData{});
    apply(data);
    return save(data);
  }

  SessionFileStore& file_store() { return store_; }

 private:
  SessionFileStore store_;
};

}  // namespace zof::session
