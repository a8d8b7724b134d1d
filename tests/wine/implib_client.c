/*
 * implib_client.c - a C caller linked against libpadlink.dll.a through the
 * exported header, the way an application links with the import library.
 * Loading it proves that every import resolves by its undecorated name;
 * the calls need no PIN pad.
 *
 * Prints "ok NAME" / "FAIL NAME: why" and "N passed, M failed".
 */
#include <stdio.h>
#include <string.h>

#include "padlink.h"

int main(void)
{
    int passed = 0, failed = 0;
    const char *ident = PP_pszIdentification();
    int close = PP_iClose();
    int display = PP_iDisplay("x");
    int removeCard = PP_iRemoveCard("", 40);

#define CHECK(name, cond, ...)         \
    do {                               \
        if (cond) {                    \
            printf("ok %s\n", name);   \
            passed++;                  \
        } else {                       \
            printf("FAIL %s: ", name); \
            printf(__VA_ARGS__);       \
            printf("\n");              \
            failed++;                  \
        }                              \
    } while (0)

    CHECK("implib.ident_empty", ident != NULL && ident[0] == '\0', "identification \"%s\"",
          ident ? ident : "(null)");
    CHECK("implib.close_not_open", close == -6, "PP_iClose gave %d", close);
    CHECK("implib.display_not_open", display == -6, "PP_iDisplay gave %d", display);
    CHECK("implib.removecard_seconds", removeCard == -2, "PP_iRemoveCard gave %d", removeCard);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
