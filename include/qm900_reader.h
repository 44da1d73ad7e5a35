/*
 * qm900_reader.h - reader handles: many readers in one process, structured
 * tag reads, error codes with messages, a frame trace, continuous reading.
 *
 * A handle (qm_reader) is one connection to one reader, opened from a URI and
 * closed with qm_close. Handles are independent of each other and of the 42
 * functions of qm900.h: a program may hold any number of them, and may use the
 * 42 functions beside them.
 *
 * URIs
 *   com:N[?baud=B]          COM port N by the COM-number rule of qm900.h
 *                           (on POSIX ~/.qm900/com<N>, else /dev/ttyS<N-1>)
 *   serial:PATH[?baud=B]    a serial device by path (serial:/dev/ttyUSB0), no
 *                           COM link needed
 *   hid:                    the first USB HID reader (VID 0x0471, PID 0x124A)
 *   hid:PATH                one particular HID reader, PATH as qm_list gives it
 *   tcp://HOST:PORT         a serial reader behind a device server's raw TCP
 *                           port (its line settings are the server's: no ?baud=)
 *   rfc2217://HOST:PORT[?baud=B]  the same by Telnet with the COM-PORT option
 *                           (RFC 2217): the library sets B, 8N1, no flow control
 *   HOST is a name, an IPv4 address or [IPv6]. A network open (connect and
 *   Telnet set-up) ends within 3 s: QM_E_NO_DEVICE when nothing listens,
 *   QM_E_TIMEOUT when the server stays silent, QM_E_OPEN for a Telnet server
 *   without RFC 2217, QM_E_BUSY when it hangs up (another client on the port).
 *   A peer that closes or resets later is QM_E_GONE, as an unplugged device.
 *   Raw TCP and Telnet are clear text without authentication (SECURITY.md).
 *   B is one of the rates of QM_BAUD_LIST below; the default is
 *   QM_BAUD_DEFAULT (19200). qm_list yields URIs that qm_open takes.
 *
 * Results
 *   Every function that can fail returns an int: QM_OK (0) on success, else one
 *   of the negative codes below. qm_strerror(code) says what happened in one
 *   English sentence without a trailing period. Nothing is stored for later
 *   query. The library's own failures have small codes; a reader's refusal
 *   carries the reader's status byte s as QM_E_STATUS(s), and an error answer
 *   of the HID reader's RF module its error code e as QM_E_MODULE(e). What s
 *   and e mean belongs to the reader: the library passes them on uninterpreted.
 *
 * Reader addresses
 *   Every reader operation names its reader by address, as the serial bus
 *   allows several readers on one port. QM_ADDRESS_DEFAULT picks the model's
 *   usual address: 255 (broadcast) on a serial reader, 0 on the HID reader.
 *
 * Threading
 *   Calls on one handle are serialised by the handle's own lock; calls on
 *   different handles never wait for each other. A handle may be used from any
 *   thread, but qm_close must not race another call on the same handle.
 *
 * Ownership
 *   Every buffer belongs to the caller and is used only during the call. Output
 *   buffers come with their room; the library never writes past it and writes
 *   outputs only on success. One exception: QM_E_TOO_SMALL stores the number
 *   the answer held in the count or length output, so the caller learns the
 *   room needed; list outputs (tags, UIDs) are then filled up to their room,
 *   byte outputs are left alone. Strings returned by the library (qm_strerror,
 *   qm_uri) are owned by it: qm_strerror's live for the process, qm_uri's as
 *   long as the handle.
 *
 * Arguments
 *   Values are checked against their field before anything is sent
 *   (QM_E_ARG): addresses 0..255 on a serial reader, 0..65535 on the HID
 *   reader; one-byte values 0..255; banks 0..3; start and count words
 *   0..255; EPCs up to QM_EPC_MAX bytes (NULL only when empty); write lengths
 *   whole words. What the reader then makes of a value is its own affair.
 */
#ifndef QM900_READER_H
#define QM900_READER_H

#include <stddef.h>
#include <stdint.h>

#include "qm900.h" /* QM_API, QM_CALL */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qm_reader qm_reader;

/* ---- Limits ---------------------------------------------------------------- */

#define QM_EPC_MAX 62          /* bytes: a Gen2 EPC is at most 31 words */
#define QM_UID_LEN 8           /* bytes of an ISO 18000-6B UID */
#define QM_DATA_MAX 1024       /* room that always suffices for data outputs */
#define QM_INVENTORY_MAX 249   /* records one serial inventory answer can hold */
#define QM_6B_INVENTORY_MAX 31 /* UIDs one 6B inventory answer can hold */
#define QM_URI_MAX 512         /* bytes of a URI, terminating NUL included */
#define QM_ADDRESS_DEFAULT (-1)
#define QM_6B_WRITE_MAX 242 /* bytes one 6B write carries (QM_6B_Write, qm_6b_write) */

/* The serial line rates a reader knows, in bits per second: a URI's baud,
 * qm_change_baud and QM_ChangeBaud take these. QM_BAUD_LIST initialises an
 * array (static const int rates[] = QM_BAUD_LIST;); tools and the Python
 * package take the list from here. */
/* Kept on one line: python/make_constants.py reads each define from one. */
/* clang-format off */
#define QM_BAUD_LIST {9600, 19200, 38400, 57600, 115200}
/* clang-format on */
#define QM_BAUD_COUNT 5
#define QM_BAUD_DEFAULT 19200

/* The USB identity of the HID reader. */
#define QM_HID_VENDOR_ID 0x0471
#define QM_HID_PRODUCT_ID 0x124A

/* RF power: the range the readers are set up for, which QMDemo, the qm900
 * tool and qm900-sim hold to. The library sends any value its field carries
 * (8 bits on a serial reader, 16 on the HID reader); the reader decides and
 * refuses with a status what it cannot take. The unit is the reader's: dBm
 * on the serial readers, hundredths of a dBm on the HID reader's RF module
 * (2000 is 20 dBm). */
#define QM_POWER_SERIAL_MIN 0
#define QM_POWER_SERIAL_MAX 30
#define QM_POWER_HID_MIN 1200
#define QM_POWER_HID_MAX 2000

/* ---- Results ---------------------------------------------------------------- */

enum {
  QM_OK = 0,
  QM_E_ARG = -1,              /* a NULL pointer or a value outside its field */
  QM_E_URI = -2,              /* the URI is malformed or names no known scheme/option */
  QM_E_NO_DEVICE = -3,        /* no such port or device */
  QM_E_PERMISSION = -4,       /* the device is present but this user may not open it */
  QM_E_BUSY = -5,             /* the device is held by another program */
  QM_E_OPEN = -6,             /* the device could not be set up (rate refused, not a terminal) */
  QM_E_UNTRUSTED = -7,        /* ~/.qm900 (or its hid/ folder, or the COM link) is not private to this user */
  QM_E_TIMEOUT = -8,          /* no answer within the time-out */
  QM_E_CHECKSUM = -9,         /* the answer failed its CRC or XOR check */
  QM_E_MALFORMED = -10,       /* the answer was too short, no module frame, or answered another command */
  QM_E_NOT_SUPPORTED = -11,   /* not available on this reader model */
  QM_E_GONE = -12,            /* the device went away (unplugged, emulator stopped) */
  QM_E_BELOW_THRESHOLD = -13, /* HID inventory: the tag's level lies below the inventory threshold */
  QM_E_NO_MEMORY = -14,
  QM_E_STATE = -15,    /* not in this state (a watch already runs on the handle, ...) */
  QM_E_TOO_SMALL = -16 /* the answer holds more than the output's room */
};
/* Left as written: clang-format 14 takes (s) & 0xFF for a cast and writes (s)&0xFF. */
/* clang-format off */
#define QM_E_STATUS(s) (-(0x100 + ((s) & 0xFF)))        /* the reader refused with status s */
#define QM_E_MODULE(e) (-(0x200 + ((e) & 0xFF)))        /* the RF module refused with error code e */
/* clang-format on */
#define QM_IS_STATUS(c) ((c) <= -0x100 && (c) > -0x200)
#define QM_IS_MODULE(c) ((c) <= -0x200 && (c) > -0x300)
#define QM_STATUS_OF(c) (-(c)-0x100)
#define QM_MODULE_OF(c) (-(c)-0x200)

/** What `code` means, e.g. "no answer from the reader within the time-out",
 *  "the reader refused with status 0x0B". Never NULL; unknown codes get a text
 *  that says so. */
QM_API const char* QM_CALL qm_strerror(int code);

/** The library's version, "MAJOR.MINOR.PATCH". */
QM_API const char* QM_CALL qm_version(void);

/* ---- Opening and listing ------------------------------------------------------ */

enum { QM_MODEL_SERIAL = 1, QM_MODEL_HID = 2 };

/** Open the reader `uri` names. On success *out is the handle; on failure
 *  *out is NULL. A HID reader's inventory threshold is read at open, and a
 *  device that does not answer that query is not opened (the query's code,
 *  e.g. QM_E_TIMEOUT). hid: takes the first reader whose device opens. */
QM_API int QM_CALL qm_open(const char* uri, qm_reader** out);
/** Whether qm_open would take `uri` as a URI, without opening or looking for
 *  anything: QM_OK, else the code qm_open returns for it before it opens
 *  (QM_E_URI, or QM_E_ARG for NULL). Whether the device is there is left
 *  to qm_open. */
QM_API int QM_CALL qm_check_uri(const char* uri);
/** Why qm_check_uri refuses `uri`, one line ("tcp:// takes no ?baud=: ...",
 *  "no port: write HOST:PORT"); "" when it takes it. Never NULL; the text is
 *  the library's and stays valid. */
QM_API const char* QM_CALL qm_uri_reason(const char* uri);
/** Close a handle (NULL is allowed). A watch running on it is stopped first. */
QM_API void QM_CALL qm_close(qm_reader* reader);

QM_API int QM_CALL qm_model(const qm_reader* reader); /* QM_MODEL_*, or QM_E_ARG */
/* As opened, canonical form ("" for NULL); after qm_change_baud it names the
 * new rate (same pointer, valid as long as the handle). */
QM_API const char* QM_CALL qm_uri(const qm_reader* reader);

typedef struct qm_device {
  char uri[QM_URI_MAX]; /* what qm_open takes */
  char path[256];       /* the device node or socket */
  int model;            /* QM_MODEL_SERIAL or QM_MODEL_HID */
  uint16_t vendor_id;   /* USB IDs where the system says, else 0 */
  uint16_t product_id;
  char serial_number[64]; /* USB serial number where the system says, else "" */
  char description[128];  /* "USB serial adapter (FTDI)", "COM3 -> /dev/ttyUSB0", ... */
  int accessible;         /* 1 this user may open it, 0 not (permission), -1 unknown */
} qm_device;

/** Serial ports a reader may be on (COM links, USB serial adapters, on-board
 *  ports) and the HID readers present, virtual ones included. Readers on the
 *  network are not looked for. Fills up to
 *  `room` entries of `out` (out may be NULL when room is 0) and stores the
 *  number found in *count, which may exceed room. */
QM_API int QM_CALL qm_list(qm_device* out, size_t room, size_t* count);

/* ---- Reader parameters ------------------------------------------------------ */

QM_API int QM_CALL qm_get_version(qm_reader* r, int32_t address, int* major, int* minor);
QM_API int QM_CALL qm_get_reader_id(qm_reader* r, int32_t address, int* id);
QM_API int QM_CALL qm_set_reader_id(qm_reader* r, int32_t address, int id);
QM_API int QM_CALL qm_get_power(qm_reader* r, int32_t address, int* power);
QM_API int QM_CALL qm_set_power(qm_reader* r, int32_t address, int power);
/** Serial: ask the reader to change its rate; on success the handle's own port
 *  follows to the new rate (rfc2217: the connection is made again at it).
 *  QM_E_NOT_SUPPORTED on tcp://, where the device server's rate is fixed. */
QM_API int QM_CALL qm_change_baud(qm_reader* r, int32_t address, int baud);
/** Serial: the 6-byte work-mode record. */
QM_API int QM_CALL qm_get_work_mode(qm_reader* r, int32_t address, uint8_t record[6]);
QM_API int QM_CALL qm_set_work_mode(qm_reader* r, int32_t address, const uint8_t record[6]);
/** HID: serial number, reader number, inventory threshold, buzzer, LEDs. */
QM_API int QM_CALL qm_get_serial_number(qm_reader* r, int32_t address, uint8_t* out, size_t room,
                                        size_t* length);
QM_API int QM_CALL qm_get_reader_no(qm_reader* r, int32_t address, uint8_t* number);
QM_API int QM_CALL qm_get_threshold(qm_reader* r, int32_t address, int* threshold);
QM_API int QM_CALL qm_set_threshold(qm_reader* r, int32_t address, int threshold);
QM_API int QM_CALL qm_buzzer(qm_reader* r, int32_t address, int v1, int v2, int v3);
QM_API int QM_CALL qm_led(qm_reader* r, int32_t address, int v1, int v2, int v3, int v4, int v5);

/* ---- Gen2 tags ------------------------------------------------------------------- */

typedef struct qm_tag {
  uint8_t epc_len; /* 0 .. QM_EPC_MAX */
  uint8_t epc[QM_EPC_MAX];
  int16_t level;   /* the reader's level byte 0..255; -1 where the model has none (serial) */
  int32_t address; /* the reader address that answered */
  int64_t time_us; /* wall-clock time of the read: microseconds since 1970-01-01 UTC */
} qm_tag;

/** The request of a serial inventory. With `flag` non-zero (only its low
 *  byte counts) the request carries no data: a plain round, every tag the
 *  reader finds, as many as its answer holds. With `flag` 0 it carries the
 *  two bytes b1 and b2, whose meaning belongs to the reader; qm900-sim reads
 *  b1 as a cap on the records of one answer (0: none) and b2 as the least
 *  signal level a tag needs to be reported (0: any), the qm900 tool's --cap
 *  and --min-level. A round stopped by the cap (status 2) or a full answer
 *  (status 3) goes on from the next tag in the following round. The HID
 *  reader ignores all three and reports one tag per round. */
typedef struct qm_inventory_request {
  int flag;
  int b1;
  int b2;
} qm_inventory_request;

/** One inventory round. `request` may be NULL (a plain round). Fills up to
 *  `room` tags (QM_E_TOO_SMALL when the answer holds more) and stores their
 *  number in *count. `status` (may be NULL) receives the serial reader's
 *  inventory status 1..4 (0 on the HID reader). The HID reader reports one tag
 *  per round, with its level. */
QM_API int QM_CALL qm_inventory(qm_reader* r, int32_t address, const qm_inventory_request* request,
                                qm_tag* tags, size_t room, size_t* count, int* status);

/* Tag memory is addressed in 16-bit words. Banks: 0 reserved, 1 EPC, 2 TID, 3 user. */
QM_API int QM_CALL qm_read(qm_reader* r, int32_t address, const uint8_t* epc, size_t epc_len, int bank,
                           unsigned start_word, unsigned word_count, uint32_t password, uint8_t* data,
                           size_t room, size_t* length);
/** `length` must be even (whole words). */
QM_API int QM_CALL qm_write(qm_reader* r, int32_t address, const uint8_t* epc, size_t epc_len, int bank,
                            unsigned start_word, uint32_t password, const uint8_t* data, size_t length);
QM_API int QM_CALL qm_write_epc(qm_reader* r, int32_t address, const uint8_t* new_epc, size_t new_epc_len,
                                uint32_t password);
QM_API int QM_CALL qm_erase(qm_reader* r, int32_t address, const uint8_t* epc, size_t epc_len, int bank,
                            unsigned start_word, unsigned word_count, uint32_t password);
QM_API int QM_CALL qm_kill(qm_reader* r, int32_t address, const uint8_t* epc, size_t epc_len,
                           uint32_t kill_password);
/** target 0 kill password, 1 access password, 2 EPC, 3 TID, 4 user; action 0..3. */
QM_API int QM_CALL qm_lock(qm_reader* r, int32_t address, const uint8_t* epc, size_t epc_len, int target,
                           int action, uint32_t password);
/** With `epc` NULL: the serial reader's read protection without a target EPC
 *  (QM_E_NOT_SUPPORTED on the HID reader). */
QM_API int QM_CALL qm_read_protect(qm_reader* r, int32_t address, const uint8_t* epc, size_t epc_len,
                                   uint32_t password);
QM_API int QM_CALL qm_read_unprotect(qm_reader* r, int32_t address, uint32_t password);
QM_API int QM_CALL qm_test_read_protect(qm_reader* r, int32_t address, int* value);
QM_API int QM_CALL qm_set_eas(qm_reader* r, int32_t address, const uint8_t* epc, size_t epc_len,
                              uint32_t password, int flag);
QM_API int QM_CALL qm_test_eas(qm_reader* r, int32_t address, uint8_t* data, size_t room, size_t* length);
QM_API int QM_CALL qm_lock_user(qm_reader* r, int32_t address, const uint8_t* epc, size_t epc_len,
                                uint32_t password, int block);

/* ---- ISO 18000-6B tags (serial models) ---------------------------------------------- */

QM_API int QM_CALL qm_6b_inventory_single(qm_reader* r, int32_t address, uint8_t uid[QM_UID_LEN]);
/** `uids` receives up to `room` UIDs, QM_UID_LEN bytes each. */
QM_API int QM_CALL qm_6b_inventory(qm_reader* r, int32_t address, uint8_t* uids, size_t room, size_t* count);
QM_API int QM_CALL qm_6b_read(qm_reader* r, int32_t address, const uint8_t uid[QM_UID_LEN], int start,
                              int length, uint8_t* data, size_t room, size_t* got);
QM_API int QM_CALL qm_6b_write(qm_reader* r, int32_t address, const uint8_t uid[QM_UID_LEN], int start,
                               const uint8_t* data, size_t length);
QM_API int QM_CALL qm_6b_test_lock(qm_reader* r, int32_t address, const uint8_t uid[QM_UID_LEN],
                                   int byte_address, int* locked);
QM_API int QM_CALL qm_6b_lock(qm_reader* r, int32_t address, const uint8_t uid[QM_UID_LEN], int byte_address);

/* ---- Trace ----------------------------------------------------------------------------- */

enum { QM_TRACE_SENT = 1, QM_TRACE_RECEIVED = 2 };

typedef struct qm_trace_frame {
  int direction;        /* QM_TRACE_SENT or QM_TRACE_RECEIVED */
  int64_t monotonic_us; /* a monotonic clock, microseconds */
  const uint8_t* bytes; /* the whole frame, password bytes zeroed */
  size_t length;
  const char* text; /* "-> 04 FF 21 19 95" with every password byte as "**" */
  const char* uri;  /* the handle's URI; for the 42 functions, the URI of what they opened */
} qm_trace_frame;

typedef void(QM_CALL* qm_trace_fn)(void* user, const qm_trace_frame* frame);

/** Every frame the handle sends and receives, from the calling thread, before
 *  the call that moved it returns; the callback runs while the handle's lock
 *  is held, so it must not call into the same handle. NULL turns it off. Setting the environment
 *  variable QM900_TRACE=stderr (or =PATH, appended to) traces every handle and
 *  the 42 functions as text lines, without a callback. */
QM_API int QM_CALL qm_set_trace(qm_reader* r, qm_trace_fn fn, void* user);

/* ---- Watch: continuous reading with arrive/depart events ----------------------------- */

/*
 * A watch runs inventory rounds on a handle, on a thread of the library, and
 * turns what they read into events.
 *
 * Rounds and passes: a round is one inventory request to one reader
 * address. A pass reads the whole field at an address: one round, or, when
 * the serial reader says its answer holds only part of the field (inventory
 * status 2 or 3), the rounds until it has said all; the HID reader reports
 * one tag per round, so its pass goes on until a tag comes round again or
 * none is in the field. A failed round ends its pass. The addresses are
 * polled in turn, a pass each, and interval_ms passes after the last one
 * before the next begins. Other calls on the handle get in between rounds.
 *
 * Presence: a tag (reader address + EPC) arrives at its first read and
 * departs once it has not been read for depart_ms. Only the time since its
 * last read counts, never whether the last round listed it: the HID reader
 * reports one tag per poll, walking the field, and a serial answer may hold
 * only part of a large field. depart_ms must therefore exceed the time the
 * reader needs to report every tag of the field once. Every ARRIVE is
 * followed by at most one DEPART, which says why (depart_reason): the tag
 * was not read for depart_ms, the reader stayed offline past the hold, or
 * the watch stopped; a watch ended without departures leaves its tags
 * without one.
 *
 * Outages: a round that gets no usable answer (time-out, device gone,
 * garbled answer) is a failed one; a refusal (QM_E_STATUS, QM_E_MODULE) is
 * an answer and keeps the reader online. After offline_after failed rounds
 * in a row the watch reports READER_OFFLINE (once per outage, with the code
 * of the round that failed last) and reopens the link: at once, then after
 * 100 ms, doubling up to reconnect_max_ms (default 1000 ms), for as long as
 * it runs. A reopened link whose rounds fail again counts as the same
 * outage. READER_ONLINE comes with the first answered round after the start
 * and after each outage, and says who answered (the reader address, its
 * firmware version and the device the URI reached: the watch asks the
 * reader its version once for each READER_ONLINE).
 *
 * Holding the field: a reader that does not answer says nothing about its
 * tags, so from a failed round until the next answer no tag departs for
 * not being read. A short run of failed rounds (fewer than offline_after)
 * stops the departure clocks for its length. Through an outage the field is
 * held for offline_hold_ms (default 300000) from READER_OFFLINE: nothing
 * departs or arrives; back within the hold, every tag still present gets a
 * whole depart_ms from the first answer (a tag read again goes on, no second
 * ARRIVE; one that is not departs by the usual rule, with its real last-seen
 * time). Once the hold has run out, every tag departs at once with
 * QM_DEPART_READER_OFFLINE, and a tag read after the return arrives anew.
 * offline_hold_ms 0 holds nothing: departures go on by the clock through
 * failed rounds and outages (those decided while the reader is offline with
 * QM_DEPART_READER_OFFLINE).
 *
 * Stopping: qm_watch_stop departs every tag still present
 * (QM_DEPART_STOP). qm_watch_end stops with another reason, or with no
 * departures at all: the tags are then left for the caller to carry over
 * into a later watch's `initial`, as a program that saves its state across
 * a restart does.
 */
enum {
  QM_EVENT_ARRIVE = 1,         /* first read of a tag */
  QM_EVENT_SEEN = 2,           /* read again, seen_ms or more after its ARRIVE or last SEEN */
  QM_EVENT_DEPART = 3,         /* gone (depart_reason says why) */
  QM_EVENT_READER_OFFLINE = 4, /* the reader stopped answering (once per outage) */
  QM_EVENT_READER_ONLINE = 5,  /* it answers: first after the start, then after each outage */
  QM_EVENT_STATS = 6           /* every stats_ms */
};

/* Why a tag departed (qm_event.depart_reason). */
enum {
  QM_DEPART_NONE = 0,           /* qm_watch_end: the tags stay, no DEPART; 0 in events other than DEPART */
  QM_DEPART_NOT_READ = 1,       /* not read for depart_ms while the reader answered */
  QM_DEPART_READER_OFFLINE = 2, /* the reader stayed offline past offline_hold_ms (or with no hold) */
  QM_DEPART_STOP = 3,           /* the watch stopped (qm_watch_stop, qm_close) */
  QM_DEPART_REMOVED = 4         /* the watch was ended for good: its reader taken out of service */
};

typedef struct qm_event {
  int kind;        /* QM_EVENT_* */
  int64_t time_us; /* when it happened, microseconds since 1970-01-01 UTC: the read
                      for ARRIVE and SEEN, the decision for the others */
  /* Tag events (ARRIVE, SEEN, DEPART); zero in the others (level -1), READER_ONLINE's address
     aside. */
  int32_t address; /* the reader address that answered */
  uint8_t epc_len;
  uint8_t epc[QM_EPC_MAX];
  int16_t level;         /* last level read, -1 none (serial, or not read in this watch) */
  int64_t first_seen_us; /* its arrival (or the carried-over first sighting) */
  int64_t last_seen_us;  /* its last read */
  uint64_t count;        /* reads since it arrived (a carried-over count included) */
  /* READER_OFFLINE: the code of the round that failed last (qm_strerror). */
  int error;
  /* STATS: rates over the period since the last STATS, totals since the start.
     A failed round is one that read no inventory (failed or refused). Reads
     count the tags read that pass the filter, repeats included. */
  double rounds_per_s;
  double reads_per_s;
  uint64_t rounds;
  uint64_t reads;
  uint64_t failed_rounds;
  uint32_t tags_present;
  /* Added after the first version: a callback built before reads the fields above only. */
  int depart_reason; /* DEPART: QM_DEPART_*; 0 in the others */
  /* READER_ONLINE: who answered. `address` above holds the reader address that answered the
     version query made at the return (the polled one if it did not answer). */
  int firmware;       /* its firmware version as major << 8 | minor, -1 when not known;
                         0 in other events */
  const char* device; /* the device the URI reached (a COM link's target, the HID path),
                         "" when not known; valid during the call; NULL in other events */
} qm_event;

/** `event` is valid during the call only. */
typedef void(QM_CALL* qm_event_fn)(void* user, const qm_event* event);

/** A tag known to be in the field when a watch starts (carried over from an
 *  earlier run): it is not announced again if read within depart_ms of the
 *  start, and departs with its own last-seen time if not. It is in the table
 *  whatever the filter says. */
typedef struct qm_watch_tag {
  int32_t address;
  uint8_t epc_len; /* 0 .. QM_EPC_MAX */
  uint8_t epc[QM_EPC_MAX];
  int64_t first_seen_us;
  int64_t last_seen_us;
  uint64_t count;
} qm_watch_tag;

/* Set with qm_watch_options_init, then change what differs. Arrays are
 * copied at the start; they need not outlive qm_watch_start. The structure
 * grows at its end: `size` tells the library which fields the caller has,
 * and the ones it lacks take their defaults. */
typedef struct qm_watch_options {
  size_t size;              /* sizeof(qm_watch_options), set by qm_watch_options_init */
  const int32_t* addresses; /* reader addresses polled in turn (each QM_ADDRESS_DEFAULT or
                               in the model's field); NULL or count 0: QM_ADDRESS_DEFAULT */
  size_t address_count;
  uint32_t interval_ms;         /* pause after a pass over every address (default 50; 0: none) */
  uint32_t depart_ms;           /* a tag not read for this long departs (default 3000; 1 or more) */
  uint32_t seen_ms;             /* least time between a tag's SEEN events; 0 none (default) */
  uint32_t stats_ms;            /* period of STATS events; 0 none (default 1000) */
  const uint8_t* epc_prefix;    /* only tags whose EPC starts with prefix, under mask */
  const uint8_t* epc_mask;      /* NULL: all bits of the prefix count */
  size_t filter_len;            /* bytes of prefix (and mask), 0 .. QM_EPC_MAX; 0 no filter */
  int min_level;                /* HID: tags read below this level are ignored; -1 none
                                   (default); a serial read has no level and always passes */
  qm_inventory_request request; /* the serial inventory request (default: a plain round) */
  uint32_t offline_after;       /* failed rounds in a row before READER_OFFLINE (default 3; 1 or more) */
  uint32_t reconnect_max_ms;    /* cap of the reopen back-off (default 1000; 1 or more) */
  const qm_watch_tag* initial;  /* tags carried over from an earlier run */
  size_t initial_count;
  /* Added after the first version. */
  uint32_t offline_hold_ms; /* how long an outage holds the field (default 300000; 0: no hold) */
} qm_watch_options;

/** The defaults into the `size` bytes of `options` (size is sizeof(qm_watch_options) as the
 *  caller was compiled: fields beyond it are not touched). Called through the macro
 *  qm_watch_options_init, which passes the size. */
QM_API void QM_CALL qm_watch_options_init_sized(qm_watch_options* options, size_t size);
/** The first version's entry point, kept for programs built against it: the defaults of the
 *  fields before offline_hold_ms only. */
QM_API void QM_CALL qm_watch_options_init(qm_watch_options* options);
#define qm_watch_options_init(options) qm_watch_options_init_sized((options), sizeof *(options))

/** Start continuous reading on `r`; `fn` receives every event on a thread the
 *  library owns, one event at a time, in order. QM_E_ARG when an option is
 *  outside its field (size included); QM_E_STATE if a watch already runs on
 *  the handle, or when called from inside its callback. The callback may call
 *  any function on the handle, qm_watch_stop and qm_close included (see
 *  there); it must not block on a thread that is stopping this watch. */
QM_API int QM_CALL qm_watch_start(qm_reader* r, const qm_watch_options* options, qm_event_fn fn, void* user);
/** Stop: every tag still present departs (final DEPART events, QM_DEPART_STOP, through the
 *  callback), then it returns when no callback runs any more. Called from
 *  inside the callback it returns at once; the watch delivers the final
 *  DEPART events after the callback returns and then ends, and `user` must
 *  stay valid until a later qm_watch_stop or qm_close from another thread
 *  returns (which waits for that end). QM_E_STATE if no watch runs. Stopping
 *  another handle's watch from inside a callback waits for that watch.
 *  qm_close stops a running watch first; called from inside the handle's own
 *  callback it stops the watch and the handle is closed once the final
 *  events are delivered (the handle must not be used after qm_close, nor by
 *  another thread once a callback may close it: a qm_watch_stop racing that
 *  close would wait for a watch that frees the handle as it ends). */
QM_API int QM_CALL qm_watch_stop(qm_reader* r);
/** qm_watch_stop, with `depart_reason` for the final departures (QM_DEPART_STOP as
 *  qm_watch_stop, or QM_DEPART_REMOVED), or QM_DEPART_NONE for none: the watch ends and the
 *  tags still present are not reported. QM_E_ARG for another reason. */
QM_API int QM_CALL qm_watch_end(qm_reader* r, int depart_reason);

/* ---- Tag data: GS1 EPCs ---------------------------------------------------------- */
/*
 * The EPC a tag reports, read as GS1 tag data: its scheme, filter, partition
 * and fields, its EPC Tag URI and Pure Identity URI, the GS1 key it carries
 * and that key as an element string and a Digital Link path; and the way
 * back, from a URI to the EPC bytes and the PC word to write with them.
 *
 * Any bytes decode. An EPC that is not GS1 tag data (a chip maker's factory
 * EPC, a length that is not the scheme's in whole words, partition 7, a field
 * out of its range, padding that is not zero) decodes as raw: scheme
 * QM_EPC_RAW and the URI urn:epc:raw:BITS.xHEX. That is a value, not an error.
 * What decodes to a scheme encodes back to the same bytes, from its Tag URI;
 * a raw URI encodes back to its bytes too.
 *
 * These functions need no reader and no handle, allocate nothing, keep no
 * state and do bounded work: any thread may call them at any time.
 *
 * Lengths. A scheme of N bits takes ceil(N / 16) words, the length a reader
 * reports: SGTIN-96 12 bytes, SGTIN-198 26, SGLN-195 26, GRAI-170 22,
 * GIAI-202 26, GDTI-174 22. Bits after the scheme's last one are zero.
 */

/* Schemes; the value of each is its EPC header byte. */
enum {
  QM_EPC_RAW = 0x00, /* not GS1 tag data, or not decodable as its header says */
  QM_EPC_GDTI_96 = 0x2C,
  QM_EPC_GSRN_96 = 0x2D,
  QM_EPC_GSRNP_96 = 0x2E,
  QM_EPC_SGTIN_96 = 0x30,
  QM_EPC_SSCC_96 = 0x31,
  QM_EPC_SGLN_96 = 0x32,
  QM_EPC_GRAI_96 = 0x33,
  QM_EPC_GIAI_96 = 0x34,
  QM_EPC_GID_96 = 0x35,
  QM_EPC_SGTIN_198 = 0x36,
  QM_EPC_GRAI_170 = 0x37,
  QM_EPC_GIAI_202 = 0x38,
  QM_EPC_SGLN_195 = 0x39,
  QM_EPC_CPI_96 = 0x3C,
  QM_EPC_GDTI_174 = 0x3E,
  QM_EPC_SGCN_96 = 0x3F
};

#define QM_EPC_FIELDS 3     /* fields of a Pure Identity URI at most (GID: manager, class, serial) */
#define QM_EPC_FIELD_MAX 32 /* bytes of a field or key value, NUL included (GIAI-202: 30 characters) */
#define QM_EPC_TEXT_MAX 256 /* bytes of a URI, element string or path, NUL included */

/* One field of the Pure Identity URI, in its order there. */
typedef struct qm_epc_field {
  char name[24];                /* "company_prefix", "item_reference", "serial", "serial_reference",
                                   "location_reference", "extension", "asset_type",
                                   "asset_reference", "service_reference", "document_type",
                                   "coupon_reference", "part_reference", "general_manager",
                                   "object_class" */
  char value[QM_EPC_FIELD_MAX]; /* the value without %-escapes: digit fields with their leading
                                   zeros (a company prefix always has its L digits), integer
                                   fields in decimal without them, alphanumeric fields as the
                                   characters they are */
} qm_epc_field;

/* A decoded EPC. Every string is NUL-terminated; "" where the scheme has none. */
typedef struct qm_epc_info {
  int scheme;           /* QM_EPC_*: the header byte, QM_EPC_RAW when not GS1 */
  char scheme_name[16]; /* "sgtin-96", "sscc-96", ..., "raw" (as in the Tag URI) */
  int bits;             /* the EPC's length in bits as given (bytes * 8) */
  int filter;           /* 0..7; -1 where there is none (GID-96, raw) */
  int partition;        /* 0..6; -1 where there is none (GID-96, raw) */
  int prefix_digits;    /* digits of the company prefix (12 - partition); 0 where none */
  int field_count;      /* 0 (raw) .. QM_EPC_FIELDS */
  qm_epc_field fields[QM_EPC_FIELDS];
  char tag_uri[QM_EPC_TEXT_MAX];        /* urn:epc:tag:sgtin-96:3.0614141.812345.6789, or
                                           urn:epc:raw:96.xE2801160600002... for raw */
  char id_uri[QM_EPC_TEXT_MAX];         /* urn:epc:id:sgtin:0614141.812345.6789; "" for raw */
  char key_ai[8];                       /* the GS1 Application Identifier of the key: "01", "00",
                                           "414", "8003", "8004", "8018", "8017", "253", "255",
                                           "8010"; "" for GID-96 and raw */
  char key[QM_EPC_FIELD_MAX];           /* the key's value as it stands after key_ai in the element
                                           string, check digit included: GTIN-14 80614141123458,
                                           SSCC-18, GLN-13, GRAI (0, GRAI-13, serial), GIAI, ... */
  char element_string[QM_EPC_TEXT_MAX]; /* (01)80614141123458(21)6789; (414)GLN with (254)EXT only
                                           when the extension is not "0" */
  char digital_link[QM_EPC_TEXT_MAX];   /* /01/80614141123458/21/6789: the path to put after a
                                           resolver such as https://id.gs1.org, %-escaped */
} qm_epc_info;

/** Decodes the EPC bytes `epc` (`len` 0 .. QM_EPC_MAX; `epc` may be NULL only
 *  when `len` is 0) into *out. QM_OK for every EPC, raw ones included;
 *  QM_E_ARG for a NULL `out`, a NULL `epc` with a length, or a length over
 *  QM_EPC_MAX. */
QM_API int QM_CALL qm_epc_decode(const uint8_t* epc, size_t len, qm_epc_info* out);

/** Encodes `uri` into EPC bytes: an EPC Tag URI (urn:epc:tag:sgtin-96:3.0614141.812345.6789),
 *  a Pure Identity URI (urn:epc:id:sgtin:0614141.812345.6789) or a raw URI
 *  (urn:epc:raw:96.x3074257BF7194E4000001A85).
 *
 *  [in]  scheme  NULL (or "") for the Tag URI's own, or for a Pure Identity URI the
 *                shortest scheme of its kind that holds it (sgtin-96 unless the
 *                serial needs sgtin-198); else a scheme name ("sgtin-198"), which a
 *                Tag URI must agree with.
 *  [in]  filter  -1 for the Tag URI's own, or 0 for a Pure Identity URI; else 0..7,
 *                which a Tag URI must agree with. GID-96 and raw have no filter.
 *  [out] out     the EPC, `room` bytes of room (QM_EPC_MAX always suffices).
 *  [out] len     its length in bytes (whole words, but for a raw URI of odd bytes).
 *  [out] pc      may be NULL: the PC word for that length (words in bits 15..11,
 *                the other bits zero: no user memory indicator, no XPC, GS1 EPC).
 *
 *  QM_OK; QM_E_ARG for a NULL `uri`, `out` or `len`, an unknown scheme name, a
 *  filter outside -1..7, or a scheme or filter the URI does not agree with;
 *  QM_E_URI when `uri` is no EPC URI or a field is outside what the scheme
 *  holds (too many digits, a leading zero on an integer, a character outside
 *  the GS1 set); QM_E_TOO_SMALL with the length needed in *len. */
QM_API int QM_CALL qm_epc_encode(const char* uri, const char* scheme, int filter, uint8_t* out, size_t room,
                                 size_t* len, uint16_t* pc);

/** The Pure Identity URI of a GS1 key, for qm_epc_encode: a key alone does not
 *  say where its company prefix ends, so `prefix_digits` (6..12) says it.
 *
 *  [in] ai      the key's Application Identifier: "01" GTIN (8, 12, 13 or 14 digits,
 *               padded to GTIN-14), "00" SSCC-18, "414" GLN-13, "8003" GRAI,
 *               "8004" GIAI, "8018" GSRN, "8017" GSRNP, "253" GDTI, "255" GCN,
 *               "8010" CPID.
 *  [in] key     its value as in an element string, check digit included (checked).
 *  [in] serial  the value of the AI that goes with it: "21" serial after "01"
 *               (required), "254" extension after "414" (NULL: "0"), "8011" after
 *               "8010" (required); NULL for the others, whose serial is part of key.
 *  [out] uri    `room` bytes (QM_EPC_TEXT_MAX always suffices).
 *
 *  QM_OK; QM_E_ARG for a NULL argument, an unknown AI, a key of the wrong
 *  length or characters, a wrong check digit, a prefix length the key cannot
 *  have, or a serial missing or out of place; QM_E_TOO_SMALL when `room` is
 *  short. */
QM_API int QM_CALL qm_epc_id_uri(const char* ai, const char* key, const char* serial, int prefix_digits,
                                 char* uri, size_t room);

#ifdef __cplusplus
}
#endif

#endif /* QM900_READER_H */
