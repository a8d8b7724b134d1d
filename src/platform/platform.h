/*
 * platform.h - the operating-system services padlink uses.
 *
 * The Windows build implements these with the Win32 serial, timing, profile
 * and library-loading functions; the POSIX build implements them with
 * termios, a monotonic clock, an INI reader of its own and dlopen. Callers
 * see the same behaviour on both.
 */
#ifndef PADLINK_PLATFORM_H
#define PADLINK_PLATFORM_H

#include <stdint.h>

/* Opaque serial handle; 0 is never a valid handle. */
typedef intptr_t PlatSerial;

/* The operating system's words for a failure (strerror, dlerror,
 * FormatMessage), NUL-terminated and cut to fit, for the trace. */
#define PLAT_REASON_SIZE 128
typedef struct PlatReason {
    char text[PLAT_REASON_SIZE];
} PlatReason;

/*
 * Opens serial port number `port` (COM port n on Windows; on POSIX
 * /dev/ttyS(n-1) unless `device` is non-empty, in which case that path is
 * opened) and sets it up with the mode text "speed,parity,data,stop" as
 * built by the link ("19200,e,7,1"), raw, no flow control, reads that
 * return at once with what is there.
 * Returns 0, PP_RC_PORT_OPEN when the port cannot be opened or set up (queues, mask,
 * time-outs), PP_RC_OUT_OF_RANGE when the line settings are refused; on failure the
 * reason (when not null) holds the operating system's error text.
 */
int iPlatSerialOpen(uint16_t port, const char *device, const char *modeText, PlatSerial *handle,
                    PlatReason *reason);
/* The name of the device iPlatSerialOpen opens for these arguments
 * ("COM3", "/dev/ttyS2", the device path), cut to size - 1 characters. */
void vPlatSerialName(uint16_t port, const char *device, char *out, uint32_t size);
/* 0, or PP_RC_INVALID_ARG when the handle could not be closed. */
int iPlatSerialClose(PlatSerial handle);
/* Writes all bytes: 0, or PP_RC_PORT_WRITE on a failed or short write. */
int iPlatSerialWrite(PlatSerial handle, const uint8_t *bytes, uint32_t length);
/* Reads at most one byte without waiting: 1 with a byte, 0 when none is
 * there (or a transient failure), PP_RC_PORT_OPEN when the handle is invalid. */
int iPlatSerialReadByte(PlatSerial handle, uint8_t *byte);
/* Pause between empty reads: returns after `ms` milliseconds or as soon as
 * input is there, whichever comes first (Windows: plain sleep). */
void vPlatSerialIdle(PlatSerial handle, uint32_t ms);
/* Drops pending input and output: 0, or PP_RC_INVALID_ARG on failure. */
int iPlatSerialPurge(PlatSerial handle);

/* Milliseconds from a monotonic clock; wraps modulo 2^32. */
uint32_t ulPlatTicks(void);
void vPlatSleep(uint32_t ms);
/* Calendar time: seconds since 1 January 1970, local wall clock. */
uint32_t ulPlatCalendarSeconds(void);

/* Fills out with bytes from the operating system's random source: 0, or PP_RC_INVALID_ARG
 * when the source failed (out is then zeroed). */
int iPlatRandom(uint8_t *out, uint32_t length);

/*
 * Profile (INI) files. `file` is a path, or a bare name that is looked up
 * in the configuration folder (Windows directory; POSIX: the folder named by
 * PADLINK_CONFIG_DIR, else /etc/padlink). Sections and keys are compared
 * without regard to case; a missing file, section or key gives the default.
 */
/* Copies at most size-1 characters and a NUL; returns the count copied. */
uint32_t ulPlatProfileString(const char *section, const char *key, const char *defaultValue,
                             char *out, uint32_t size, const char *file);
/* Leading decimal integer of the value (sign allowed), or the default. */
int32_t lPlatProfileInt(const char *section, const char *key, int32_t defaultValue,
                        const char *file);
/* 1 when the file's attributes can be read (it exists), else 0. */
int iPlatFileExists(const char *path);
/* The full path of the file a profile file argument stands for, as the
 * profile functions find it: copies it with a NUL and returns its length;
 * 0 (out empty) when it does not fit. */
uint32_t ulPlatProfilePath(const char *file, char *out, uint32_t size);
/* The configuration folder, where bare profile and library names are
 * looked up, without a trailing separator: copies it with a NUL and
 * returns its length; 0 (out empty) when it does not fit. */
uint32_t ulPlatConfigFolder(char *out, uint32_t size);

/* Dynamic libraries. The path is a full path: no folder is searched for
 * the library itself (Windows: its dependencies are looked up beside it
 * and in the system folder). Null on failure, with the reason when the
 * reason is not null. */
void *pvPlatLoadLibrary(const char *path, PlatReason *reason);
void *pvPlatGetProc(void *library, const char *name);
void vPlatFreeLibrary(void *library);

#endif
