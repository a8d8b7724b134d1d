/*
 * prompt.cpp - the two-line prompt of the PIN entries (online PIN and the
 * offline PIN verified by the card). The first line is shown with the
 * display command; the second travels inside the PIN command itself as
 * exactly 16 characters, padded with blanks.
 */
#include <string.h>

#include "device/device_internal.h"

static int iPromptChar(unsigned char c)
{
    return c >= 0x20 && c <= 0x7F;
}

int iPromptFirstLine(const char *prompt, char line[PROMPT_LINE + 1], const char **rest)
{
    static const char empty[1] = {0};
    if (prompt == 0)
        prompt = empty;
    int length = 0;
    while (length < PROMPT_LINE && iPromptChar((unsigned char)prompt[length])) {
        line[length] = prompt[length];
        length++;
    }
    line[length] = '\0';
    /* The character that ended the line (a separator, or the 17th
     * character of a long line) is dropped. */
    const char *next = prompt + length;
    if (*next != '\0')
        next++;
    *rest = next;
    return length;
}

void vPromptSecondLine(const char *rest, char line[PROMPT_LINE])
{
    for (int i = 0; i < PROMPT_LINE; i++) {
        if (rest != 0 && iPromptChar((unsigned char)*rest)) {
            line[i] = *rest++;
        } else {
            line[i] = ' ';
        }
    }
}

int iShowPromptFirstLine(const char *prompt, const char **rest)
{
    uint8_t frame[FRAME_ROOM(4 + PROMPT_LINE)];
    char line[PROMPT_LINE + 1];
    int lineLength = iPromptFirstLine(prompt, line, rest);
    char *text = FRAME_TEXT(frame);
    memcpy(text, "850\x0C", 4);
    memcpy(text + 4, line, (size_t)lineLength);
    return iSendFrame(frame, 4 + lineLength);
}
