#include "session/session_lock.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zof::session {

namespace {

std::string directory_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The path as the operator would look for it: absolute where it resolves.
std::string shown_path(const std::string& dir, const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(dir.c_str(), buf) == nullptr) return path;
  auto slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string out = buf;
  if (out != "/") out += '/';
  return out + base;
}

}  // namespace

long flock_holder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  char want[64];
  std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; lines of waiters
  // carry "->" after the number and are skipped.
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string id, kind, mode, access, pid, dev;
    if (!(in >> id >> kind)) continue;
    if (kind == "->" || kind != "FLOCK") continue;
    if (!(in >> mode >> access >> pid >> dev)) continue;
    if (dev != want) continue;
    char* end = nullptr;
    long n = std::strtol(pid.c_str(), &end, 10);
    if (end && *end == '\0' && n > 0) return n;
  }
  return 0;
}

Error hold_session_lock(const std::string& session_path) {
  const std::string dir = directory_of(session_path);
  // Never closed: the lock lasts as long as the process.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return Error::msg("cannot open the directory of " + shown_path(dir, session_path) + " to lock it: " +
                      std::strerror(errno));
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return Error{};
  const int why = errno;
  Error err;
  if (why == EWOULDBLOCK) {
    const long pid = flock_holder(fd);
    std::string who = "another zof process";
    if (pid > 0) who += " (pid " + std::to_string(pid) + ")";
    err = Error::msg(who + " is using this session.json (" + shown_path(dir, session_path) +
                     "); only one may run per session file: stop that one first, or start this one in "
                     "another directory");
  } else {
    err = Error::msg("cannot lock the directory of " + shown_path(dir, session_path) + ": " + std::strerror(why));
  }
  ::close(fd);
  return err;
}

}  // namespace zof::session
