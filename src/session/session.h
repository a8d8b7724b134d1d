/*
 * session.h - the state of the library-wide PIN-pad connection that every
 * export works inside: whether it is open, and the PIN pad's
 * identification text. PP_iOpen and PP_iClose (src/connection) change it;
 * every layer above the link reads it.
 */
#ifndef PADLINK_SESSION_H
#define PADLINK_SESSION_H

#include <stdint.h>

typedef struct PinpadConnection {
    uint32_t open;           /* 0 closed, 1 open */
    char identification[64]; /* NUL-terminated; kept after close */
} PinpadConnection;

extern PinpadConnection g_connection;

/* 1 when PP_iOpen has opened the connection. */
int iConnectionIsOpen(void);

#endif
