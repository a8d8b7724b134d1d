/*
 * channel.h - the one path of every command to a card or SAM: the reader
 * seam (a context and a transmit function: the PIN pad's reader in the
 * library, a list of expected commands and their answers in tests), the
 * T=0 rules applied once, and the status words of each card family mapped
 * through a table of its own.
 */
#ifndef PADLINK_CHANNEL_H
#define PADLINK_CHANNEL_H

#include <stdint.h>

/* The longest command a reader takes and the longest answer it hands
 * back, status bytes included. */
#define CARD_COMMAND_MAX 273
#define CARD_ANSWER_MAX 270

/*
 * Sends commandLength bytes of command to the card in slot and receives
 * its answer, status bytes included, into answer (*answerLength on entry:
 * its room). 0, or the reader's failure.
 */
typedef int (*CardTransmitFn)(void *context, int slot, const uint8_t *command, int commandLength,
                              uint8_t *answer, int *answerLength);

typedef struct CardReader {
    void *context;
    CardTransmitFn transmit;
} CardReader;

/* The reader every card command goes through: the default one, unless
 * vCardReaderUse named another. */
const CardReader *pCardReader(void);
/* Makes reader the one that card commands go through (null: the default
 * again). */
void vCardReaderUse(const CardReader *reader);
/* The build's default reader: the PIN pad's in the library
 * (pinpad_reader.cpp); null in a build without one, whose commands then
 * fail as in a slot without a card. */
const CardReader *pCardDefaultReader(void);

/* Rules of iCardTransmit. */
enum {
    /* T=0: an answer 6Cxx sends the command again with Le xx, then an
     * answer 61xx fetches the held answer with one GET RESPONSE. */
    CARD_T0_RULES = 1
};

/* iCardTransmit's result when the reader hands back more than
 * CARD_ANSWER_MAX bytes; each card family maps it to its own result. */
enum { CARD_RC_ANSWER_TOO_LONG = -10001 };

/*
 * One exchange through the current reader: command to slot (with rules),
 * the final answer with its status bytes into raw. 0 (the answer may be
 * shorter than two bytes: the family decides), CARD_RC_ANSWER_TOO_LONG,
 * PP_RC_INVALID_ARG a command shorter than its header, PP_RC_TOO_LONG a command too long, or the
 * reader's failure. The command is never written.
 */
int iCardTransmit(int slot, const uint8_t *command, int commandLength, int rules,
                  uint8_t raw[CARD_ANSWER_MAX], int *rawLength);

/* One row of a card family's status table: the status word sw1 sw2, or
 * sw1 with any second byte when anySw2 is 1, and its result. */
typedef struct CardStatusRow {
    uint8_t sw1;
    uint8_t sw2;
    uint8_t anySw2;
    int16_t result;
} CardStatusRow;

/* The number of rows of a status table. */
#define CARD_STATUS_ROWS(table) ((int)(sizeof(table) / sizeof((table)[0])))

/* The result of the first row that matches sw1 sw2, else otherwise. */
int iCardStatusResult(const CardStatusRow *rows, int count, uint8_t sw1, uint8_t sw2,
                      int otherwise);

#endif
