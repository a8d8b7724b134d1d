/*
 * track.cpp - magnetic track texts: removal of the start and end
 * sentinels and the split of a track 1 text into PAN, name, expiry and
 * service code. Outputs are bounded by the sizes the caller gives.
 */
#include "util/util.h"

#include <stddef.h>
#include <string.h>

#define TRACK_KEEP_MAX 99

void vStripTrackSentinels(char *text)
{
    char kept[TRACK_KEEP_MAX + 1];
    int32_t in = 0, out = 0;
    if (text == nullptr) {
        return;
    }
    if (text[0] == '%') {
        in = 1;
    }
    while (out < TRACK_KEEP_MAX && text[in] != '\0' && text[in] != '?') {
        kept[out++] = text[in++];
    }
    kept[out] = '\0';
    memcpy(text, kept, (size_t)out + 1);
}

/* Copies the characters from *pos up to the next '^' or '>' into out
 * (at most size - 1 of them, then a NUL) and leaves *pos on the character
 * after the separator. 0 when the text ends first. */
static int iTakeField(const char *text, int32_t *pos, char *out, int size)
{
    int32_t i = *pos;
    int stored = 0;
    while (text[i] != '^' && text[i] != '>') {
        if (text[i] == '\0') {
            return 0;
        }
        if (out != nullptr && stored < size - 1) {
            out[stored++] = text[i];
        }
        i++;
    }
    if (out != nullptr && size > 0) {
        out[stored] = '\0';
    }
    *pos = i + 1;
    return 1;
}

int iParseTrack1(const char *track1, char *pan, int panSize, char *name, int nameSize, char *expiry,
                 char *serviceCode)
{
    int32_t pos = 0;
    if (track1 == nullptr) {
        return 0;
    }
    if ((unsigned char)track1[0] > '9') {
        pos = 1; /* format code, e.g. 'B' */
    }
    if (!iTakeField(track1, &pos, pan, panSize)) {
        return 0;
    }
    if (!iTakeField(track1, &pos, name, nameSize)) {
        return 0;
    }
    for (int i = 0; i < 7; i++) {
        const char c = track1[pos + i];
        if (c < '0' || c > '9') {
            return 0; /* the NUL is not a digit, so the scan stops there */
        }
    }
    if (expiry != nullptr) {
        memcpy(expiry, track1 + pos, 4);
        expiry[4] = '\0';
    }
    if (serviceCode != nullptr) {
        memcpy(serviceCode, track1 + pos + 4, 3);
        serviceCode[3] = '\0';
    }
    return 1;
}
