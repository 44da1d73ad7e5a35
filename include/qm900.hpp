/*
 * qm900.hpp - a header-only C++17 wrapper over the handle API of
 * qm900_reader.h: RAII readers, tag reads as values, errors as exceptions.
 *
 *   qm900::Reader reader("com:3?baud=115200");
 *   for (const qm900::Tag& tag : reader.inventory()) { ... tag.epc ... }
 *
 * Every failing call throws qm900::Error, which carries the library's code
 * (QM_E_*) and its qm_strerror text. A Reader is move-only and closes its
 * handle when destroyed. Calls on one Reader are serialised by the library;
 * different Readers may be used from different threads at once.
 *
 * The calls that change a tag (write, write_epc, erase, kill, lock) first
 * take an inventory of the field and go ahead only when the call reaches
 * exactly one tag there; otherwise they throw qm900::FieldError and send
 * nothing to a tag (see Check). The C functions of qm900_reader.h and
 * qm900.h act at once, as the reader chooses.
 *
 * decode_epc and encode_epc read an EPC as GS1 tag data and make one from a
 * URI; they need no reader.
 */
#ifndef QM900_HPP
#define QM900_HPP

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qm900_reader.h"

namespace qm900 {

/** A failed call: code() is the QM_E_* code, what() its text. */
class Error : public std::runtime_error {
 public:
  explicit Error(int code) : std::runtime_error(qm_strerror(code)), code_(code) {}
  int code() const noexcept { return code_; }
  /** The reader's status byte for a QM_E_STATUS code, else -1. */
  int status() const noexcept { return QM_IS_STATUS(code_) ? QM_STATUS_OF(code_) : -1; }
  /** The RF module's error code for a QM_E_MODULE code, else -1. */
  int module_error() const noexcept { return QM_IS_MODULE(code_) ? QM_MODULE_OF(code_) : -1; }

 protected:
  Error(int code, const std::string& what) : std::runtime_error(what), code_(code) {}

 private:
  int code_;
};

namespace detail {
inline void check(int code) {
  if (code != QM_OK) throw Error(code);
}
}  // namespace detail

/** One tag read. */
struct Tag {
  std::vector<uint8_t> epc;
  int level = -1;      /* the reader's level byte, -1 where the model has none */
  int32_t address = 0; /* the reader address that answered */
  int64_t time_us = 0; /* wall-clock time of the read, microseconds since 1970 UTC */
};

/** The Gen2 tags in the field, as far as the reader reports them (read_field). */
struct Field {
  /** Each tag once, in the order found; an EPC appears as often as one answer
   *  listed it (tags that share an EPC, as blank tags often do, are so many
   *  tags). */
  std::vector<Tag> tags;
  /** HID: polls that found a tag below the inventory threshold, whose EPC the
   *  library does not report. */
  size_t below_threshold = 0;
};

/** Takes the field's inventory: a serial reader's rounds as long as it says
 *  its answer held only part of the field and the round brought a tag not
 *  seen yet (64 at most); the HID reader's polls, which report one tag each,
 *  walking the field, until a tag has come round again or none answers (4
 *  polls at least, so that one strong tag does not end it alone; 256 at
 *  most). A refusal means no more tags answer and ends it. QM_OK, else the
 *  code of the round that failed; `out` holds what was read before. */
inline int read_field(qm_reader* reader, int32_t address, Field& out) {
  constexpr int kSerialRounds = 64, kMinPolls = 4, kMaxPolls = 256;
  out = Field();
  const int model = qm_model(reader);
  if (model < 0) return model;
  const bool walks = model == QM_MODEL_HID;
  std::vector<qm_tag> raw(QM_INVENTORY_MAX);
  // Each EPC once, in the order found, with the most tags one answer listed with it.
  std::vector<std::pair<Tag, size_t>> found;
  std::map<std::vector<uint8_t>, size_t> index;
  bool lap = false;
  int result = QM_OK;
  for (int k = 0; k < (walks ? kMaxPolls : kSerialRounds); ++k) {
    size_t count = 0;
    int status = 0;
    const int code = qm_inventory(reader, address, nullptr, raw.data(), raw.size(), &count, &status);
    if (code == QM_E_BELOW_THRESHOLD) {
      ++out.below_threshold;
    } else if (QM_IS_STATUS(code) || QM_IS_MODULE(code)) {
      break;
    } else if (code != QM_OK) {
      result = code;
      break;
    } else {
      std::map<std::vector<uint8_t>, size_t> here;
      bool fresh = false;
      for (size_t i = 0; i < count && i < raw.size(); ++i) {
        const qm_tag& t = raw[i];
        std::vector<uint8_t> epc(t.epc, t.epc + std::min<size_t>(t.epc_len, QM_EPC_MAX));
        const size_t n = ++here[epc];
        const auto it = index.find(epc);
        if (it == index.end()) {
          fresh = true;
          index.emplace(epc, found.size());
          found.emplace_back(Tag{std::move(epc), t.level, t.address, t.time_us}, 1);
        } else {
          if (n == 1) lap = true;  // read before: a walking reader has come round
          found[it->second].second = std::max(found[it->second].second, n);
        }
      }
      if (!walks && (!fresh || (status != 2 && status != 3))) break;
    }
    if (walks && k + 1 >= kMinPolls && (lap || found.empty())) break;
  }
  for (const auto& [tag, copies] : found) out.tags.insert(out.tags.end(), copies, tag);
  return result;
}

/** The tags of `field` that a call naming `epc` reaches: those whose EPC
 *  begins with it (the HID reader selects by the EPC's leading bits; what a
 *  serial reader matches is its own affair, so the wider rule is taken for
 *  both). An empty `epc` reaches every tag. */
inline std::vector<Tag> reached(const Field& field, const std::vector<uint8_t>& epc) {
  std::vector<Tag> out;
  for (const Tag& t : field.tags) {
    if (t.epc.size() >= epc.size() && std::equal(epc.begin(), epc.end(), t.epc.begin())) out.push_back(t);
  }
  return out;
}

/** Whether a call naming `epc` (empty: whichever tag is in the field) reaches
 *  exactly one tag of `field`: one tag reached, and none below the threshold
 *  (it may be reached too, unseen). */
inline bool one_tag(const Field& field, const std::vector<uint8_t>& epc) {
  return field.below_threshold == 0 && reached(field, epc).size() == 1;
}

namespace detail {
inline std::string hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// "A, B (2 tags), C", at most five EPCs and how many more.
inline std::string listing(const std::vector<Tag>& tags) {
  constexpr size_t kShown = 5;
  std::string s;
  size_t shown = 0, i = 0;
  while (i < tags.size() && shown < kShown) {
    size_t same = 1;
    while (i + same < tags.size() && tags[i + same].epc == tags[i].epc) ++same;
    s +=
        (shown > 0 ? ", " : "") + hex(tags[i].epc) + (same > 1 ? " (" + std::to_string(same) + " tags)" : "");
    ++shown;
    i += same;
  }
  if (i < tags.size()) s += " and " + std::to_string(tags.size() - i) + " more";
  return s;
}

inline std::string tags(size_t n) { return std::to_string(n) + (n == 1 ? " tag" : " tags"); }
}  // namespace detail

/** Why a call naming `epc` (empty: the tag in the field) does not reach
 *  exactly one tag of `field`, as a phrase: "3 tags in the field: A, B, C",
 *  "no tag in the field has an EPC beginning with X (2 tags seen: A, B)",
 *  "2 tags in the field have an EPC beginning with X: A, B", each with ",
 *  and a tag below the inventory threshold whose EPC is not reported" where
 *  one answered. Empty when it does reach one. */
inline std::string why_not_one(const Field& field, const std::vector<uint8_t>& epc) {
  if (one_tag(field, epc)) return {};
  const std::vector<Tag> hit = reached(field, epc);
  const std::string below = field.below_threshold > 0
                                ? "a tag below the inventory threshold, whose EPC the reader does not report"
                                : "";
  std::string s;
  if (epc.empty()) {
    if (hit.empty()) return below.empty() ? "no tag in the field" : "no tag in the field but " + below;
    s = detail::tags(hit.size()) + " in the field: " + detail::listing(hit);
  } else if (hit.empty()) {
    s = "no tag in the field has an EPC beginning with " + detail::hex(epc) +
        (field.tags.empty()
             ? std::string()
             : " (" + detail::tags(field.tags.size()) + " seen: " + detail::listing(field.tags) + ")");
  } else {
    s = detail::tags(hit.size()) + (hit.size() == 1 ? " in the field has" : " in the field have") +
        " an EPC beginning with " + detail::hex(epc) + ": " + detail::listing(hit);
  }
  return below.empty() ? s : s + ", and " + below;
}

/** The EPC a call sends once `field` showed that `epc` reaches one tag: on
 *  a serial reader that tag's whole EPC (the reader looks for the EPC it is
 *  sent, so leading bytes alone would find nothing), on the HID reader `epc`
 *  as given (its selection takes leading bits). */
inline std::vector<uint8_t> aimed_epc(int model, const Field& field, const std::vector<uint8_t>& epc) {
  const std::vector<Tag> hit = reached(field, epc);
  return model == QM_MODEL_SERIAL && hit.size() == 1 ? hit.front().epc : epc;
}

/** Gives the tag whose EPC begins with `current` the EPC `new_epc`: the PC
 *  word is read, its length field set to the new EPC's words, and PC and EPC
 *  written in one selected write, so `current` is the access mask (unlike
 *  qm_write_epc, which writes whichever tag the reader picks). Sends at
 *  once; the PC's other bits are kept. QM_OK or the failing call's code. */
inline int write_epc_of(qm_reader* reader, int32_t address, const std::vector<uint8_t>& current,
                        const std::vector<uint8_t>& new_epc, uint32_t password) {
  constexpr unsigned kPcWord = 1;
  if (new_epc.size() % 2 != 0 || new_epc.size() > QM_EPC_MAX) return QM_E_ARG;
  uint8_t pc[QM_DATA_MAX];
  size_t n = 0;
  int code =
      qm_read(reader, address, current.data(), current.size(), 1, kPcWord, 1, password, pc, sizeof pc, &n);
  if (code != QM_OK) return code;
  if (n < 2) return QM_E_MALFORMED;
  std::vector<uint8_t> words{static_cast<uint8_t>((pc[0] & 0x07) | (new_epc.size() / 2) << 3), pc[1]};
  words.insert(words.end(), new_epc.begin(), new_epc.end());
  return qm_write(reader, address, current.data(), current.size(), 1, kPcWord, password, words.data(),
                  words.size());
}

/** A call that changes a tag refused to go ahead: the field did not hold
 *  exactly one tag it would reach. Nothing was sent to a tag. code() is
 *  QM_E_STATE; field() is what the inventory found. */
class FieldError : public Error {
 public:
  FieldError(const std::string& what, Field field) : Error(QM_E_STATE, what), field_(std::move(field)) {}
  const Field& field() const noexcept { return field_; }

 private:
  Field field_;
};

/** Whether a call that changes a tag looks at the field first. */
enum class Check {
  kField, /* take an inventory; go ahead only when the call reaches exactly one tag (the default) */
  kNone   /* send at once: the reader acts on whichever tag the EPC reaches, or picks one */
};

/** A port or device qm_list found. */
struct Device {
  std::string uri, path, serial_number, description;
  int model = 0;
  uint16_t vendor_id = 0, product_id = 0;
  int accessible = -1;
};

/** Every serial port and HID reader present (qm_list). */
inline std::vector<Device> list_devices() {
  size_t count = 0;
  detail::check(qm_list(nullptr, 0, &count));
  std::vector<qm_device> raw(count + 8);  // room for devices that appear meanwhile
  detail::check(qm_list(raw.data(), raw.size(), &count));
  if (count < raw.size()) raw.resize(count);
  std::vector<Device> out;
  for (const qm_device& d : raw) {
    out.push_back(Device{d.uri, d.path, d.serial_number, d.description, d.model, d.vendor_id, d.product_id,
                         d.accessible});
  }
  return out;
}

class Watch;

/** One reader, opened from a URI, closed when destroyed. */
class Reader {
 public:
  using TraceFn = std::function<void(const qm_trace_frame&)>;

  explicit Reader(const std::string& uri) {
    qm_reader* r = nullptr;
    detail::check(qm_open(uri.c_str(), &r));
    handle_.reset(r);
  }
  Reader(Reader&&) noexcept = default;
  Reader& operator=(Reader&&) noexcept = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() = default;

  qm_reader* get() const noexcept { return handle_.get(); }
  int model() const { return qm_model(handle_.get()); }
  std::string uri() const { return qm_uri(handle_.get()); }

  std::pair<int, int> version(int32_t address = QM_ADDRESS_DEFAULT) {
    int major = 0, minor = 0;
    detail::check(qm_get_version(get(), address, &major, &minor));
    return {major, minor};
  }
  int reader_id(int32_t address = QM_ADDRESS_DEFAULT) {
    int id = 0;
    detail::check(qm_get_reader_id(get(), address, &id));
    return id;
  }
  void set_reader_id(int id, int32_t address = QM_ADDRESS_DEFAULT) {
    detail::check(qm_set_reader_id(get(), address, id));
  }
  int power(int32_t address = QM_ADDRESS_DEFAULT) {
    int p = 0;
    detail::check(qm_get_power(get(), address, &p));
    return p;
  }
  void set_power(int power, int32_t address = QM_ADDRESS_DEFAULT) {
    detail::check(qm_set_power(get(), address, power));
  }
  void change_baud(int baud, int32_t address = QM_ADDRESS_DEFAULT) {
    detail::check(qm_change_baud(get(), address, baud));
  }
  std::vector<uint8_t> serial_number(int32_t address = QM_ADDRESS_DEFAULT) {
    std::vector<uint8_t> out(QM_DATA_MAX);
    size_t n = 0;
    detail::check(qm_get_serial_number(get(), address, out.data(), out.size(), &n));
    out.resize(n);
    return out;
  }
  int threshold(int32_t address = QM_ADDRESS_DEFAULT) {
    int t = 0;
    detail::check(qm_get_threshold(get(), address, &t));
    return t;
  }
  void set_threshold(int threshold, int32_t address = QM_ADDRESS_DEFAULT) {
    detail::check(qm_set_threshold(get(), address, threshold));
  }

  /** One inventory round (a plain one unless `request` is given). */
  std::vector<Tag> inventory(int32_t address = QM_ADDRESS_DEFAULT,
                             const qm_inventory_request* request = nullptr) {
    std::vector<qm_tag> raw(QM_INVENTORY_MAX);
    size_t count = 0;
    detail::check(qm_inventory(get(), address, request, raw.data(), raw.size(), &count, nullptr));
    std::vector<Tag> tags;
    for (size_t i = 0; i < count; ++i) {
      const qm_tag& t = raw[i];
      tags.push_back(Tag{std::vector<uint8_t>(t.epc, t.epc + t.epc_len), t.level, t.address, t.time_us});
    }
    return tags;
  }

  /** The tags in the field (read_field). */
  Field field(int32_t address = QM_ADDRESS_DEFAULT) {
    Field f;
    detail::check(read_field(get(), address, f));
    return f;
  }

  std::vector<uint8_t> read(const std::vector<uint8_t>& epc, int bank, unsigned start_word,
                            unsigned word_count, uint32_t password = 0,
                            int32_t address = QM_ADDRESS_DEFAULT) {
    std::vector<uint8_t> out(QM_DATA_MAX);
    size_t n = 0;
    detail::check(qm_read(get(), address, epc.data(), epc.size(), bank, start_word, word_count, password,
                          out.data(), out.size(), &n));
    out.resize(n);
    return out;
  }
  /** Writes `data` (whole words) from word `start_word` of `bank` of the tag
   *  `epc` names (its leading bytes suffice when they name one tag in the
   *  field). */
  void write(const std::vector<uint8_t>& epc, int bank, unsigned start_word, const std::vector<uint8_t>& data,
             uint32_t password = 0, int32_t address = QM_ADDRESS_DEFAULT, Check check = Check::kField) {
    const std::vector<uint8_t> tag = aim("write", epc, address, check);
    detail::check(qm_write(get(), address, tag.data(), tag.size(), bank, start_word, password, data.data(),
                           data.size()));
  }
  /** Gives the one tag in the field the EPC `new_epc` (with Check::kNone:
   *  whichever tag the reader picks, as qm_write_epc does). */
  void write_epc(const std::vector<uint8_t>& new_epc, uint32_t password = 0,
                 int32_t address = QM_ADDRESS_DEFAULT, Check check = Check::kField) {
    aim("write_epc", {}, address, check);
    detail::check(qm_write_epc(get(), address, new_epc.data(), new_epc.size(), password));
  }
  /** Gives the tag whose EPC is `current` (its leading bytes suffice when
   *  they name one tag) the EPC `new_epc`; `current` is the access mask
   *  (write_epc_of). */
  void write_epc(const std::vector<uint8_t>& current, const std::vector<uint8_t>& new_epc,
                 uint32_t password = 0, int32_t address = QM_ADDRESS_DEFAULT, Check check = Check::kField) {
    const std::vector<uint8_t> tag = aim("write_epc", current, address, check);
    detail::check(write_epc_of(get(), address, tag, new_epc, password));
  }
  void erase(const std::vector<uint8_t>& epc, int bank, unsigned start_word, unsigned word_count,
             uint32_t password = 0, int32_t address = QM_ADDRESS_DEFAULT, Check check = Check::kField) {
    const std::vector<uint8_t> tag = aim("erase", epc, address, check);
    detail::check(qm_erase(get(), address, tag.data(), tag.size(), bank, start_word, word_count, password));
  }
  void kill(const std::vector<uint8_t>& epc, uint32_t kill_password, int32_t address = QM_ADDRESS_DEFAULT,
            Check check = Check::kField) {
    const std::vector<uint8_t> tag = aim("kill", epc, address, check);
    detail::check(qm_kill(get(), address, tag.data(), tag.size(), kill_password));
  }
  void lock(const std::vector<uint8_t>& epc, int target, int action, uint32_t password = 0,
            int32_t address = QM_ADDRESS_DEFAULT, Check check = Check::kField) {
    const std::vector<uint8_t> tag = aim("lock", epc, address, check);
    detail::check(qm_lock(get(), address, tag.data(), tag.size(), target, action, password));
  }

  /** Every frame sent and received, on the calling thread; an empty function
   *  turns the trace off. The function must not throw. */
  void set_trace(TraceFn fn) {
    if (!fn) {
      detail::check(qm_set_trace(get(), nullptr, nullptr));
      trace_.reset();
      return;
    }
    auto holder = std::make_unique<TraceFn>(std::move(fn));
    detail::check(qm_set_trace(get(), &Reader::trace_trampoline, holder.get()));
    trace_ = std::move(holder);
  }

 private:
  struct Closer {
    void operator()(qm_reader* r) const noexcept { qm_close(r); }
  };
  // Throws FieldError unless a call naming `epc` reaches exactly one tag;
  // returns the EPC to send (aimed_epc).
  std::vector<uint8_t> aim(const char* what, const std::vector<uint8_t>& epc, int32_t address, Check check) {
    if (check == Check::kNone) return epc;
    const Field f = field(address);
    const std::string why = why_not_one(f, epc);
    if (!why.empty()) throw FieldError(std::string(what) + ": " + why + "; nothing was sent to a tag", f);
    return aimed_epc(model(), f, epc);
  }
  static void QM_CALL trace_trampoline(void* user, const qm_trace_frame* frame) {
    try {
      (*static_cast<TraceFn*>(user))(*frame);
    } catch (...) {
      // Nothing may unwind through the C library.
    }
  }

  // Declared before the handle: destroyed after it, so the library never
  // calls a trace function that is gone.
  std::unique_ptr<TraceFn> trace_;
  std::unique_ptr<qm_reader, Closer> handle_;
};

/** The options of a watch, with its arrays held here; the defaults are the
 *  library's (qm_watch_options_init). */
struct WatchOptions {
  WatchOptions() {
    qm_watch_options o;
    qm_watch_options_init(&o);
    interval_ms = o.interval_ms;
    depart_ms = o.depart_ms;
    seen_ms = o.seen_ms;
    stats_ms = o.stats_ms;
    min_level = o.min_level;
    request = o.request;
    offline_after = o.offline_after;
    reconnect_max_ms = o.reconnect_max_ms;
    offline_hold_ms = o.offline_hold_ms;
  }
  std::vector<int32_t> addresses; /* empty: QM_ADDRESS_DEFAULT */
  uint32_t interval_ms, depart_ms, seen_ms, stats_ms;
  std::vector<uint8_t> epc_prefix;
  std::vector<uint8_t> epc_mask; /* empty: every bit of the prefix counts */
  int min_level;
  qm_inventory_request request;
  uint32_t offline_after, reconnect_max_ms;
  uint32_t offline_hold_ms; /* 0: an outage holds nothing */
  std::vector<qm_watch_tag> initial;

  /** The C options, pointing into this object (valid while it is unchanged). */
  qm_watch_options c_options() const {
    qm_watch_options o;
    qm_watch_options_init(&o);
    o.addresses = addresses.empty() ? nullptr : addresses.data();
    o.address_count = addresses.size();
    o.interval_ms = interval_ms;
    o.depart_ms = depart_ms;
    o.seen_ms = seen_ms;
    o.stats_ms = stats_ms;
    o.epc_prefix = epc_prefix.empty() ? nullptr : epc_prefix.data();
    // A mask of another length than the prefix is refused by the library.
    o.epc_mask = epc_mask.empty() ? nullptr : epc_mask.data();
    o.filter_len = epc_prefix.size();
    o.min_level = min_level;
    o.request = request;
    o.offline_after = offline_after;
    o.reconnect_max_ms = reconnect_max_ms;
    o.offline_hold_ms = offline_hold_ms;
    o.initial = initial.empty() ? nullptr : initial.data();
    o.initial_count = initial.size();
    return o;
  }
};

/** A tag event's EPC as bytes. */
inline std::vector<uint8_t> epc_of(const qm_event& e) {
  return std::vector<uint8_t>(e.epc, e.epc + (e.epc_len <= QM_EPC_MAX ? e.epc_len : QM_EPC_MAX));
}

/** Continuous reading on a Reader (qm_watch_start): events arrive on the
 *  library's thread, one at a time; the function must not throw (what it
 *  throws is dropped). The watch stops when this object is destroyed or
 *  stop() is called; both return once no call of the function runs any more,
 *  except from inside the function itself, where they return at once and the
 *  final departures follow after it returns. The Reader must outlive it. */
class Watch {
 public:
  using EventFn = std::function<void(const qm_event&)>;

  Watch(Reader& reader, EventFn fn) : Watch(reader, WatchOptions(), std::move(fn)) {}
  Watch(Reader& reader, const WatchOptions& options, EventFn fn)
      : Watch(reader, options.c_options(), std::move(fn)) {}
  Watch(Reader& reader, const qm_watch_options& options, EventFn fn)
      : fn_(std::make_unique<EventFn>(std::move(fn))) {
    detail::check(qm_watch_start(reader.get(), &options, &Watch::trampoline, fn_.get()));
    reader_ = reader.get();
  }
  Watch(Watch&& other) noexcept : reader_(other.reader_), fn_(std::move(other.fn_)) {
    other.reader_ = nullptr;
  }
  Watch& operator=(Watch&& other) noexcept {
    if (this != &other) {
      stop();
      reader_ = other.reader_;
      fn_ = std::move(other.fn_);
      other.reader_ = nullptr;
    }
    return *this;
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    if (reader_ != nullptr && inside()) {
      // Destroyed from inside its own function: the watch's thread still
      // calls it for the final departures, so it is left allocated.
      qm_watch_stop(reader_);
      (void)fn_.release();
      return;
    }
    stop();
  }

  /** `depart_reason` as qm_watch_end: QM_DEPART_STOP (the final departures),
   *  QM_DEPART_REMOVED, or QM_DEPART_NONE to end without them. */
  void stop(int depart_reason = QM_DEPART_STOP) noexcept {
    if (reader_ == nullptr) return;
    qm_watch_end(reader_, depart_reason);
    // From inside the function the watch is still ending: the destructor
    // (or another stop() from another thread) waits for it.
    if (!inside()) reader_ = nullptr;
  }

 private:
  // The function whose call runs on this thread, if any.
  static const EventFn*& current() noexcept {
    static thread_local const EventFn* fn = nullptr;
    return fn;
  }
  bool inside() const noexcept { return fn_ && current() == fn_.get(); }

  static void QM_CALL trampoline(void* user, const qm_event* event) {
    const auto* fn = static_cast<const EventFn*>(user);
    const EventFn* outer = current();
    current() = fn;
    try {
      (*fn)(*event);
    } catch (...) {
      // Nothing may unwind through the C library.
    }
    current() = outer;
  }

  qm_reader* reader_ = nullptr;
  std::unique_ptr<EventFn> fn_;
};

/* ---- GS1 tag data --------------------------------------------------------------- */

/** An EPC read as GS1 tag data (qm_epc_decode). An EPC that is none is raw:
 *  scheme QM_EPC_RAW, tag_uri urn:epc:raw:BITS.xHEX, the rest empty. */
struct EpcInfo {
  int scheme = QM_EPC_RAW; /* QM_EPC_*: the header byte */
  std::string scheme_name; /* "sgtin-96", ..., "raw" */
  int filter = -1;         /* 0..7; -1 where the scheme has none */
  int partition = -1;      /* 0..6; -1 where the scheme has none */
  /** The Pure Identity URI's fields in order: name, value (digits with their
   *  leading zeros). */
  std::vector<std::pair<std::string, std::string>> fields;
  std::string tag_uri;        /* urn:epc:tag:sgtin-96:3.0614141.812345.6789 */
  std::string id_uri;         /* urn:epc:id:sgtin:0614141.812345.6789 */
  std::string key_ai;         /* "01" */
  std::string key;            /* "80614141123458", check digit included */
  std::string element_string; /* (01)80614141123458(21)6789 */
  std::string digital_link;   /* /01/80614141123458/21/6789 */
  bool gs1() const { return scheme != QM_EPC_RAW; }
};

/** Decodes `epc` (up to QM_EPC_MAX bytes; more throws Error(QM_E_ARG)). */
inline EpcInfo decode_epc(const std::vector<uint8_t>& epc) {
  qm_epc_info info;
  detail::check(qm_epc_decode(epc.data(), epc.size(), &info));
  EpcInfo out;
  out.scheme = info.scheme;
  out.scheme_name = info.scheme_name;
  out.filter = info.filter;
  out.partition = info.partition;
  for (int i = 0; i < info.field_count; ++i)
    out.fields.emplace_back(info.fields[i].name, info.fields[i].value);
  out.tag_uri = info.tag_uri;
  out.id_uri = info.id_uri;
  out.key_ai = info.key_ai;
  out.key = info.key;
  out.element_string = info.element_string;
  out.digital_link = info.digital_link;
  return out;
}

/** An EPC made from a URI, and the PC word for its length. */
struct EncodedEpc {
  std::vector<uint8_t> epc;
  uint16_t pc = 0;
};

/** Encodes a Tag URI, a Pure Identity URI (with `scheme`, "" for the
 *  shortest that holds it, and `filter`, -1 for 0) or a raw URI
 *  (qm_epc_encode); throws Error(QM_E_URI or QM_E_ARG) for one it cannot. */
inline EncodedEpc encode_epc(const std::string& uri, const std::string& scheme = "", int filter = -1) {
  uint8_t out[QM_EPC_MAX];
  size_t len = 0;
  EncodedEpc e;
  detail::check(qm_epc_encode(uri.c_str(), scheme.empty() ? nullptr : scheme.c_str(), filter, out, sizeof out,
                              &len, &e.pc));
  e.epc.assign(out, out + len);
  return e;
}

/** The Pure Identity URI of a GS1 key (qm_epc_id_uri): `serial` "" where
 *  the key takes none. */
inline std::string epc_id_uri(const std::string& ai, const std::string& key, const std::string& serial,
                              int prefix_digits) {
  char uri[QM_EPC_TEXT_MAX];
  detail::check(qm_epc_id_uri(ai.c_str(), key.c_str(), serial.empty() ? nullptr : serial.c_str(),
                              prefix_digits, uri, sizeof uri));
  return uri;
}

}  // namespace qm900

#endif /* QM900_HPP */
