#include "session/session_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json_out.h"
#include "base/log.h"

// stat() and readdir() of 32-bit file offsets and inode numbers fail with
// EOVERFLOW on file systems whose numbers are larger; the build asks for the
// 64-bit forms everywhere.
static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8, "the session store needs 64-bit file offsets and inodes");

namespace zof::session {

// ---- encoding -------------------------------------------------------------------

namespace {

// A JSON string literal, written as the HTTP replies write theirs: control
// characters, the HTML-special characters and U+2028/U+2029 escaped, bytes
// that are not valid UTF-8 as U+FFFD, so the output is always valid JSON.
void append_string(std::string& out, std::string_view s) { zof::json::append_string(out, s); }

void append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }
template <class Int>
void append_int(std::string& out, Int v) { out += std::to_string(v); }
void append_bytes(std::string& out, const std::optional<std::string>& v) {
  if (!v) {
    out += "null";
    return;
  }
  append_string(out, base64::encode(std::string_view(*v)));
}
void key(std::string& out, const char* k, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out += k;
  out += "\":";
}

void append_dc_option(std::string& out, const DcOptionDoc& o) {
  out.push_back('{');
  key(out, "Flags", true), append_int(out, o.Flags);
  key(out, "Ipv6"), append_bool(out, o.Ipv6);
  key(out, "MediaOnly"), append_bool(out, o.MediaOnly);
  key(out, "TCPObfuscatedOnly"), append_bool(out, o.TCPObfuscatedOnly);
  key(out, "CDN"), append_bool(out, o.CDN);
  key(out, "Static"), append_bool(out, o.Static);
  key(out, "ThisPortOnly"), append_bool(out, o.ThisPortOnly);
  key(out, "ID"), append_int(out, o.ID);
  key(out, "IPAddress"), append_string(out, o.IPAddress);
  key(out, "Port"), append_int(out, o.Port);
  key(out, "Secret"), append_bytes(out, o.Secret);
  out.push_back('}');
}

void append_config(std::string& out, const ConfigDoc& c) {
  out.push_back('{');
  key(out, "BlockedMode", true), append_bool(out, c.BlockedMode);
  key(out, "ForceTryIpv6"), append_bool(out, c.ForceTryIpv6);
  key(out, "Date"), append_int(out, c.Date);
  key(out, "Expires"), append_int(out, c.Expires);
  key(out, "TestMode"), append_bool(out, c.TestMode);
  key(out, "ThisDC"), append_int(out, c.ThisDC);
  key(out, "DCOptions");
  if (!c.DCOptions) {
    out += "null";
  } else {
    out.push_back('[');
    for (size_t i = 0; i < c.DCOptions->size(); ++i) {
      if (i) out.push_back(',');
      append_dc_option(out, (*c.DCOptions)[i]);
    }
    out.push_back(']');
  }
  key(out, "DCTxtDomainName"), append_string(out, c.DCTxtDomainName);
  key(out, "TmpSessions"), append_int(out, c.TmpSessions);
  key(out, "WebfileDCID"), append_int(out, c.WebfileDCID);
  out.push_back('}');
}

}  // namespace

std::string encode_session_document(int32_t version, const SessionData& d) {
  std::string out;
  out.reserve(1024);
  out += "{\"Version\":";
  append_int(out, version);
  out += ",\"Data\":{";
  key(out, "Config", true), append_config(out, d.Config);
  key(out, "DC"), append_int(out, d.DC);
  key(out, "Addr"), append_string(out, d.Addr);
  key(out, "AuthKey"), append_bytes(out, d.AuthKey);
  key(out, "AuthKeyID"), append_bytes(out, d.AuthKeyID);
  key(out, "Salt"), append_int(out, d.Salt);
  out += "}}";
  return out;
}

// ---- decoding -------------------------------------------------------------------

namespace {

using json = nlohmann::ordered_json;

const char* json_kind(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::null: return "null";
    default: return "number";
  }
}

// Decoding state: the first error ends the decoding.
struct Decoder {
  std::string err;

  bool fail(const json& v, const std::string& where, const char* type) {
    std::string what = json_kind(v);
#pragma GCC diagnostic push
// g++ 12 at -O2 takes "literal" + std::string for an overlapping copy (GCC bug 105329).
#if !defined(__clang__)  // a warning of g++ alone
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    if (v.is_number()) what += " " + v.dump();
    err = "cannot unmarshal " + what + " into field " + where + " of type " + type;
#pragma GCC diagnostic pop
    return false;
  }

  template <class Int>
  bool integer(const json& v, Int& out, const std::string& where, const char* type) {
    if (v.is_null()) return true;
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return fail(v, where, type);
      out = static_cast<Int>(u);
      return true;
    }
    if (v.is_number_integer()) {
      auto s = v.get<int64_t>();
      if (s < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
          (s > 0 && static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<Int>::max())))
        return fail(v, where, type);
      out = static_cast<Int>(s);
      return true;
    }
    return fail(v, where, type);
  }
  bool boolean(const json& v, bool& out, const std::string& where) {
    if (v.is_null()) return true;
    if (!v.is_boolean()) return fail(v, where, "bool");
    out = v.get<bool>();
    return true;
  }
  bool string(const json& v, std::string& out, const std::string& where) {
    if (v.is_null()) return true;
    if (!v.is_string()) return fail(v, where, "string");
    out = v.get<std::string>();
    return true;
  }
  bool bytes(const json& v, std::optional<std::string>& out, const std::string& where) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    if (!v.is_string()) return fail(v, where, "bytes");
    auto raw = base64::decode(v.get_ref<const std::string&>());
    if (!raw) {
      err = raw.error().text();
      return false;
    }
    out = std::move(*raw);
    return true;
  }

  // Calls `field(name, value)` for each key of the object that names one of
  // `names` (exactly, or else regardless of ASCII letter case).
  bool object(const json& v, const std::string& where, const char* type,
              std::initializer_list<const char*> names,
              const std::function<bool(std::string_view, const json&)>& field) {
    if (v.is_null()) return true;
    if (!v.is_object()) return fail(v, where.empty() ? std::string("(document)") : where, type);
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      const char* match = nullptr;
      for (const char* n : names)
        if (k == n) { match = n; break; }
      if (!match) {
        for (const char* n : names) {
          if (std::strlen(n) == k.size() && ::strncasecmp(n, k.data(), k.size()) == 0) {
            match = n;
            break;
          }
        }
      }
      if (match && !field(match, it.value())) return false;
    }
    return true;
  }

  bool dc_option(const json& v, DcOptionDoc& o, const std::string& where) {
    return object(v, where, "DCOption",
                  {"Flags", "Ipv6", "MediaOnly", "TCPObfuscatedOnly", "CDN", "Static", "ThisPortOnly",
                   "ID", "IPAddress", "Port", "Secret"},
                  [&](std::string_view k, const json& x) {
                    std::string w = where + "." + std::string(k);
                    if (k == "Flags") return integer(x, o.Flags, w, "uint32");
                    if (k == "Ipv6") return boolean(x, o.Ipv6, w);
                    if (k == "MediaOnly") return boolean(x, o.MediaOnly, w);
                    if (k == "TCPObfuscatedOnly") return boolean(x, o.TCPObfuscatedOnly, w);
                    if (k == "CDN") return boolean(x, o.CDN, w);
                    if (k == "Static") return boolean(x, o.Static, w);
                    if (k == "ThisPortOnly") return boolean(x, o.ThisPortOnly, w);
                    if (k == "ID") return integer(x, o.ID, w, "int32");
                    if (k == "IPAddress") return string(x, o.IPAddress, w);
                    if (k == "Port") return integer(x, o.Port, w, "int32");
                    return bytes(x, o.Secret, w);
                  });
  }

  bool config(const json& v, ConfigDoc& c, const std::string& where) {
    return object(v, where, "Config",
                  {"BlockedMode", "ForceTryIpv6", "Date", "Expires", "TestMode", "ThisDC", "DCOptions",
                   "DCTxtDomainName", "TmpSessions", "WebfileDCID"},
                  [&](std::string_view k, const json& x) {
                    std::string w = where + "." + std::string(k);
                    if (k == "BlockedMode") return boolean(x, c.BlockedMode, w);
                    if (k == "ForceTryIpv6") return boolean(x, c.ForceTryIpv6, w);
                    if (k == "Date") return integer(x, c.Date, w, "int32");
                    if (k == "Expires") return integer(x, c.Expires, w, "int32");
                    if (k == "TestMode") return boolean(x, c.TestMode, w);
                    if (k == "ThisDC") return integer(x, c.ThisDC, w, "int32");
                    if (k == "DCTxtDomainName") return string(x, c.DCTxtDomainName, w);
                    if (k == "TmpSessions") return integer(x, c.TmpSessions, w, "int32");
                    if (k == "WebfileDCID") return integer(x, c.WebfileDCID, w, "int32");
                    // DCOptions
                    if (x.is_null()) {
                      c.DCOptions.reset();
                      return true;
                    }
                    if (!x.is_array()) return fail(x, w, "[]DCOption");
                    std::vector<DcOptionDoc> opts(x.size());
                    for (size_t i = 0; i < x.size(); ++i)
                      if (!dc_option(x[i], opts[i], w)) return false;
                    c.DCOptions = std::move(opts);
                    return true;
                  });
  }

  bool data(const json& v, SessionData& d) {
    return object(v, "Data", "Data", {"Config", "DC", "Addr", "AuthKey", "AuthKeyID", "Salt"},
                  [&](std::string_view k, const json& x) {
                    std::string w = "Data." + std::string(k);
                    if (k == "Config") return config(x, d.Config, w);
                    if (k == "DC") return integer(x, d.DC, w, "int32");
                    if (k == "Addr") return string(x, d.Addr, w);
                    if (k == "AuthKey") return bytes(x, d.AuthKey, w);
                    if (k == "AuthKeyID") return bytes(x, d.AuthKeyID, w);
                    return integer(x, d.Salt, w, "int64");
                  });
  }
};

// nlohmann's messages begin with "[json.exception.parse_error.101] "; the
// rest is the useful part.
std::string short_message(const char* what) {
  std::string_view m(what);
  if (!m.empty() && m.front() == '[') {
    auto end = m.find("] ");
    if (end != std::string_view::npos) m.remove_prefix(end + 2);
  }
  return std::string(m);
}

// The parser's message without any text of the document. nlohmann quotes
// the last token it read ("; last read: '...'"), and in this file that token
// can be the authorization key, whole or in part; other exceptions quote the
// offending text after " '". What is kept is the position (line, column) and
// the kind of error, which are fixed texts of the parser.
std::string parse_error_message(const json::exception& e, bool parse_error) {
  std::string m = short_message(e.what());
  size_t cut = m.find(parse_error ? "; last read: " : " '");
  if (cut != std::string::npos) m.erase(cut);
  return m;
}

// Every key the document layer reads, at any depth.
constexpr const char* kKnownKeys[] = {
    "Version", "Data", "Config", "DC", "Addr", "AuthKey", "AuthKeyID", "Salt", "BlockedMode", "ForceTryIpv6",
    "Date", "Expires", "TestMode", "ThisDC", "DCOptions", "DCTxtDomainName", "TmpSessions", "WebfileDCID",
    "Flags", "Ipv6", "MediaOnly", "TCPObfuscatedOnly", "CDN", "Static", "ThisPortOnly", "ID", "IPAddress", "Port",
    "Secret"};

bool is_known_key(const std::string& k) {
  for (const char* n : kKnownKeys)
    if (std::strlen(n) == k.size() && ::strncasecmp(n, k.data(), k.size()) == 0) return true;
  return false;
}

}  // namespace

Result<DecodedDocument> decode_session_document(std::string_view text) {
  // Keys no field reads are dropped while the text is parsed: an object
  // keeps its keys in document order and finds each new key by a scan of
  // those it holds, which for many unknown keys would cost the square of
  // their number. The text is still checked whole.
  const json::parser_callback_t keep_known = [](int, json::parse_event_t event, json& parsed) {
    return event != json::parse_event_t::key || is_known_key(parsed.get_ref<const std::string&>());
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), keep_known);
  } catch (const json::parse_error& e) {
    return Error::msg(parse_error_message(e, true));
  } catch (const json::exception& e) {
    return Error::msg(parse_error_message(e, false));
  }
  DecodedDocument out;
  Decoder dec;
  bool ok = dec.object(doc, "", "Document", {"Version", "Data"}, [&](std::string_view k, const json& x) {
    if (k == "Version") return dec.integer(x, out.version, "Version", "int32");
    return dec.data(x, out.data);
  });
  if (!ok) return Error::msg(dec.err);
  return out;
}

// ---- file store ---------------------------------------------------------------------

namespace {

// The system's error text.
Error sys_error(int err) { return Error::msg(std::strerror(err)); }

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

constexpr std::string_view kTempInfix = ".tmp-";
constexpr size_t kTempSuffixLen = 8;
constexpr std::string_view kTempAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string s(kTempSuffixLen, '0');
  for (auto& c : s) c = kTempAlphabet[rng() % kTempAlphabet.size()];
  return s;
}

// The name's directory ("." when it has none) and last component.
std::pair<std::string, std::string> split_path(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The file that opening `path` for writing would reach: symbolic links are
// followed, also to a target that does not exist yet, so a link stays a link
// and its target is the file written.
Result<std::string> follow_links(const std::string& path) {
  std::string cur = path;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT) return cur;  // to be created
      return sys_error(errno);
    }
    if (!S_ISLNK(st.st_mode)) return cur;
    std::string to(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(cur.c_str(), to.data(), to.size());
    if (n < 0) return sys_error(errno);
    if (static_cast<size_t>(n) >= to.size()) return sys_error(ENAMETOOLONG);
    to.resize(static_cast<size_t>(n));
    if (to.empty()) return sys_error(ENOENT);
    if (to.front() == '/') {
      cur = to;
    } else {
      auto [dir, base] = split_path(cur);
      cur = dir + "/" + to;
    }
  }
  return sys_error(ELOOP);
}

// A temporary name this store makes for `base`: base + ".tmp-" + 8 of [0-9a-z].
bool is_own_temp_name(std::string_view name, std::string_view base) {
  if (name.size() != base.size() + kTempInfix.size() + kTempSuffixLen) return false;
  if (name.substr(0, base.size()) != base || name.substr(base.size(), kTempInfix.size()) != kTempInfix) return false;
  for (char c : name.substr(base.size() + kTempInfix.size()))
    if (kTempAlphabet.find(c) == std::string_view::npos) return false;
  return true;
}

// Temporary files that a store killed half-way left behind; each holds a
// copy of the key.
void remove_leftovers(const std::string& dir, const std::string& base) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (is_own_temp_name(e->d_name, base)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& n : names) {
    std::string p = dir + "/" + n;
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(p.c_str());
  }
}

// Gives the unnamed file `fd` the name `name`.
bool link_unnamed(int fd, const std::string& name) {
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno != ENOENT) return false;
  // No /proc: the direct form, which needs a privilege.
  return ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
}

// Writes `bytes` to a new file in `dir`, flushed to disk, under a temporary
// name that is returned in `name`. Created 0600 before the file-creation
// mask; an existing target's owner, group and mode are copied from `old`.
// With `unnamed`, the file is made without a name (O_TMPFILE) and named only
// once complete, so a crash while it is written leaves nothing behind. On a
// failure, errno is set and nothing is left; `unsupported` tells that the
// unnamed way is not available here, so a named file may serve instead.
bool write_temp(const std::string& dir, const std::string& base, std::string_view bytes, const struct stat* old,
               bool unnamed, std::string& name, bool& unsupported) {
  name.clear();
  unsupported = false;
  int fd = -1;
  if (unnamed) {
#ifdef O_TMPFILE
    fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
#else
    errno = EOPNOTSUPP;
#endif
    if (fd < 0) {
      unsupported = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOSYS;
      return false;
    }
  } else {
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
      name = dir + "/" + base + std::string(kTempInfix) + random_suffix();
      fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      name.clear();
      return false;
    }
  }
  auto fail = [&] {
    int e = errno;
    ::close(fd);
    if (!name.empty()) ::unlink(name.c_str());
    name.clear();
    errno = e;
    return false;
  };
  if (old) {
    if (old->st_uid != ::geteuid() || old->st_gid != ::getegid()) {
      // Allowed to a privileged process (or to a group of our own); where
      // it is not, the new file stays ours.
      (void)!::fchown(fd, old->st_uid, old->st_gid);
    }
    if (::fchmod(fd, old->st_mode & 07777) != 0) return fail();
  }
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) return fail();
  if (unnamed) {
    for (int attempt = 0; attempt < 16 && name.empty(); ++attempt) {
      std::string n = dir + "/" + base + std::string(kTempInfix) + random_suffix();
      if (link_unnamed(fd, n)) name = n;
      else if (errno != EEXIST) break;
    }
    if (name.empty()) {
      unsupported = true;
      return fail();
    }
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(name.c_str());
    name.clear();
    errno = e;
    return false;
  }
  return true;
}

}  // namespace

Result<std::optional<std::string>> SessionFileStore::load() {
  std::lock_guard lock(mu_);
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return sys_error(errno).wrap("read");
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    return sys_error(e).wrap("read");
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Error SessionFileStore::write_in_place(const std::string& target, std::string_view bytes, int why) {
  int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return sys_error(why);  // the first failure says more
  if (!told_in_place_) {
    told_in_place_ = true;
    log_line("session.json: cannot create a file beside it (" + std::string(std::strerror(why)) +
             "); writing it in place instead");
  }
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return sys_error(e);
  }
  if (::close(fd) != 0) return sys_error(errno);
  return {};
}

Error SessionFileStore::store(std::string_view bytes) {
  std::lock_guard lock(mu_);
  auto target = follow_links(path_);
  if (!target) return target.error();
  auto [dir, base] = split_path(*target);
  if (!swept_) {
    swept_ = true;
    remove_leftovers(dir, base);
  }
  // The owner, group and permission bits of the file being replaced are kept.
  struct stat st {};
  const bool exists = ::stat(target->c_str(), &st) == 0;

  std::string tmp;
  bool unsupported = false;
  bool written = write_temp(dir, base, bytes, exists ? &st : nullptr, true, tmp, unsupported);
  if (!written && unsupported) written = write_temp(dir, base, bytes, exists ? &st : nullptr, false, tmp, unsupported);
  if (!written) {
    int e = errno;
    // A directory the service may not write, holding a session.json it may:
    // the file is still written, though not atomically.
    if (exists && (e == EACCES || e == EPERM || e == EROFS)) return write_in_place(*target, bytes, e);
    return sys_error(e);
  }
  if (::rename(tmp.c_str(), target->c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return sys_error(e);
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// ---- document layer -----------------------------------------------------------------

Result<std::optional<SessionData>> SessionFile::load() {
  auto raw = store_.load();
  if (!raw) return raw.error().wrap("load");
  if (!raw->has_value() || (*raw)->empty()) return std::optional<SessionData>();
  auto doc = decode_session_document(**raw);
  if (!doc) return doc.error().wrap("unmarshal");
  if (doc->version != 1) return std::optional<SessionData>();
  return std::optional<SessionData>(std::move(doc->data));
}

Error SessionFile::save(const SessionData& data) {
  if (auto err = store_.store(encode_session_document(1, data)); err.is_error()) return err.wrap("store");
  return {};
}

}  // namespace zof::session
