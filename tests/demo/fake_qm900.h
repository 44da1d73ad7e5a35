// Recording test double of the 21 library exports the demo calls: each call is
// logged with its integer arguments and input bytes, and answered from a
// per-function script (queued replies first, then the function's default).
#ifndef FAKE_QM900_H
#define FAKE_QM900_H

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <utility>

namespace fake {

struct Call {
  QString name;
  QList<qint64> args;  // integer arguments in order; pointers are left out
  QByteArray bytes;    // EPC or UID passed in
  QByteArray data;     // data passed in for writing
};

struct Reply {
  Reply(int32_t result = 1, int32_t count = 0, int32_t length = 0, QByteArray out = {})
      : result(result), count(count), length(length), out(std::move(out)) {}
  int32_t result;
  int32_t count;   // tag count of an inventory
  int32_t length;  // byte count of an inventory, data length of a read
  QByteArray out;  // copied to the output buffer
};

void Reset();
void Script(const QString& name, const Reply& reply);
void SetDefault(const QString& name, const Reply& reply);
const QList<Call>& Calls();
QList<Call> CallsOf(const QString& name);

}  // namespace fake

#endif  // FAKE_QM900_H
