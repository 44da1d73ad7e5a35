// Recording test double of the 21 library exports the demo calls.
#include "fake_qm900.h"

#include "qm900.h"

#include <QHash>
#include <QQueue>

#include <cstring>

namespace fake {
namespace {

QList<Call> calls;
QHash<QString, QQueue<Reply>> scripted;
QHash<QString, Reply> defaults;

Reply Answer(const QString& name, QList<qint64> args, QByteArray bytes = {}, QByteArray data = {}) {
  calls.append({name, std::move(args), std::move(bytes), std::move(data)});
  auto queued = scripted.find(name);
  if (queued != scripted.end() && !queued->isEmpty()) return queued->dequeue();
  return defaults.value(name, Reply{});
}

QByteArray In(const unsigned char* p, int32_t n) {
  if (!p || n <= 0) return {};
  return QByteArray(reinterpret_cast<const char*>(p), n);
}

void Out(unsigned char* p, const QByteArray& out) {
  if (p && !out.isEmpty()) std::memcpy(p, out.constData(), static_cast<size_t>(out.size()));
}

}  // namespace

void Reset() {
  calls.clear();
  scripted.clear();
  defaults.clear();
  defaults.insert(QStringLiteral("QM_USBHIDFree"), Reply{0});
}

void Script(const QString& name, const Reply& reply) { scripted[name].enqueue(reply); }
void SetDefault(const QString& name, const Reply& reply) { defaults.insert(name, reply); }
const QList<Call>& Calls() { return calls; }

QList<Call> CallsOf(const QString& name) {
  QList<Call> matching;
  for (const Call& c : calls)
    if (c.name == name) matching.append(c);
  return matching;
}

}  // namespace fake

using fake::Answer;

extern "C" {

int32_t QM_ComInitial(int32_t port, int32_t baud) {
  return Answer(QStringLiteral("QM_ComInitial"), {port, baud}).result;
}
int32_t QM_ComFree(void) { return Answer(QStringLiteral("QM_ComFree"), {}).result; }
int32_t QM_USBHIDInitial(void) { return Answer(QStringLiteral("QM_USBHIDInitial"), {}).result; }
int32_t QM_USBHIDFree(void) { return Answer(QStringLiteral("QM_USBHIDFree"), {}).result; }

int32_t QM_ChangeBaud(int32_t address, int32_t baud) {
  return Answer(QStringLiteral("QM_ChangeBaud"), {address, baud}).result;
}
int32_t QM_SetReaderID(int32_t address, int32_t id) {
  return Answer(QStringLiteral("QM_SetReaderID"), {address, id}).result;
}
int32_t QM_GetReaderID(int32_t address) { return Answer(QStringLiteral("QM_GetReaderID"), {address}).result; }
int32_t QM_GetReaderVersion(int32_t address) {
  return Answer(QStringLiteral("QM_GetReaderVersion"), {address}).result;
}
int32_t QM_Buzzer(int32_t address, int32_t v1, int32_t v2, int32_t v3) {
  return Answer(QStringLiteral("QM_Buzzer"), {address, v1, v2, v3}).result;
}
int32_t QM_Led(int32_t address, int32_t v1, int32_t v2, int32_t v3, int32_t v4, int32_t v5) {
  return Answer(QStringLiteral("QM_Led"), {address, v1, v2, v3, v4, v5}).result;
}
int32_t QM_GetPower(int32_t address) { return Answer(QStringLiteral("QM_GetPower"), {address}).result; }
int32_t QM_SetPower(int32_t address, int32_t power) {
  return Answer(QStringLiteral("QM_SetPower"), {address, power}).result;
}
int32_t QM_SetInventoryThreshold(int32_t address, int32_t threshold) {
  return Answer(QStringLiteral("QM_SetInventoryThreshold"), {address, threshold}).result;
}
int32_t QM_GetInventoryThreshold(int32_t address) {
  return Answer(QStringLiteral("QM_GetInventoryThreshold"), {address}).result;
}

int32_t QM_G2_Inventory(int32_t address, int32_t flag, int32_t b1, int32_t b2, int32_t* count,
                        int32_t* byte_count, unsigned char* records) {
  const fake::Reply r = Answer(QStringLiteral("QM_G2_Inventory"), {address, flag, b1, b2});
  if (r.result > 0) {
    *count = r.count;
    *byte_count = r.length;
    fake::Out(records, r.out);
  }
  return r.result;
}

int32_t QM_G2_Read(int32_t address, int32_t epc_len, unsigned char* epc, int32_t bank, int32_t start,
                   int32_t count, int32_t password, int32_t* data_len, unsigned char* data) {
  const fake::Reply r = Answer(QStringLiteral("QM_G2_Read"), {address, epc_len, bank, start, count, password},
                               fake::In(epc, epc_len));
  if (r.result > 0) {
    *data_len = r.length;
    fake::Out(data, r.out);
  }
  return r.result;
}

int32_t QM_G2_Write(int32_t address, int32_t epc_len, unsigned char* epc, int32_t bank, int32_t start,
                    int32_t password, int32_t data_len, const unsigned char* data) {
  return Answer(QStringLiteral("QM_G2_Write"), {address, epc_len, bank, start, password, data_len},
                fake::In(epc, epc_len), fake::In(data, data_len))
      .result;
}

int32_t QM_G2_WriteEPC(int32_t address, int32_t epc_len, unsigned char* epc, int32_t password) {
  return Answer(QStringLiteral("QM_G2_WriteEPC"), {address, epc_len, password}, fake::In(epc, epc_len))
      .result;
}

int32_t QM_6B_MultiInventory(int32_t address, int32_t* count, unsigned char* uids) {
  const fake::Reply r = Answer(QStringLiteral("QM_6B_MultiInventory"), {address});
  if (r.result > 0) {
    *count = r.count;
    fake::Out(uids, r.out);
  }
  return r.result;
}

int32_t QM_6B_Read(int32_t address, const unsigned char* uid, int32_t start, int32_t length,
                   unsigned char* data) {
  const fake::Reply r = Answer(QStringLiteral("QM_6B_Read"), {address, start, length}, fake::In(uid, 8));
  if (r.result > 0) fake::Out(data, r.out);
  return r.result;
}

int32_t QM_6B_Write(int32_t address, const unsigned char* uid, int32_t start, int32_t data_len,
                    const unsigned char* data) {
  return Answer(QStringLiteral("QM_6B_Write"), {address, start, data_len}, fake::In(uid, 8),
                fake::In(data, data_len))
      .result;
}

}  // extern "C"
