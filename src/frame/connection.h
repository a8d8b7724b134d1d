/*
 * connection.h - the library-wide PIN-pad connection that every export
 * works inside.
 */
#ifndef PADLINK_CONNECTION_H
#define PADLINK_CONNECTION_H

#include <stdint.h>

typedef struct PinpadConnection {
    uint32_t open;           /* 0 closed, 1 open */
    char identification[64]; /* NUL-terminated; kept after close */
} PinpadConnection;

extern PinpadConnection g_connection;

/* 1 when PP_iOpen has opened the connection. */
int iConnectionIsOpen(void);

#endif
