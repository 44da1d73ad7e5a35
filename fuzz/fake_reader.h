// What the call harnesses share: the opening of their input, a heap buffer
// of exactly the promised size, and a fake serial or HID reader that gives
// the fuzzer's answers in order (the HID one answering the open query itself).
#pragma once
#include <cstdlib>
#include <cstring>
#include <deque>

#include "fake_hid.h"
#include "fake_serial.h"
#include "fuzz_common.h"

namespace fuzz {

// A caller buffer on the heap at exactly `n` elements, so a write past it is
// caught; filled with a pattern, not zeros, so a read of unset bytes shows.
template <typename T = uint8_t>
struct Heap {
  explicit Heap(size_t n) : n(n), p(static_cast<T*>(std::malloc(n * sizeof(T) + (n == 0)))) {
    std::memset(static_cast<void*>(p), 0xA5, n * sizeof(T));
  }
  ~Heap() { std::free(p); }
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;
  size_t n;
  T* p;
};

// The opening of a call harness's input: a byte of flags (bit 0 the HID
// model, bit 1 answers framed right), a byte that picks one of `calls`, then
// up to `arg_room` bytes for the call's arguments.
struct CallChoice {
  bool hid;
  bool fixup;
  int which;
  Bytes args;
};

inline CallChoice ReadCallChoice(Input& in, int calls, size_t arg_room) {
  CallChoice c;
  const uint8_t setup = in.Byte();
  c.hid = setup & 1;
  c.fixup = setup & 2;
  c.which = in.Byte() % calls;
  c.args = in.Take(arg_room);
  return c;
}

// The fake HID reader's answer to the threshold query every open makes, the
// first time; true when this request was that query.
inline bool AnswerOpenQuery(fakehid::Device& d, bool* opened) {
  if (*opened) return false;
  *opened = true;
  d.Answer(5, fakehid::HidAnswer(0, 0xF8, 0, {0x02, 0x00, 0x00}));
  return true;
}

// The rest of the input as the reader's answers, each preceded by its length
// byte; with `fixup` each is framed right. Once they run out the reader is
// silent.
class Answers {
 public:
  Answers(Input& in, bool hid, bool fixup) {
    while (!in.empty()) {
      Bytes a = in.Take(in.Byte());
      queue_.push_back(fixup ? (hid ? HidFrame(std::move(a)) : SerialFrame(a)) : a);
    }
  }
  Bytes Next() {
    Bytes a;
    if (!queue_.empty()) {
      a = std::move(queue_.front());
      queue_.pop_front();
    }
    return a;
  }

 private:
  std::deque<Bytes> queue_;
};

// Runs `body` with a fake reader of the model asked for in place, which gives
// `answers` one per request. The HID reader answers its open query (the
// threshold) by itself, so the first answer goes to the first real request.
template <typename Body>
void WithFakeReader(bool hid, Answers& answers, Body body) {
  if (hid) {
    fakehid::HidSeam seam;
    auto device = seam.system->Add();
    bool opened = false;
    device->responder = [&](fakehid::Device& d, const fakehid::Bytes&) {
      if (AnswerOpenQuery(d, &opened)) return;
      const Bytes a = answers.Next();
      if (!a.empty()) d.Answer(5, a);
    };
    body();
  } else {
    fake::SerialSeam seam;
    seam.line->responder = [&](fake::Line& l, const fake::Bytes&) {
      const Bytes a = answers.Next();
      if (!a.empty()) l.Arrive(5, a);
    };
    body();
  }
}

}  // namespace fuzz
