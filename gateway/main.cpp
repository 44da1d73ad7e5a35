// qm900-gateway: every configured reader on the library's watch engine.
#include "app.h"
#include "source/qm_watch_source.h"

int main(int argc, char** argv) {
  return qm900::gateway::run_gateway(argc, argv, qm900::gateway::make_qm_watch_factory());
}
