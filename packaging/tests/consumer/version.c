/* Built from pkg-config's flags against an installed libQM900: the version
 * of the reader on COM <n> at <baud>, once through the 42 functions and once
 * through a handle. Prints "MAJOR.MINOR MAJOR.MINOR". */
#include <stdio.h>
#include <stdlib.h>

#include <qm900.h>
#include <qm900_reader.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s COM BAUD\n", argv[0]);
    return 2;
  }
  const int com = atoi(argv[1]), baud = atoi(argv[2]);
  if (QM_ComInitial(com, baud) != 1) {
    fprintf(stderr, "QM_ComInitial(%d, %d) failed\n", com, baud);
    return 1;
  }
  const int32_t flat = QM_GetReaderVersion(255);
  QM_ComFree();
  if (flat <= 0) {
    fprintf(stderr, "QM_GetReaderVersion: %d\n", (int)flat);
    return 1;
  }

  char uri[64];
  snprintf(uri, sizeof uri, "com:%d?baud=%d", com, baud);
  qm_reader* reader = NULL;
  int rc = qm_open(uri, &reader);
  int major = 0, minor = 0;
  if (rc == QM_OK) rc = qm_get_version(reader, QM_ADDRESS_DEFAULT, &major, &minor);
  qm_close(reader);
  if (rc != QM_OK) {
    fprintf(stderr, "%s: %s\n", uri, qm_strerror(rc));
    return 1;
  }
  printf("%d.%d %d.%d\n", (int)(flat >> 8), (int)(flat & 0xFF), major, minor);
  return 0;
}
