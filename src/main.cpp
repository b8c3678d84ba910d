#include "session/startup.h"

int main() {
  zof::session::initClient();
  return 0;
}
