// The version of the reader a URI names, through qm900.hpp: "MAJOR.MINOR".
#include <qm900.hpp>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s URI\n", argv[0]);
    return 2;
  }
  try {
    qm900::Reader reader(argv[1]);
    const auto [major, minor] = reader.version();
    std::printf("%d.%d\n", major, minor);
    return 0;
  } catch (const qm900::Error& e) {
    std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
    return 1;
  }
}
