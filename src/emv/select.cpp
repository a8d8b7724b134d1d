/*
 * select.cpp - application selection of a chip card that is not a purse
 * card: the candidate list from the card's payment system directory (with
 * its nested directories) or, when the card has none, from the terminal's
 * application table selected row by row; and the cardholder's choice in
 * the menu.
 *
 * Selection runs over the table it is handed: the configured AppTable, or
 * a card's working table with the purse rows after it; row indexes refer
 * to that table. Every length that comes from the card is checked before
 * it is used.
 */
#include "emv/emv.h"

#include <stdio.h>
#include <string.h>

#include "config/config.h"
#include "padlink.h"
#include "trace/trace.h"
#include "util/util.h"

#define PSE_NAME "1PAY.SYS.DDF01"
#define PSE_NAME_LENGTH 14
#define SELECT_ANSWER_MAX 100 /* FCI and directory records */
#define CANDIDATE_AID_MIN 5
#define CANDIDATE_AID_MAX 16
#define LABEL_MAX 16
#define PRIORITY_NONE 256
#define DIRECTORY_SFI_MAX 10
#define SWIPE_SECONDS 2
#define SWIPE_TEXT_SIZE 48
/* A card can name a directory inside itself; four levels below the top
 * suffice for any real directory tree. */
#define DIRECTORY_NESTING_MAX 4
/* A card that answers every next-occurrence SELECT without giving a
 * candidate or a status failure would keep the terminal selecting. */
#define SELECTS_PER_ROW_MAX 16

/*
 * One selection: the table it selects from (the terminal's rows, and for a
 * card's purse applications the purse rows after them), the caller's
 * request and the candidate list it fills. The table is built anew for
 * each card and the list is the card transaction's, so nothing of an
 * earlier card's selection can reach a later one.
 */
typedef struct Selection {
    const AppTable *table;
    const GetCardRecord *record;
    CandidateList *candidates;
} Selection;

/* Number of rows of the selection's table. */
static int iTableCount(const AppTable *table)
{
    return table->count > APP_TABLE_MAX ? APP_TABLE_MAX : (int)table->count;
}

/* Whether the caller's family decides about a row of this kind. */
static int iKindHasFamily(uint8_t kind)
{
    return kind == 'C' || kind == 'D' || kind <= PURSE_KIND_MAX;
}

/* Whether family accepts a row of this kind; other kinds are never
 * accepted (the terminal's list still tries them). */
static int iKindAccepted(uint8_t kind, uint16_t family)
{
    if (kind == 'C')
        return family == 0 || family == 1;
    if (kind == 'D')
        return family == 0 || family == 2;
    if (kind <= PURSE_KIND_MAX)
        return family == 0 || family == 3;
    return 0;
}

/*
 * Appends a candidate with the card's AID and the row, its label and
 * priority taken from data (a directory entry or an FCI's template 0xA5):
 * 0, or -47 when data cannot be walked.
 */
static int iAddCandidate(const Selection *sel, const uint8_t *aid, int aidLength, int row,
                         const uint8_t *data, int dataLength)
{
    const AppTable *table = sel->table;
    CandidateList *candidates = sel->candidates;
    const uint8_t *label = nullptr;
    const uint8_t *priority = nullptr;
    int labelLength = 0;
    int priorityLength = 0;
    int16_t n = candidates->count;
    Candidate *c;

    int iResult = iEmvFindObject(0x50, dataLength, data, &labelLength, &label);
    if (iResult < 0)
        return iResult;
    if (iResult == 0 || labelLength < 1 || labelLength > LABEL_MAX ||
        !iIsPrintable((const char *)label, labelLength)) {
        label = (const uint8_t *)table->rows[row].label;
        labelLength = (int)strnlen(table->rows[row].label, LABEL_MAX);
    }
    iResult = iEmvFindObject(0x87, dataLength, data, &priorityLength, &priority);
    if (iResult < 0)
        return iResult;

    c = &candidates->entries[n];
    memset(c, 0, sizeof(*c));
    memcpy(c->aid, aid, (size_t)aidLength);
    c->aidLength = (uint8_t)aidLength;
    c->row = (uint8_t)row;
    memcpy(c->item.label, label, (size_t)labelLength);
    c->item.label[labelLength] = '\0';
    c->item.identifier = (uint8_t)n;
    c->item.priority = PRIORITY_NONE;
    if (iResult == 1 && priorityLength == 1 && (priority[0] & 0x0F) != 0)
        c->item.priority = (uint16_t)(priority[0] & 0x0F);
    candidates->count = (int16_t)(n + 1);
    return PP_RC_OK;
}

/* The first row, in table order, whose aid begins the card's AID and
 * whose kind family accepts; -1 when none. */
static int iMatchRow(const AppTable *table, const uint8_t *aid, int aidLength, uint16_t family)
{
    int count = iTableCount(table);
    for (int i = 0; i < count; i++) {
        const AidEntry *r = &table->rows[i];
        if (r->aidLength <= aidLength && r->aidLength <= sizeof(r->aid) &&
            memcmp(r->aid, aid, r->aidLength) == 0 && iKindAccepted(r->kind, family)) {
            return i;
        }
    }
    return -1;
}

static int iReadDirectory(const uint8_t *name, int nameLength, int depth, const Selection *sel,
                          int *unusable);

/*
 * One application template 0x61 of a directory record: a nested directory
 * is read in place, an application the terminal knows becomes a candidate.
 * 0 (also for a skipped entry), or a failure.
 */
static int iDirectoryEntry(const uint8_t *entry, int entryLength, int depth, const Selection *sel)
{
    const uint8_t *value = nullptr;
    int length = 0;
    int unusable = 0;

    int iResult = iEmvFindObject(0x9D, entryLength, entry, &length, &value);
    if (iResult < 0)
        return iResult;
    if (iResult == 1) {
        /* An empty name would restart the top level. */
        if (length == 0 || depth >= DIRECTORY_NESTING_MAX)
            return PP_RC_OK;
        return iReadDirectory(value, length, depth + 1, sel, &unusable);
    }

    iResult = iEmvFindObject(0x4F, entryLength, entry, &length, &value);
    if (iResult < 0)
        return iResult;
    if (iResult == 0 || length < CANDIDATE_AID_MIN || length > CANDIDATE_AID_MAX)
        return PP_RC_OK;
    int row = iMatchRow(sel->table, value, length, sel->record->family);
    if (row < 0)
        return PP_RC_OK;
    return iAddCandidate(sel, value, length, row, entry, entryLength);
}

/* The application templates of one directory record, in order, while
 * there is room for candidates. */
static int iDirectoryRecord(const uint8_t *data, int length, int depth, const Selection *sel)
{
    int32_t offset = 0;
    TlvItem item;
    int iResult;

    while (sel->candidates->count < CANDIDATES_MAX &&
           (iResult = iTlvNext(data, length, &offset, &item)) != 0) {
        if (iResult < 0)
            return PP_RC_CARD_REFUSED;
        if (item.tag != 0x61)
            continue;
        iResult = iDirectoryEntry(data + item.valueOffset, (int)item.valueLength, depth, sel);
        if (iResult != PP_RC_OK)
            return iResult;
    }
    return PP_RC_OK;
}

/* The SFI of a directory from its FCI: 0 with *sfi, -48 or -47. */
static int iDirectorySfi(const uint8_t *fci, int fciLength, const uint8_t *name, int nameLength,
                         uint8_t *sfi)
{
    const uint8_t *value = nullptr;
    int length = 0;

    int iResult = iEmvFindObject(0x84, fciLength, fci, &length, &value);
    if (iResult <= 0)
        return iResult < 0 ? iResult : PP_RC_CARD_DATA;
    if (length < nameLength || memcmp(value, name, (size_t)nameLength) != 0)
        return PP_RC_CARD_DATA;
    iResult = iEmvFindObject(0xA5, fciLength, fci, &length, &value);
    if (iResult <= 0)
        return iResult < 0 ? iResult : PP_RC_CARD_DATA;
    iResult = iEmvFindObject(0x88, length, value, &length, &value);
    if (iResult <= 0)
        return iResult < 0 ? iResult : PP_RC_CARD_DATA;
    if (length != 1 || value[0] < 1 || value[0] > DIRECTORY_SFI_MAX)
        return PP_RC_CARD_DATA;
    *sfi = value[0];
    return PP_RC_OK;
}

/*
 * Selects a directory and adds the candidates of its records (depth 0 is
 * the payment system directory). *unusable becomes 1 when the card has no
 * such directory (a status to SELECT) or its first record is missing; the
 * result is then 0.
 */
static int iReadDirectory(const uint8_t *name, int nameLength, int depth, const Selection *sel,
                          int *unusable)
{
    uint8_t buffer[SELECT_ANSWER_MAX];
    int length = 0;
    uint8_t sfi = 0;

    *unusable = 0;
    int iResult = iEmvSelect(0x00, name, nameLength, (int)sizeof(buffer), 1, &length, buffer);
    if (iEmvIsCardStatus(iResult)) {
        *unusable = 1;
        return PP_RC_OK;
    }
    if (iResult != PP_RC_OK)
        return iResult;
    iResult = iDirectorySfi(buffer, length, name, nameLength, &sfi);
    if (iResult != PP_RC_OK)
        return iResult;

    for (int number = 1; number <= 0xFF && sel->candidates->count < CANDIDATES_MAX; number++) {
        iResult = iEmvReadRecord(sfi, (uint8_t)number, (int)sizeof(buffer), 1, &length, buffer);
        if (iResult == PP_RC_EMV_6A83) {
            *unusable = number == 1;
            return PP_RC_OK;
        }
        if (iEmvIsCardStatus(iResult))
            return PP_RC_CARD_REFUSED;
        if (iResult != PP_RC_OK)
            return iResult;
        iResult = iDirectoryRecord(buffer, length, depth, sel);
        if (iResult != PP_RC_OK)
            return iResult;
    }
    return PP_RC_OK;
}

/*
 * Selects one row of the terminal's table and then its further
 * occurrences (P2 0x02) while the card answers with DF names longer than
 * the row's aid, adding a candidate for each one that is not blocked.
 */
static int iSelectRow(const Selection *sel, int row)
{
    const AidEntry *r = &sel->table->rows[row];
    uint8_t fci[SELECT_ANSWER_MAX];
    uint8_t p2 = 0x00;

    for (int n = 0; n < SELECTS_PER_ROW_MAX && sel->candidates->count < CANDIDATES_MAX; n++) {
        const uint8_t *dfName = nullptr;
        const uint8_t *a5 = nullptr;
        int dfNameLength = 0;
        int a5Length = 0;
        int fciLength = 0;

        int selected = iEmvSelect(p2, r->aid, r->aidLength, (int)sizeof(fci), 1, &fciLength, fci);
        if (selected != PP_RC_OK && selected != PP_RC_EMV_6283)
            return iEmvIsCardStatus(selected) ? PP_RC_OK : selected;
        p2 = 0x02;

        int iResult = iEmvFindObject(0x84, fciLength, fci, &dfNameLength, &dfName);
        if (iResult < 0)
            return iResult;
        if (iResult == 0)
            continue;
        int last = dfNameLength <= r->aidLength || dfNameLength > CANDIDATE_AID_MAX;
        if (selected == PP_RC_OK && dfNameLength >= CANDIDATE_AID_MIN &&
            dfNameLength <= CANDIDATE_AID_MAX) {
            iResult = iEmvFindObject(0xA5, fciLength, fci, &a5Length, &a5);
            if (iResult < 0)
                return iResult;
            if (iResult == 1) {
                iResult = iAddCandidate(sel, dfName, dfNameLength, row, a5, a5Length);
                if (iResult != PP_RC_OK)
                    return iResult;
            }
        }
        if (last)
            break;
    }
    return PP_RC_OK;
}

/* Selection by the terminal's list: each row family allows, in order. */
static int iSelectByTerminalList(const Selection *sel)
{
    int count = iTableCount(sel->table);
    for (int row = 0; row < count && sel->candidates->count < CANDIDATES_MAX; row++) {
        uint8_t kind = sel->table->rows[row].kind;
        if (iKindHasFamily(kind) && !iKindAccepted(kind, sel->record->family))
            continue;
        int iResult = iSelectRow(sel, row);
        if (iResult != PP_RC_OK)
            return iResult;
    }
    return PP_RC_OK;
}

/*
 * The cardholder's choice among the candidates (one is taken without a
 * key press). A row marked swipe instead asks for the card to be taken
 * out and swiped: -90.
 */
static int iChooseCandidate(const Selection *sel, uint8_t *aid, int16_t *aidLength, int16_t *row)
{
    MenuItem items[CANDIDATES_MAX];
    uint8_t chosen = 0;
    int16_t count = sel->candidates->count;

    if (count <= 0)
        return PP_RC_NO_APPLICATION;
    /* The menu overwrites the priorities of the items it is given. */
    for (int16_t i = 0; i < count; i++)
        items[i] = sel->candidates->entries[i].item;
    int iResult =
        iMenuSelect(items, count, sel->record->timeout, sel->record->abortCallback, &chosen);
    if (iResult != PP_RC_OK)
        return iResult;
    if (chosen >= count)
        return PP_RC_NO_APPLICATION;

    const Candidate *c = &sel->candidates->entries[chosen];
    const AidEntry *r = &sel->table->rows[c->row];
    *row = c->row;
    if (r->swipeInstead) {
        char text[SWIPE_TEXT_SIZE];
        snprintf(text, sizeof text, "Chip %-11.11s\rPasse o cartao", r->label);
        (void)PP_iRemoveCard(text, SWIPE_SECONDS);
        return PP_RC_SWIPE_INSTEAD;
    }
    memcpy(aid, c->aid, c->aidLength);
    *aidLength = c->aidLength;
    return PP_RC_OK;
}

int iSelectApplicationFrom(const AppTable *table, CandidateList *candidates, const uint8_t *name,
                           int16_t nameLength, GetCardRecord *record, uint8_t *aid,
                           int16_t *aidLength, int16_t *row)
{
    const Selection sel = {table, record, candidates};
    int unusable = 0;

    if (candidates == nullptr || record == nullptr || aid == nullptr || aidLength == nullptr ||
        row == nullptr)
        return PP_RC_INVALID_ARG;
    if (name != nullptr && nameLength > 0)
        return iReadDirectory(name, nameLength, 1, &sel, &unusable);

    candidates->count = 0;
    int iResult = iReadDirectory((const uint8_t *)PSE_NAME, PSE_NAME_LENGTH, 0, &sel, &unusable);
    if (iResult == PP_RC_OK && unusable)
        iResult = iSelectByTerminalList(&sel);
    if (iResult != PP_RC_OK)
        return iResult;
    return iChooseCandidate(&sel, aid, aidLength, row);
}

int iSelectApplication(const uint8_t *name, int16_t nameLength, GetCardRecord *record, uint8_t *aid,
                       int16_t *aidLength, int16_t *row)
{
    return iSelectApplicationFrom(&g_appTable, &g_candidateList, name, nameLength, record, aid,
                                  aidLength, row);
}
