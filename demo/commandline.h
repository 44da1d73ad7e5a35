// commandline - the options of the QMDemo program. --help and --version are
// answered before Qt starts, so they need no display and open no window; any
// other argument is judged once QApplication has taken the options that are
// Qt's own (-platform, -style, ...).
#ifndef COMMANDLINE_H
#define COMMANDLINE_H

#include <QStringList>

#include <optional>

// The exit code when argv asks for --help or --version, after printing the
// answer on stdout; nothing when the program should go on.
std::optional<int> AnswerInfoOptions(int argc, char** argv);

// Exit code 2, after the reason and the usage on stderr, when anything but the
// program name is left in `arguments` (QCoreApplication::arguments(), which no
// longer holds Qt's own options); nothing otherwise.
std::optional<int> RefuseLeftoverArguments(const QStringList& arguments);

#endif  // COMMANDLINE_H
