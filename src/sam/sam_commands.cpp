/*
 * sam_commands.cpp - the commands of the two SAM kinds: the proprietary
 * SAM's own set (class 0x01, transport A) and the ISO SAM's ISO 7816-4/-8
 * commands (class 0x00, transport B).
 *
 * Each command checks the lengths it is given against its command buffer
 * before anything is sent, builds the command bytes and leaves the status
 * bytes to its transport. Answer data reach the caller only in the length
 * the command expects.
 */
#include "sam/sam.h"

#include <string.h>

#include "padlink.h"
#include "util/util.h"

#define SAM_CLA 0x01
#define SAM_ISO_CLA 0x00
#define SAM_HEADER 5 /* class, instruction, P1, P2, length */

#define SAM_BLOCK_SIZE 8
#define SAM_CRYPTOGRAM_SIZE 8
#define SAM_MAC_SIZE 8
#define SAM_CHALLENGE_SIZE 8
#define SAM_CHECKSUM_SIZE 8

/* Limits of the data each command carries or reads. */
#define SAM_SELECT_READ_MAX 18
#define SAM_READ_BINARY_MAX 24
#define SAM_VERIFY_DATA_MAX 67
#define SAM_MAC_DATA_MAX 75
#define SAM_ISO_NAME_MAX 255
#define SAM_ISO_ENV_DATA_MAX 40
#define SAM_ISO_AUTH_DATA_MAX 67
#define SAM_ISO_CHECKSUM_DATA_MAX 67

// Compared with the kind argument of iSamIsoSelect and never sent: this value picks the select
// without a name, while other kinds travel as P2.
#define SAM_ISO_SELECT_BY_KIND 4
#define SAM_TAG_FCI 0x6F

/* 0 when a data length lies within 0 to max and its data are there; PP_RC_TOO_LONG
 * when longer, PP_RC_INVALID_ARG for a negative length or missing data. */
static int iSamCheckData(int length, const uint8_t *data, int max)
{
    // A null pointer is accepted with length 0, so a command without data needs no dummy buffer.
    // The callers then skip their memcpy for the same reason.
    if (length < 0 || (length > 0 && data == nullptr))
        return PP_RC_INVALID_ARG;
    // This bound keeps the later memcpy inside the caller's command buffer, which is sized from
    // the same maximum. It also keeps the cast of the length to one header byte lossless.
    if (length > max)
        return PP_RC_TOO_LONG;
    return PP_RC_OK;
}

/* Fills the five header bytes of a command. */
static void vSamHeader(uint8_t *command, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
                       uint8_t length)
{
    command[0] = cla;
    command[1] = ins;
    command[2] = p1;
    command[3] = p2;
    command[4] = length;
}

/* A proprietary command whose answer is exactly length data bytes, copied
 * to out. */
static int iSamRead(int slot, int commandLength, const uint8_t *command, int length, uint8_t *out)
{
    // The answer lands in a local buffer first, so out stays untouched when the exchange fails.
    uint8_t answer[SAM_ANSWER_SIZE];
    int iResult;

    iResult = iSamExchange(slot, commandLength, command, length, answer);
    if (iResult != PP_RC_OK)
        return iResult;
    // out may be null when length is 0; the callers check it only for a positive length.
    if (length > 0)
        memcpy(out, answer, (size_t)length);
    return PP_RC_OK;
}

/* ---- proprietary SAM ---------------------------------------------------- */

int iSamSelectFile(int slot, uint8_t p1, uint16_t fileId, int readLength, uint8_t *out)
{
    // Room for the header and a full two-byte file identifier, the longer of the two forms sent.
    uint8_t command[SAM_HEADER + 2];
    uint8_t read[SAM_HEADER];
    int commandLength;
    int iResult;

    // Both read arguments are checked before the select goes out, so a bad length or a missing
    // buffer cannot leave the SAM with a newly selected file and the caller with an error.
    if (readLength < 0 || readLength > SAM_SELECT_READ_MAX)
        return PP_RC_SAM_FAILURE;
    if (readLength > 0 && out == nullptr)
        return PP_RC_INVALID_ARG;

    /* A file identifier with a low byte of 0 goes as its high byte alone. */
    command[5] = (uint8_t)(fileId >> 8);
    // The identifier is stored before the header because the length byte depends on its low byte.
    // For 0x3F00 only 3F is sent, with length 1 and 6 bytes in all; for 0x2F01 both bytes go, with
    // length 2 and 7 bytes in all.
    command[6] = (uint8_t)fileId;
    commandLength = (command[6] == 0x00) ? SAM_HEADER + 1 : SAM_HEADER + 2;
    vSamHeader(command, SAM_CLA, 0xA4, p1, 0x00, (uint8_t)(commandLength - SAM_HEADER));
    iResult = iSamExchange(slot, commandLength, command, 0, nullptr);
    // With readLength 0 the call is a plain select and out is not used.
    if (iResult != PP_RC_OK || readLength == 0)
        return iResult;

    // The read names no file: it relies on the select just done, so the two exchanges must stay in
    // this order on the same slot.
    vSamHeader(read, SAM_CLA, 0xA0, 0x00, 0x00, (uint8_t)readLength);
    return iSamRead(slot, (int)sizeof(read), read, readLength, out);
}

// Sends exactly 8 bytes to the SAM as one command. No answer data are expected, so the result is
// that of the exchange alone.
int iSamLoadBlock(int slot, const uint8_t block[8])
{
    uint8_t command[SAM_HEADER + SAM_BLOCK_SIZE];

    if (block == nullptr)
        return PP_RC_INVALID_ARG;
    vSamHeader(command, SAM_CLA, 0x86, 0x00, 0x00, SAM_BLOCK_SIZE);
    memcpy(command + SAM_HEADER, block, SAM_BLOCK_SIZE);
    return iSamExchange(slot, (int)sizeof(command), command, 0, nullptr);
}

// Sends a header with length 0; p1 and p2 carry all that the caller chooses. Nothing is returned
// but the result code, so the derived key is not available to the caller here.
int iSamDeriveKey(int slot, uint8_t p1, uint8_t p2)
{
    uint8_t command[SAM_HEADER];

    vSamHeader(command, SAM_CLA, 0xE8, p1, p2, 0x00);
    return iSamExchange(slot, (int)sizeof(command), command, 0, nullptr);
}

// Puts the data and the 8-byte cryptogram into one data field and leaves the comparison to the
// SAM; the verdict comes back as the exchange's result code.
int iSamVerifyCryptogram(int slot, uint8_t p2, const uint8_t *data, int dataLength,
                         const uint8_t cryptogram[8])
{
    uint8_t command[SAM_HEADER + SAM_VERIFY_DATA_MAX + SAM_CRYPTOGRAM_SIZE];
    int iResult;

    iResult = iSamCheckData(dataLength, data, SAM_VERIFY_DATA_MAX);
    if (iResult != PP_RC_OK)
        return iResult;
    if (cryptogram == nullptr)
        return PP_RC_INVALID_ARG;
    // The length byte covers both parts: 16 data bytes give 24, and the command is 29 bytes long.
    // At the limit of 67 it is 75, still well within one byte.
    vSamHeader(command, SAM_CLA, 0x4E, 0x00, p2, (uint8_t)(dataLength + SAM_CRYPTOGRAM_SIZE));
    if (dataLength > 0)
        memcpy(command + SAM_HEADER, data, (size_t)dataLength);
    // The cryptogram follows the data directly, wherever they end, and moves up against the header
    // when dataLength is 0.
    memcpy(command + SAM_HEADER + dataLength, cryptogram, SAM_CRYPTOGRAM_SIZE);
    return iSamExchange(slot, SAM_HEADER + dataLength + SAM_CRYPTOGRAM_SIZE, command, 0, nullptr);
}

// Works in two exchanges, and mac is written only when both succeed. Another command to the same
// slot must not come between them, since the second carries nothing that ties it to the data of
// the first.
int iSamComputeMac(int slot, uint8_t p2, int dataLength, const uint8_t *data, uint8_t mac[8])
{
    uint8_t command[SAM_HEADER + SAM_MAC_DATA_MAX];
    uint8_t fetch[SAM_HEADER];
    int iResult;

    iResult = iSamCheckData(dataLength, data, SAM_MAC_DATA_MAX);
    if (iResult != PP_RC_OK)
        return iResult;
    if (mac == nullptr)
        return PP_RC_INVALID_ARG;

    /* The data go first; the MAC over them is fetched with a second command. */
    vSamHeader(command, SAM_CLA, 0x54, 0x00, p2, (uint8_t)dataLength);
    if (dataLength > 0)
        memcpy(command + SAM_HEADER, data, (size_t)dataLength);
    iResult = iSamExchange(slot, SAM_HEADER + dataLength, command, 0, nullptr);
    if (iResult != PP_RC_OK)
        return iResult;

    // The fetch has no data field; its length byte states the 8 bytes wanted, and iSamRead passes
    // the same count as the expected answer length.
    vSamHeader(fetch, SAM_CLA, 0x5A, 0x00, 0x00, SAM_MAC_SIZE);
    return iSamRead(slot, (int)sizeof(fetch), fetch, SAM_MAC_SIZE, mac);
}

// Reads from a byte offset split over P1 and P2, high byte first: offset 0x0123 gives P1 01 and P2
// 23. A length above 24 is refused rather than split into several reads, so longer data need
// repeated calls with a growing offset.
int iSamReadBinary(int slot, uint16_t offset, int length, uint8_t *out)
{
    uint8_t command[SAM_HEADER];

    if (length < 0 || length > SAM_READ_BINARY_MAX)
        return PP_RC_SAM_FAILURE;
    if (length > 0 && out == nullptr)
        return PP_RC_INVALID_ARG;
    vSamHeader(command, SAM_CLA, 0xB0, (uint8_t)(offset >> 8), (uint8_t)offset, (uint8_t)length);
    return iSamRead(slot, (int)sizeof(command), command, length, out);
}

/* ---- ISO SAM ------------------------------------------------------------ */

int iSamIsoSelect(int kind, const uint8_t *name, int nameLength, int max, int fciSelector,
                  int *outLength, uint8_t *out)
{
    uint8_t command[SAM_HEADER + SAM_ISO_NAME_MAX];
    uint8_t answer[SAM_ANSWER_SIZE];
    int answerLength = (int)sizeof(answer);
    int commandLength;
    // Points at the whole answer unless the FCI search below moves it to the value inside; either
    // way it refers to the local buffer, so the data must be copied out before returning.
    const uint8_t *data = answer;
    int dataLength;
    int iResult;

    // Cleared before anything can fail, so a caller that passes outLength reads 0 after every
    // error and after a select whose answer it did not ask for.
    if (outLength != nullptr)
        *outLength = 0;
    if (kind == SAM_ISO_SELECT_BY_KIND) {
        vSamHeader(command, SAM_ISO_CLA, 0xA4, 0x00, 0x00, 0x00);
        commandLength = SAM_HEADER;
    } else {
        iResult = iSamCheckData(nameLength, name, SAM_ISO_NAME_MAX);
        if (iResult != PP_RC_OK)
            return iResult;
        vSamHeader(command, SAM_ISO_CLA, 0xA4, 0x04, (uint8_t)kind, (uint8_t)nameLength);
        if (nameLength > 0)
            memcpy(command + SAM_HEADER, name, (size_t)nameLength);
        commandLength = SAM_HEADER + nameLength;
    }

    iResult = iSamIsoExchange(commandLength, command, &answerLength, answer);
    if (iResult != PP_RC_OK)
        return iResult;
    // A caller that only wants the selection passes max 0 or leaves out a pointer. The answer is
    // then dropped without being looked at, even if fciSelector is set.
    if (max <= 0 || out == nullptr || outLength == nullptr)
        return PP_RC_OK;

    dataLength = answerLength;
    if (fciSelector != 0) {
        int16_t sLength = 0;
        // With a selector, a missing FCI object is an error. When it is found, data and sLength
        // describe its value alone, without tag and length bytes.
        if (iTlvFind(SAM_TAG_FCI, 0, answerLength, answer, &sLength, &data) != 1)
            return PP_RC_SAM_FAILURE;
        dataLength = sLength;
    }
    // Too long an answer is refused whole rather than cut, so out never holds a part of it.
    if (dataLength > max)
        return PP_RC_SAM_FAILURE;
    if (dataLength > 0)
        memcpy(out, data, (size_t)dataLength);
    *outLength = dataLength;
    return PP_RC_OK;
}

int iSamIsoSetSecurityEnv(uint8_t p2, int dataLength, const uint8_t *data)
{
    uint8_t command[SAM_HEADER + SAM_ISO_ENV_DATA_MAX];
    uint8_t answer[SAM_ANSWER_SIZE];
    // Goes in as the room in answer, which the exchange needs even though this command has no use
    // for answer data.
    int answerLength = (int)sizeof(answer);
    int iResult;

    iResult = iSamCheckData(dataLength, data, SAM_ISO_ENV_DATA_MAX);
    if (iResult != PP_RC_OK)
        return iResult;
    vSamHeader(command, SAM_ISO_CLA, 0x22, 0x41, p2, (uint8_t)dataLength);
    if (dataLength > 0)
        memcpy(command + SAM_HEADER, data, (size_t)dataLength);
    return iSamIsoExchange(SAM_HEADER + dataLength, command, &answerLength, answer);
}

int iSamIsoGetChallenge(uint8_t out[8])
{
    uint8_t command[SAM_HEADER];
    uint8_t answer[SAM_ANSWER_SIZE];
    int answerLength = (int)sizeof(answer);
    int iResult;

    if (out == nullptr)
        return PP_RC_INVALID_ARG;
    vSamHeader(command, SAM_ISO_CLA, 0x84, 0x00, 0x00, SAM_CHALLENGE_SIZE);
    iResult = iSamIsoExchange((int)sizeof(command), command, &answerLength, answer);
    if (iResult != PP_RC_OK)
        return iResult;
    // answerLength now holds the bytes received. Anything but 8 is refused before the copy, so out
    // never mixes challenge bytes with leftovers of the local buffer.
    if (answerLength != SAM_CHALLENGE_SIZE)
        return PP_RC_SAM_FAILURE;
    memcpy(out, answer, SAM_CHALLENGE_SIZE);
    return PP_RC_OK;
}

// Same layout as iSamVerifyCryptogram, data then cryptogram under one length byte, but for the ISO
// SAM: there is no slot and both parameter bytes are fixed.
int iSamIsoExternalAuth(const uint8_t *data, int dataLength, const uint8_t cryptogram[8])
{
    uint8_t command[SAM_HEADER + SAM_ISO_AUTH_DATA_MAX + SAM_CRYPTOGRAM_SIZE];
    uint8_t answer[SAM_ANSWER_SIZE];
    int answerLength = (int)sizeof(answer);
    int iResult;

    iResult = iSamCheckData(dataLength, data, SAM_ISO_AUTH_DATA_MAX);
    if (iResult != PP_RC_OK)
        return iResult;
    if (cryptogram == nullptr)
        return PP_RC_INVALID_ARG;
    vSamHeader(command, SAM_ISO_CLA, 0x82, 0x00, 0x00, (uint8_t)(dataLength + SAM_CRYPTOGRAM_SIZE));
    if (dataLength > 0)
        memcpy(command + SAM_HEADER, data, (size_t)dataLength);
    memcpy(command + SAM_HEADER + dataLength, cryptogram, SAM_CRYPTOGRAM_SIZE);
    return iSamIsoExchange(SAM_HEADER + dataLength + SAM_CRYPTOGRAM_SIZE, command, &answerLength,
                           answer);
}

// Unlike iSamComputeMac, this needs one exchange: the data go out and the checksum comes back in
// the same answer.
int iSamIsoComputeChecksum(int dataLength, const uint8_t *data, uint8_t out[8])
{
    uint8_t command[SAM_HEADER + SAM_ISO_CHECKSUM_DATA_MAX];
    uint8_t answer[SAM_ANSWER_SIZE];
    int answerLength = (int)sizeof(answer);
    int iResult;

    iResult = iSamCheckData(dataLength, data, SAM_ISO_CHECKSUM_DATA_MAX);
    if (iResult != PP_RC_OK)
        return iResult;
    if (out == nullptr)
        return PP_RC_INVALID_ARG;
    vSamHeader(command, SAM_ISO_CLA, 0x2A, 0x8E, 0x80, (uint8_t)dataLength);
    if (dataLength > 0)
        memcpy(command + SAM_HEADER, data, (size_t)dataLength);
    iResult = iSamIsoExchange(SAM_HEADER + dataLength, command, &answerLength, answer);
    if (iResult != PP_RC_OK)
        return iResult;
    /* The checksum is the first 8 bytes of the answer; a shorter one is
     * a wrong answer. */
    if (answerLength < SAM_CHECKSUM_SIZE)
        return PP_RC_SAM_FAILURE;
    memcpy(out, answer, SAM_CHECKSUM_SIZE);
    return PP_RC_OK;
}
