#include "app/admin.h"
#include "session/startup.h"

int main() {
  zof::session::initClient(zof::app::startOperatorFeatures);
  return 0;
}
