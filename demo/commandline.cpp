// commandline - the options of the QMDemo program.
#include "commandline.h"

#include <cstdio>
#include <cstring>

namespace {

const char kUsage[] =
    "Usage: QMDemo [options]\n"
    "\n"
    "The QM900 demo window: opens a serial reader on a COM port or the USB HID\n"
    "reader, runs Gen2 and ISO 18000-6B inventories, reads and writes tag memory\n"
    "and reads and sets the reader's parameters. Its captions are in Chinese.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "  -v, --version  show the version and exit\n"
    "Qt's own options, such as -platform NAME or -style NAME, go to Qt.\n"
    "\n"
    "Without a reader, start the emulator first:\n"
    "  qm900-sim --com 1 --hid --tags 8 &\n";

bool Is(const char* argument, const char* shortName, const char* longName) {
  return std::strcmp(argument, shortName) == 0 || std::strcmp(argument, longName) == 0;
}

// The argument as the user typed it, with control characters shown as '?' so
// that echoing it cannot drive the terminal.
QByteArray Printable(const QString& argument) {
  QByteArray text = argument.toLocal8Bit();
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return text;
}

}  // namespace

std::optional<int> AnswerInfoOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (Is(argv[i], "-h", "--help")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (Is(argv[i], "-v", "--version")) {
      std::printf("QMDemo %s\n", QMDEMO_VERSION);
      return 0;
    }
  }
  return std::nullopt;
}

std::optional<int> RefuseLeftoverArguments(const QStringList& arguments) {
  if (arguments.size() <= 1) return std::nullopt;
  const QString& first = arguments.at(1);
  std::fprintf(stderr, "QMDemo: %s '%s'\n\n%s",
               first.startsWith(QLatin1Char('-')) ? "unknown option" : "unexpected argument",
               Printable(first).constData(), kUsage);
  return 2;
}
