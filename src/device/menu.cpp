/*
 * menu.cpp - iMenuSelect: the cardholder picks one item of a list on the
 * PIN pad, one item per screen, moving with the previous and next keys and
 * choosing with confirm. Items are offered by ascending priority.
 */
#include <stdio.h>

#include "device/device_internal.h"
#include "session/session.h"

enum { PRIORITY_NOT_OFFERED = 65535, MENU_SECONDS_MAX = 99 };

int iMenuOrder(MenuItem *items, int count, int16_t *order)
{
    int ordered = 0;
    for (int round = 0; round < count; round++) {
        int best = -1;
        for (int i = 0; i < count; i++) {
            if (items[i].priority < PRIORITY_NOT_OFFERED &&
                (best < 0 || items[i].priority < items[best].priority)) {
                best = i;
            }
        }
        if (best < 0)
            break;
        order[ordered++] = (int16_t)best;
        items[best].priority = PRIORITY_NOT_OFFERED;
    }
    return ordered;
}

void vMenuScreen(const char *label, int position, int count, char out[MENU_SCREEN_SIZE])
{
    snprintf(out, MENU_SCREEN_SIZE, "%-16.16s\r%sSelecionar%s", label, position > 0 ? "<- " : "   ",
             position + 1 < count ? " ->" : "   ");
}

/* Shows "<title>\r<label>" and returns the display's result. */
static int iShowChoice(const char *title, const MenuItem *item)
{
    char screen[MENU_SCREEN_SIZE];
    snprintf(screen, sizeof screen, "%s\r%-16.16s", title, item->label);
    return PP_iDisplay(screen);
}

int iMenuSelect(MenuItem *items, int16_t count, int16_t seconds, PP_AbortCallback abortCallback,
                uint8_t *identifier)
{
    if (!iConnectionIsOpen())
        return PP_RC_NOT_OPEN;
    if (count < 1 || items == 0 || identifier == 0)
        return PP_RC_INVALID_ARG;
    int16_t wait = seconds <= 0                 ? (int16_t)-1
                   : seconds > MENU_SECONDS_MAX ? (int16_t)MENU_SECONDS_MAX
                                                : seconds;

    if (count == 1) {
        *identifier = items[0].identifier;
        return (ResultCode)iShowChoice("Disponivel:", &items[0]);
    }

    /* Nothing to offer: refuse before anything is sent. */
    int offered = 0;
    for (int i = 0; i < count; i++) {
        if (items[i].priority < PRIORITY_NOT_OFFERED)
            offered = 1;
    }
    if (!offered)
        return PP_RC_INVALID_ARG;

    /* Keys pressed before the menu appeared are dropped, cancel included. */
    while (PP_iWaitKey(0, 0) >= 0) {
    }

    /* Display order of the item indexes; library-wide scratch (one caller
     * at a time) so that a long list does not weigh on the caller's stack. */
    static int16_t order[32767];
    int ordered = iMenuOrder(items, count, order);
    int position = 0;
    for (;;) {
        char screen[MENU_SCREEN_SIZE];
        vMenuScreen(items[order[position]].label, position, ordered, screen);
        int iResult = PP_iDisplay(screen);
        if (iResult != 0)
            return (ResultCode)iResult;

        int key = PP_iWaitKey(wait, abortCallback);
        if (key < 0)
            return (ResultCode)key;
        if (key == PP_KEY_CONFIRM) {
            const MenuItem *chosen = &items[order[position]];
            *identifier = chosen->identifier;
            return (ResultCode)iShowChoice("Selecionado:", chosen);
        }
        if (key == PP_KEY_PREV && position > 0)
            position--;
        if (key == PP_KEY_NEXT && position + 1 < ordered)
            position++;
    }
}
