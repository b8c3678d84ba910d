#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "app/startup.h"

namespace {

// A descriptor among 0, 1 and 2 that was closed when the process started
// would be handed to the first socket or file opened later, and the prompts
// and log lines would go into it. Each closed one is filled with /dev/null.
void fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd` itself: those below it are open.
    int got = ::open("/dev/null", O_RDWR);
    if (got > fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

}  // namespace

int main() {
  fill_standard_descriptors();
  zof::app::initClient();
  return 0;
}
