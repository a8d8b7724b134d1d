/*
 * padlink_hello.c - an application's first program against an installed
 * padlink: built once with pkg-config and once with CMake, it opens the
 * PIN pad named by DEZIZI.INI, prints its identification and closes again.
 *
 * Prints "identification before open: <text>", "identification: <text>"
 * and exits 0 only when every call gave what it should.
 */
#include <stdio.h>

#include "padlink.h"

int main(void)
{
    const char *before = PP_pszIdentification();
    ResultCode rc;

    printf("identification before open: %s\n", before ? before : "(null)");
    if (before == NULL || before[0] != '\0')
        return 1;
    rc = PP_iOpen();
    if (rc != PP_RC_OK) {
        printf("PP_iOpen: %d\n", rc);
        return 1;
    }
    printf("identification: %s\n", PP_pszIdentification());
    rc = PP_iClose();
    if (rc != PP_RC_OK) {
        printf("PP_iClose: %d\n", rc);
        return 1;
    }
    rc = PP_iClose();
    if (rc != PP_RC_NOT_OPEN) {
        printf("second PP_iClose: %d\n", rc);
        return 1;
    }
    return 0;
}
