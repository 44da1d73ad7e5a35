/*
 * qm900.h - the C interface of the QM900 UHF RFID reader library.
 *
 * The library drives two reader families through one set of 42 functions:
 *   - the serial models (QM-900-U, QM-900-3, QM-900-8), reached through a COM
 *     port, opened with QM_ComInitial and closed with QM_ComFree;
 *   - the USB model QM-900-H, a driverless HID device (VID 0x0471, PID 0x124A),
 *     opened with QM_USBHIDInitial and closed with QM_USBHIDFree. Its Gen2 tag
 *     operations and power query travel through the reader's RF module.
 * The last successful open decides the connection mode; every command export
 * consults it and either runs the request of the connected family or refuses.
 *
 * Result codes
 *   Every function returns a signed 32-bit integer.
 *     1, or a value >= 0   success (a version, an ID, a power, a length ...)
 *     -1                   no valid answer: nothing could be written, nothing
 *                          (or too little) arrived within the time-out, or the
 *                          answer failed its checksum or was too short
 *     -s                   the reader refused with status byte s (most tag
 *                          commands); some exports report a refusal as 0, -1
 *                          or -2 instead - see each function
 *     -2, -5               HID model tag operations: the RF module's answer
 *                          was no module frame or answered another command
 *                          (-2; an error answer gives -code, code being its
 *                          error byte), or the tag lies below the inventory
 *                          threshold (-5)
 *     -254                 not available for the connected model; nothing was
 *                          sent. With nothing open, HID-only exports return
 *                          -254 and the others -1.
 *   Who failed: -1, -2 and -5 of the HID tag operations and -254 are the
 *   library's own results (nothing usable came back, or nothing was sent).
 *   Every other negative value, and 0 or -2 where an export documents it as
 *   a refusal, is the reader refusing: s is the reader's status byte, and on
 *   the HID model's Gen2 operations code is the error byte of its RF module.
 *   What a status or module code means belongs to the reader and its
 *   firmware: the library passes it on uninterpreted and cannot say what a
 *   real reader meant by it (qm900-sim's own codes are listed in its --help
 *   and the README). A few exports cannot tell a refusal from no answer and
 *   give -1 for both; each says so.
 *   No error state is kept for later query and nothing is ever logged.
 *
 * Threading
 *   The library holds exactly one connection in module-wide state. Every
 *   export takes one internal lock for its whole call, so calls from several
 *   threads are serialised rather than interleaved; a call blocks its caller
 *   for one exchange (about 200 ms at most on a serial reader when it stays
 *   silent, about 2000 ms per report wait on the HID reader). DES, DES3 and
 *   DES3_CBC keep no state and never block.
 *
 * Buffer ownership
 *   Every pointer belongs to the caller and is used only during the call; the
 *   library allocates nothing for the caller. Output buffers are written only
 *   when the call succeeds. Sizes the caller must provide are given per
 *   function; a reader's answer never makes the library write more than the
 *   size stated there.
 *
 * NULL pointers
 *   A NULL pointer where the call would read or write bytes gives -1 at once,
 *   with nothing sent, whatever is open (also with nothing open, and also on
 *   exports that otherwise answer -254 for the model). A buffer whose length
 *   argument is 0 is never touched and may be NULL. DES, DES3 and DES3_CBC
 *   return -1 for a NULL key, input, output or initial vector.
 *
 * Integer arguments marked (8 bits) use only their low 8 bits on the wire;
 * 16-bit fields take the low 16 bits, high byte first. The library checks no
 * argument against a range: the reader's status decides.
 */
#ifndef QM900_H
#define QM900_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(_M_IX86) || defined(__i386__)
#define QM_CALL __stdcall
#else
#define QM_CALL
#endif
#if defined(QM900_BUILDING)
#define QM_API __declspec(dllexport)
#elif defined(QM900_STATIC)
#define QM_API
#else
#define QM_API __declspec(dllimport)
#endif
#else
#define QM_CALL
#if defined(QM900_BUILDING)
#define QM_API __attribute__((visibility("default")))
#else
#define QM_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Library and connection ------------------------------------------- */

/** Interface version of the library. Needs no connection. Returns 6. */
QM_API int32_t QM_CALL QM_GetDLLVersion(void);

/**
 * Open COM port number `port` (1 = COM1) at `baud` bits per second, 8N1,
 * without sharing. An already open serial port is closed first.
 * On POSIX, COM n is ~/.qm900/com<n> when that link exists, else /dev/ttyS<n-1>.
 * [in] port  COM port number, 1 or more
 * [in] baud  bits per second
 * Returns 1 when the port is open and set (connection mode becomes serial),
 * 0 when not (no such port, held by another program, rate refused).
 */
QM_API int32_t QM_CALL QM_ComInitial(int32_t port, int32_t baud);

/** Close the serial port if one is open; the connection mode becomes closed.
 *  Returns 1. */
QM_API int32_t QM_CALL QM_ComFree(void);

/**
 * Find and open the USB HID reader (VID 0x0471, PID 0x124A) and read its
 * inventory threshold. Returns 1 when found (connection mode becomes HID),
 * -1 when no such device is present (mode unchanged).
 */
QM_API int32_t QM_CALL QM_USBHIDInitial(void);

/** Close the HID reader; the connection mode becomes closed. Returns 0. */
QM_API int32_t QM_CALL QM_USBHIDFree(void);

/* ---- Reader parameters -------------------------------------------------- */

/**
 * Serial models: ask the reader to change its baud rate (one of QM_BAUD_LIST
 * in qm900_reader.h; any other rate asks for index 3). The library keeps its own
 * port rate: reopen with QM_ComInitial at the new rate afterwards.
 * Returns 1 when the reader answered (whatever its status), -1 with no answer,
 * -254 on the HID model.
 */
QM_API int32_t QM_CALL QM_ChangeBaud(int32_t address, int32_t baud);

/** Set the reader ID (serial: 8 bits, HID: 16 bits). Returns 1 when the reader
 *  answered (its status is not examined), -1 with no answer. */
QM_API int32_t QM_CALL QM_SetReaderID(int32_t address, int32_t id);

/** Reader ID. Serial: the address the reader answers with (0..255), whatever
 *  `address` was. HID: 0..65535. 0 when the reader refuses, -1 with no answer. */
QM_API int32_t QM_CALL QM_GetReaderID(int32_t address);

/** Firmware version as major * 256 + minor; 0 when the reader refuses, -1 with
 *  no answer. */
QM_API int32_t QM_CALL QM_GetReaderVersion(int32_t address);

/**
 * HID model: the reader's serial number.
 * [out] serial  receives all serial-number bytes on success; 1024 bytes always
 *               suffice (a real reader sends far fewer)
 * Returns the number of serial-number bytes (also when the reader refuses, in
 * which case `serial` is left as it was), -1 with no answer, -254 otherwise.
 */
QM_API int32_t QM_CALL QM_GetReaderSerial(int32_t address, unsigned char* serial);

/**
 * HID model: the reader number.
 * [out] number  one byte, written when the reader accepts
 * Returns the length of the reader's response data (not the number), -1 with
 * no answer, -254 otherwise.
 */
QM_API int32_t QM_CALL QM_GetReaderNo(int32_t address, unsigned char* number);

/** HID model: drive the buzzer with three values (8 bits each, meaning is the
 *  reader's). Returns 1, -1 on no answer or refusal, -254 otherwise. */
QM_API int32_t QM_CALL QM_Buzzer(int32_t address, int32_t v1, int32_t v2, int32_t v3);

/** HID model: drive the LEDs with five values (8 bits each). Returns 1, -1 on
 *  no answer or refusal, -254 otherwise. */
QM_API int32_t QM_CALL QM_Led(int32_t address, int32_t v1, int32_t v2, int32_t v3, int32_t v4, int32_t v5);

/** RF power. Serial: 0..255 (0 also when the reader refuses). HID: asked of the
 *  RF module, 0..65535. -1 with no answer. */
QM_API int32_t QM_CALL QM_GetPower(int32_t address);

/** Set the RF power (serial: 8 bits, HID: 16 bits; the readers are set up
 *  for 0..30 and 1200..2000, QM_POWER_* in qm900_reader.h, and refuse what
 *  they cannot take). Returns 1; on refusal -2 (serial) or -1 (HID, the same
 *  as no answer); -1 with no answer. */
QM_API int32_t QM_CALL QM_SetPower(int32_t address, int32_t power);

/** HID model: set the inventory threshold (16 bits on the wire). On success the
 *  library's own threshold becomes `threshold` as passed. Returns 1, -1 on no
 *  answer or refusal, -254 otherwise. */
QM_API int32_t QM_CALL QM_SetInventoryThreshold(int32_t address, int32_t threshold);

/** HID model: read the inventory threshold (0..65535); the library's own
 *  threshold becomes that value. -1 on no answer or refusal, -254 otherwise. */
QM_API int32_t QM_CALL QM_GetInventoryThreshold(int32_t address);

/** Serial models: read the 6-byte work-mode record into `record` (6 bytes).
 *  Returns 1, -1 on no answer or refusal, -254 on the HID model. */
QM_API int32_t QM_CALL QM_GetWorkMode(int32_t address, unsigned char* record);

/** Serial models: set the work mode from bytes 0 and 1 of `record` (2 bytes
 *  read). Returns 1, -1 on no answer or refusal, -254 on the HID model. */
QM_API int32_t QM_CALL QM_SetWorkMode(int32_t address, const unsigned char* record);

/* ---- EPC Gen2 (ISO 18000-6C) tags ---------------------------------------- */
/* EPCs are given as a length in bytes and a pointer. On the HID model the
 * read, write, erase, kill and lock write the EPC the tag answered with back
 * into `epc` (never more than `epc_len` bytes). Passwords are 32-bit values,
 * sent most significant byte first. Start and count arguments are in bytes. */

/**
 * One inventory round.
 * [in]  flag, b1, b2     the request of a serial reader (8 bits each). With
 *                        flag non-zero the request carries no data: a plain
 *                        round, every tag found, as many as one answer
 *                        holds. With flag 0 it carries b1 and b2, whose
 *                        meaning is the reader's; qm900-sim takes b1 as a cap
 *                        on the records of one answer (0: none) and b2 as the
 *                        least signal level a tag needs (0: any) - the qm900
 *                        tool's --cap and --min-level. QM_G2_Inventory(255, 1,
 *                        0, 0, ...) is the plain round. The HID model ignores
 *                        all three and finds one tag per call.
 * [out] count            number of EPC records
 * [out] byte_count       bytes used in `records`
 * [out] records          EPC records back to back: length byte n, n EPC bytes;
 *                        1024 bytes always suffice. HID model: one record,
 *                        byte_count is its EPC length n (not n + 1); the
 *                        tag's level byte reaches callers through the
 *                        handle API (qm_inventory, qm900_reader.h)
 * Returns the reader's status 1..4 on success (qm900-sim: 1 every tag is in
 * the answer, 2 it stopped at the cap, 3 the answer was full; after 2 or 3
 * the next round goes on from the next tag) (HID: the module answer's
 * payload length, n + 5), -s on refusal, -1 with no answer; HID model: -code
 * for a module error answer, -2 for an answer that is no module frame, -5 tag
 * below the threshold.
 */
QM_API int32_t QM_CALL QM_G2_Inventory(int32_t address, int32_t flag, int32_t b1, int32_t b2, int32_t* count,
                                       int32_t* byte_count, unsigned char* records);

/**
 * Read `count` bytes (a whole number of words) of memory bank `bank` (0
 * reserved, 1 EPC, 2 TID, 3 user) from byte `start` of the tag `epc`.
 * [out] data_len  bytes delivered
 * [out] data      the memory read; 1024 bytes always suffice
 * Returns a positive number on success, -s / -1 / -2 / -5 on failure.
 */
QM_API int32_t QM_CALL QM_G2_Read(int32_t address, int32_t epc_len, unsigned char* epc, int32_t bank,
                                  int32_t start, int32_t count, int32_t password, int32_t* data_len,
                                  unsigned char* data);

/** Write `data_len` bytes (a whole number of words) of `data` to bank `bank`
 *  from byte `start`. Returns 1, or a negative result as above. */
QM_API int32_t QM_CALL QM_G2_Write(int32_t address, int32_t epc_len, unsigned char* epc, int32_t bank,
                                   int32_t start, int32_t password, int32_t data_len,
                                   const unsigned char* data);

/** Write a new EPC (`epc_len` bytes) to the tag in the field. Returns 1, or a
 *  negative result. */
QM_API int32_t QM_CALL QM_G2_WriteEPC(int32_t address, int32_t epc_len, unsigned char* epc, int32_t password);

/** Kill the tag with its kill password. Returns 1, or a negative result. */
QM_API int32_t QM_CALL QM_G2_KillTag(int32_t address, int32_t epc_len, unsigned char* epc,
                                     int32_t kill_password);

/** Lock a memory bank or password (target, action: 8 bits each). Returns 1, or a
 *  negative result. */
QM_API int32_t QM_CALL QM_G2_SetProtected(int32_t address, int32_t epc_len, unsigned char* epc,
                                          int32_t target, int32_t action, int32_t password);

/** Erase `count` bytes of bank `bank` from byte `start`. Returns 1, or a
 *  negative result. */
QM_API int32_t QM_CALL QM_G2_Earse(int32_t address, int32_t epc_len, unsigned char* epc, int32_t bank,
                                   int32_t start, int32_t count, int32_t password);

/** Set read protection on the tag `epc`. Returns 1, or a negative result. */
QM_API int32_t QM_CALL QM_G2_SetReadProtectedWithEPC(int32_t address, int32_t epc_len, unsigned char* epc,
                                                     int32_t password);

/** Serial models: set read protection on the single tag in the field. Returns
 *  1, or a negative result; -1 on the HID model. */
QM_API int32_t QM_CALL QM_G2_SetReadProtected(int32_t address, int32_t password);

/** Serial models: lift read protection from the tag in the field. Returns 1, or
 *  a negative result; -1 on the HID model. */
QM_API int32_t QM_CALL QM_G2_SetUnlockReadProtected(int32_t address, int32_t password);

/** Serial models: test whether the tag in the field is read-protected.
 *  [out] value  the reader's answer byte. Returns 1, or a negative result; -1 on
 *  the HID model. */
QM_API int32_t QM_CALL QM_G2_TestReadProtected(int32_t address, int32_t* value);

/** Set (flag 1) or clear (flag 0) the EAS alarm bit. Returns 1, or a negative
 *  result. */
QM_API int32_t QM_CALL QM_G2_SetEASAlert(int32_t address, int32_t epc_len, unsigned char* epc,
                                         int32_t password, int32_t flag);

/** Test for an EAS alarm. [out] data: the reader's answer bytes (1024 bytes
 *  always suffice). Returns 1, or a negative result. */
QM_API int32_t QM_CALL QM_G2_TestEASAlert(int32_t address, unsigned char* data);

/** Permanently lock user-memory block `block` (8 bits). Returns 1, or a
 *  negative result. */
QM_API int32_t QM_CALL QM_G2_LockUser(int32_t address, int32_t epc_len, unsigned char* epc, int32_t password,
                                      int32_t block);

/* ---- ISO 18000-6B tags (serial models only; -254 on the HID model) ------- */

/** Inventory of a single tag. [out] uid: 8 bytes. Returns 1, -s, or -1. */
QM_API int32_t QM_CALL QM_6B_SingleInventory(int32_t address, unsigned char* uid);

/** Inventory of all tags in the field.
 *  [out] count  number of UIDs; [out] uids: 8 bytes per tag (1024 bytes always
 *  suffice). Returns 1 on success, 0 when the reader reports nothing, -s, -1. */
QM_API int32_t QM_CALL QM_6B_MultiInventory(int32_t address, int32_t* count, unsigned char* uids);

/** Read `length` (8 bits) bytes from byte address `start` of tag `uid` (8
 *  bytes). [out] data: receives every data byte of the answer (256 bytes always
 *  suffice). Returns 1, -s, or -1. */
QM_API int32_t QM_CALL QM_6B_Read(int32_t address, const unsigned char* uid, int32_t start, int32_t length,
                                  unsigned char* data);

/** Write `data_len` bytes (at most QM_6B_WRITE_MAX of qm900_reader.h: 242)
 *  from byte address `start`. Returns 1, -s, or -1. */
QM_API int32_t QM_CALL QM_6B_Write(int32_t address, const unsigned char* uid, int32_t start, int32_t data_len,
                                   const unsigned char* data);

/** Test whether byte `byte_address` is locked. [out] value: the reader's answer.
 *  Returns 1, -s, or -1. */
QM_API int32_t QM_CALL QM_6B_TestLock(int32_t address, const unsigned char* uid, int32_t byte_address,
                                      int32_t* value);

/** Lock byte `byte_address` permanently. Returns 1, -s, or -1. */
QM_API int32_t QM_CALL QM_6B_Lock(int32_t address, const unsigned char* uid, int32_t byte_address);

/* ---- DES and Triple-DES (need no connection, safe from any thread) ------- */

/** One 8-byte block of single DES. direction (8 bits): 0 encrypts, any other
 *  value decrypts. key: 8 bytes (parity bits ignored); in, out: 8 bytes, may be
 *  the same buffer. Returns a value 0..255 that reports no outcome (the last
 *  byte of the output block); -1 when a pointer is NULL. */
QM_API int32_t QM_CALL DES(int32_t direction, const unsigned char* key, const unsigned char* in,
                           unsigned char* out);

/** One 8-byte block of two-key Triple-DES (EDE, K1 K2 K1). key: 16 bytes.
 *  Returns 1; -1 when a pointer is NULL. */
QM_API int32_t QM_CALL DES3(int32_t direction, const unsigned char* key, const unsigned char* in,
                            unsigned char* out);

/** One 8-byte block of two-key Triple-DES in CBC form with the 8-byte initial
 *  vector `iv` (only read). Returns 0; -1 when a pointer is NULL. */
QM_API int32_t QM_CALL DES3_CBC(int32_t direction, const unsigned char* key, const unsigned char* in,
                                unsigned char* out, const unsigned char* iv);

#ifdef __cplusplus
}
#endif

#endif /* QM900_H */
