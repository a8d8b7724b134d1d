/*
 * session.cpp - the state of the PIN-pad connection (session.h).
 */
#include "session/session.h"

PinpadConnection g_connection;

int iConnectionIsOpen(void)
{
    return g_connection.open == 1;
}
