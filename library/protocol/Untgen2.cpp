// Gen2 tag commands of the serial models (0x01 to 0x0E): one request, one
// answer each. Outputs are written only on success.
//
// Beyond the letter of the request table:
// - the spare byte between EPC and password (0x05, 0x08, 0x0C, 0x0E) goes
//   out as 0, never as whatever memory held;
// - a request whose data would pass the reader's 100-byte limit, or whose
//   length or pointer makes no sense (negative length, null buffer), is
//   refused with -1 before anything is sent;
// - a success answer shorter than what the routine reads from it (an
//   inventory without its count byte, a test answer without its value) is
//   no valid answer: -1.
#include "protocol/Untgen2.h"

#include <cstring>

#include "protocol/Commands.h"
#include "protocol/Untfunction.h"

namespace qm900::gen2 {
namespace {

using namespace commands;

constexpr int kMaxRequestData = kMaxGen2RequestData;
constexpr int32_t kReservedBank = 0;  // holds the kill and access passwords

// Request data under construction; any overflow or bad argument marks it
// unusable instead of writing past the buffer.
class RequestData {
 public:
  void Byte(int32_t v) {
    if (!Room(1)) return;
    buf_[n_++] = static_cast<uint8_t>(v);
  }
  // Bytes that must not show in a trace (new passwords written to reserved
  // memory).
  void SecretBytes(const uint8_t* p, int32_t count) {
    secrets_.Add(n_, count);
    Bytes(p, count);
  }
  void Bytes(const uint8_t* p, int32_t count) {
    if (count < 0 || (count > 0 && p == nullptr)) {
      ok_ = false;
      return;
    }
    if (!Room(count)) return;
    if (count > 0) std::memcpy(buf_ + n_, p, static_cast<size_t>(count));
    n_ += count;
  }
  // The EPC's length in words, then all of its bytes.
  void Epc(int32_t len, const uint8_t* epc) {
    if (len < 0) {
      ok_ = false;
      return;
    }
    Byte(len / 2);
    Bytes(epc, len);
  }
  void Password(int32_t password) {
    if (!Room(4)) return;
    secrets_.Add(n_, 4);
    PutPassword(buf_ + n_, password);
    n_ += 4;
  }
  // The answer's data is as secret as the passwords it may hold.
  void SecretAnswer() { secrets_.answer = true; }
  // Sends the request and parses the answer; -1 when it was never sendable.
  int32_t Exchange(Connection& c, uint8_t command, int32_t address, Reply& reply) const {
    if (!ok_) return RefuseRequest(c);
    c.secrets = secrets_;
    return qm900::Exchange(c, command, address, buf_, n_, reply);
  }

 private:
  bool Room(int32_t count) {
    if (!ok_ || count > kMaxRequestData - n_) ok_ = false;
    return ok_;
  }

  uint8_t buf_[kMaxRequestData] = {};
  int32_t n_ = 0;
  bool ok_ = true;
  Secrets secrets_;
};

// Status 0 is success (1); any other status s is -s, so status 1 gives -1.
int32_t Result(const Reply& r) { return r.status == 0 ? 1 : -static_cast<int32_t>(r.status); }

// One exchange: 1 with `r` filled when the reader said yes, else -1 (no
// valid answer) or the refusal's result.
int32_t Answered(Connection& c, uint8_t command, int32_t address, const RequestData& req, Reply& r) {
  if (req.Exchange(c, command, address, r) < 0) return -1;
  return Result(r);
}

// A command whose answer carries nothing for the caller.
int32_t Simple(Connection& c, uint8_t command, int32_t address, const RequestData& req) {
  Reply r;
  return Answered(c, command, address, req, r);
}

// A read's or an erase's request: the EPC, the bank, the first word, the
// word count, the password.
RequestData WordsRequest(int32_t epc_len, const uint8_t* epc, int32_t bank, uint8_t start_word,
                         uint8_t word_count, int32_t password) {
  RequestData req;
  req.Epc(epc_len, epc);
  req.Byte(bank);
  req.Byte(start_word);
  req.Byte(word_count);
  req.Password(password);
  return req;
}

// The head of the requests that name a tag and carry a password: the EPC,
// the spare byte, the password.
RequestData TagWithPassword(int32_t epc_len, const uint8_t* epc, int32_t password) {
  RequestData req;
  req.Epc(epc_len, epc);
  req.Byte(0);  // spare byte
  req.Password(password);
  return req;
}

// One of those with one byte after the password.
int32_t TagPasswordByte(Connection& c, uint8_t command, int32_t address, int32_t epc_len, const uint8_t* epc,
                        int32_t password, int32_t byte) {
  RequestData req = TagWithPassword(epc_len, epc, password);
  req.Byte(byte);
  return Simple(c, command, address, req);
}

// A command whose request is the password alone.
int32_t PasswordOnly(Connection& c, uint8_t command, int32_t address, int32_t password) {
  RequestData req;
  req.Password(password);
  return Simple(c, command, address, req);
}

}  // namespace

int32_t Inventory(Connection& c, int32_t address, int32_t flag, int32_t b1, int32_t b2, int32_t* count,
                  int32_t* byte_count, uint8_t* records) {
  if (count == nullptr || byte_count == nullptr || records == nullptr) return -1;
  RequestData req;
  // The flag travels as one byte: only its low 8 bits decide (0x100 is 0).
  if ((flag & 0xFF) == 0) {
    req.Byte(b1);
    req.Byte(b2);
  }
  Reply r;
  if (req.Exchange(c, kInventory, address, r) < 0) return -1;
  if (r.status < 1 || r.status > 4) return -1;
  if (r.length < 1) return -1;
  *count = r.data[0];
  *byte_count = r.length - 1;
  std::memcpy(records, r.data + 1, static_cast<size_t>(r.length - 1));
  return r.status;
}

int32_t ReadWords(Connection& c, int32_t address, int32_t epc_len, const uint8_t* epc, int32_t bank,
                  uint8_t start_word, uint8_t word_count, int32_t password, int32_t* data_len,
                  uint8_t* data) {
  if (data_len == nullptr || data == nullptr) return -1;
  RequestData req = WordsRequest(epc_len, epc, bank, start_word, word_count, password);
  if ((bank & 0xFF) == kReservedBank) req.SecretAnswer();
  Reply r;
  const int32_t answered = Answered(c, kRead, address, req, r);
  if (answered != 1) return answered;
  *data_len = r.length;
  std::memcpy(data, r.data, static_cast<size_t>(r.length));
  return 1;
}

int32_t WriteWords(Connection& c, int32_t address, int32_t epc_len, const uint8_t* epc, int32_t bank,
                   uint8_t start_word, int32_t password, int32_t data_len, const uint8_t* data) {
  RequestData req;
  // All data bytes travel; the words field counts whole words only.
  req.Byte(data_len < 0 ? 0 : data_len / 2);
  req.Epc(epc_len, epc);
  req.Byte(bank);
  req.Byte(start_word);
  if ((bank & 0xFF) == kReservedBank) {
    req.SecretBytes(data, data_len);
  } else {
    req.Bytes(data, data_len);
  }
  req.Password(password);
  return Simple(c, kWrite, address, req);
}

int32_t WriteEPC(Connection& c, int32_t address, int32_t epc_len, const uint8_t* epc, int32_t password) {
  if (epc_len < 0) return -1;
  RequestData req;
  req.Byte(epc_len / 2);
  req.Password(password);
  req.Bytes(epc, epc_len);
  return Simple(c, kWriteEpc, address, req);
}

int32_t KillTag(Connection& c, int32_t address, int32_t epc_len, const uint8_t* epc, int32_t kill_password) {
  return Simple(c, kKill, address, TagWithPassword(epc_len, epc, kill_password));
}

int32_t SetProtected(Connection& c, int32_t address, int32_t epc_len, const uint8_t* epc, int32_t target,
                     int32_t action, int32_t password) {
  RequestData req;
  req.Epc(epc_len, epc);
  req.Byte(target);
  req.Byte(action);
  req.Password(password);
  return Simple(c, kLock, address, req);
}

int32_t EraseWords(Connection& c, int32_t address, int32_t epc_len, const uint8_t* epc, int32_t bank,
                   uint8_t start_word, uint8_t word_count, int32_t password) {
  return Simple(c, kErase, address, WordsRequest(epc_len, epc, bank, start_word, word_count, password));
}

int32_t SetReadProtectedWithEPC(Connection& c, int32_t address, int32_t epc_len, const uint8_t* epc,
                                int32_t password) {
  return Simple(c, kProtectWithEpc, address, TagWithPassword(epc_len, epc, password));
}

int32_t SetReadProtected(Connection& c, int32_t address, int32_t password) {
  return PasswordOnly(c, kProtect, address, password);
}

int32_t SetUnlockReadProtected(Connection& c, int32_t address, int32_t password) {
  return PasswordOnly(c, kUnprotect, address, password);
}

int32_t TestReadProtected(Connection& c, int32_t address, int32_t* value) {
  if (value == nullptr) return -1;
  Reply r;
  const int32_t answered = Answered(c, kTestProtected, address, RequestData(), r);
  if (answered != 1) return answered;
  if (r.length < 1) return -1;
  *value = r.data[0];
  return 1;
}

int32_t SetEASAlert(Connection& c, int32_t address, int32_t epc_len, const uint8_t* epc, int32_t password,
                    int32_t flag) {
  return TagPasswordByte(c, kSetEas, address, epc_len, epc, password, flag);
}

int32_t TestEASAlert(Connection& c, int32_t address, uint8_t* data, int32_t* length) {
  if (data == nullptr) return -1;
  Reply r;
  const int32_t answered = Answered(c, kTestEas, address, RequestData(), r);
  if (answered != 1) return answered;
  std::memcpy(data, r.data, static_cast<size_t>(r.length));
  if (length != nullptr) *length = r.length;
  return 1;
}

int32_t LockUser(Connection& c, int32_t address, int32_t epc_len, const uint8_t* epc, int32_t password,
                 int32_t block) {
  return TagPasswordByte(c, kLockUser, address, epc_len, epc, password, block);
}

}  // namespace qm900::gen2
