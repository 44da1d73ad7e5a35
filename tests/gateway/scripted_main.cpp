// The gateway as the tests run it: the program's command line and machinery
// with scripted readers (script: devices) instead of the library's engine.
#include "app.h"
#include "scripted_source.h"

int main(int argc, char** argv) {
  return qm900::gateway::run_gateway(argc, argv, qm900::gateway::test::scripted_factory());
}
