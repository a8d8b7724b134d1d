/*
 * fuzz_purse_card.cpp - fuzz target for the readers of purse answers: a
 * chip card taken by the card acquisition (purse recognition first, else
 * application selection and the EMV flow), then the card's log read with
 * PP_iKCReadLog and a debit with PP_iKCDebit, every card and SAM answer
 * taken from the input through the scripted reader.
 *
 * Built twice. fuzz_purse_card gives the card in slot 0 the historical
 * bytes of the first answer, so that it is taken for a purse card: the
 * FCIs, the identification file, the application directory, the purse
 * file, the log records and the answers of the debit. fuzz_emv_purse
 * (FUZZ_EMV_PURSE) gives it historical bytes of no purse card and records
 * with a purse product on an EMV card: the purse rows of the application
 * selection, the purse application's FCI and record, its SAM
 * authentication, log records and debit.
 *
 * Input: two bytes of options, then answers, each one length byte and that
 * many bytes. The purse parameter records, served by the in-process
 * driver, are the driver's sample records (fuzz_purse_card) or a purse
 * product on an EMV card (fuzz_emv_purse).
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "acquire/acquire.h"
#include "config/config.h"
#include "driver_standin.h"
#include "padlink.h"
#include "purse/purse.h"
#include "sam/sam.h"
#include "scripted_reader.h"
#include "trace/trace.h"

namespace
{

enum {
    OPT_EXTENDED = 0x01, /* records in the extended layouts */
    OPT_DATE = 0x02,     /* the caller gives a transaction date */
    OPT_ISO_SAM = 0x04,  /* the SAM's answer to reset has 15 historical bytes */
    OPT_T1 = 0x08,       /* the card runs T=1 */
    OPT_LOG = 0x10,      /* read the card's log */
    OPT_DEBIT = 0x20,    /* debit the purse */
    OPT_CHECKS = 0x40,   /* expiry check, amount confirmation and PIN by the record */
    OPT_TRACE = 0x80     /* the trace is written (to /dev/null) */
};

/* Second byte: bits 0-1 the KVP, bits 2-3 the family asked for, the high
 * bits the menu item. */

const char kBasicRecords[] = "@MODE=0\n"
                             "LL00CAB\n"
                             "OO009862,R$  .1\n"
                             "NCN0576E5200010200CARTAO DEMO     00000000000000000000000000000\n"
                             "NAN0571A2B00010200CARTEIRA DEMO   80001010500000000000000000030\n"
                             "NBN0571A2C00030400PRESENTE DEMO   00000000000000000000000000000\n"
                             "XX001\n"
                             "W1W055001A2B000100000000000000000000012XX6XXL16199900129901XX\n"
                             "TT0012\n"
                             "??00123456789012345\n"
                             "QQ00000LOJA\n";

const char kExtendedRecords[] =
    "@MODE=1\n"
    "LL00AB\n"
    "OO009862,R$  .1\n"
    "NAN06106E5200010200CARTAO DEMO     00000986000000000000000000000030\n"
    "NBN0631A0000009995001PURSE EMV DEMO  00000986010500000000000000000000\n"
    "XX0012\n"
    "W1W058001A2B000198600000000000000000000012XX6XXL16199900129901XX\n"
    "W2W049001A2B000184000000000000000000000022XXL0000999999\n"
    "TT0012\n"
    "??00123456789012345\n"
    "QQ00000LOJA\n";

/* A purse product on an EMV card (type 1, AID A0000009995050) at key A, a
 * purse card product at key B, one card range of the prefix 990012. */
const char kEmvPurseRecords[] =
    "@MODE=1\n"
    "LL00BA\n"
    "OO009862,R$  .1\n"
    "NAN0631A0000009995050CARTEIRA EMV    00000986000500000000000000000000\n"
    "NBN06101A2B00010200CARTAO PURSE    00000986000000000000000000000000\n"
    "XX001\n"
    "W1W049001A2B000198600000000000000000000072XXL0000990012\n"
    "TT0012\n"
    "??00123456789012345\n";

void vSetUp(void)
{
    static int done = 0;
    if (done)
        return;
    done = 1;
    static const char ini[] = "[EMV]\nAID01=C,CREDITO,A0000009991010,0\n"
                              "AID02=D,DEBITO,A0000009992020,1\n";
    vFuzzWriteFile("DEZIZI.INI", ini, sizeof ini - 1);
    vFuzzDriverInstall();
    vLocateConfigFile();
    vLoadSettings();
}

/* Aborts when a text of a caller's buffer has no NUL inside it. */
void vCheckText(const char *text, size_t size)
{
    if (strnlen(text, size) == size)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* Exact-size output buffers, so that a write past any is caught. */
    static char track1[80], track2[40], pan[21], name[31], discretionary[61];

    if (size < 2 || size > 8192)
        return 0;
    vSetUp();
    const uint8_t options = data[0];
    const uint8_t more = data[1];
#ifdef FUZZ_EMV_PURSE
    const int extended = 1;
    vFuzzDriverRecords(kEmvPurseRecords, sizeof kEmvPurseRecords - 1, 0);
#else
    const int extended = (options & OPT_EXTENDED) != 0;
    if (extended)
        vFuzzDriverRecords(kExtendedRecords, sizeof kExtendedRecords - 1, 0);
    else
        vFuzzDriverRecords(kBasicRecords, sizeof kBasicRecords - 1, 0);
#endif
    vTraceUseFile((options & OPT_TRACE) ? "/dev/null" : "");
    g_settings.verifyExp = (options & OPT_CHECKS) ? 1 : 0;
    g_settings.debConf = (options & OPT_CHECKS) ? 1 : 0;
    g_settings.debPin = (options & OPT_CHECKS) ? 1 : 0;
    g_settings.kvp = (uint16_t)((more & 0x03) % 3);

    vFuzzReaderStart(data + 2, size - 2);
    g_fuzzReader.cardT1 = (options & OPT_T1) != 0;
    g_fuzzReader.isoSam = (options & OPT_ISO_SAM) != 0;
    g_fuzzReader.menuPick = (uint8_t)(more >> 4);
#ifdef FUZZ_EMV_PURSE
    static const uint8_t emvHistorical[12] = {0x80, 0x31, 0x80, 0x65, 0xB0, 0x00,
                                              0x00, 0x00, 0x00, 0x00, 0x83, 0x91};
    memcpy(g_fuzzReader.cardHistorical, emvHistorical, sizeof emvHistorical);
    g_fuzzReader.cardHistoricalCount = (uint8_t)sizeof emvHistorical;
#else
    vFuzzTakeCardHistorical();
#endif
    g_purseTransaction.samProfileCache = 0xFF;

    GetCardRecord record;
    memset(&record, 0, sizeof record);
    record.tag = PP_GET_CARD_TAG;
    record.family = (uint16_t)((more >> 2) & 0x03);
    record.date = (options & OPT_DATE) ? "20261224" : NULL;
    record.track1 = track1;
    record.track2 = track2;
    record.pan = pan;
    record.name = name;
    record.track1Discretionary = discretionary;
    memset(track1, 0, sizeof track1);
    memset(track2, 0, sizeof track2);
    memset(pan, 0, sizeof pan);
    memset(name, 0, sizeof name);
    memset(discretionary, 0, sizeof discretionary);
    vPurseStateClear(&g_purseTransaction);
    int rc = iChipCardAcquire(&record);
    vCheckText(track1, sizeof track1);
    vCheckText(track2, sizeof track2);
    vCheckText(pan, sizeof pan);
    vCheckText(name, sizeof name);
    vCheckText(discretionary, sizeof discretionary);
    if (rc != PP_RC_OK || g_purseTransaction.state.state == PURSE_NONE)
        return 0;

    if (options & OPT_LOG) {
        /* Exact size of the output in the extended layout; the basic
         * layout writes 54 of its bytes. */
        char *entry = (char *)malloc(57);
        for (int i = 0; i < 4; i++) {
            if (PP_iKCReadLog(entry) != PP_RC_OK)
                break;
        }
        free(entry);
    }
    if (options & OPT_DEBIT) {
        char *output = (char *)malloc(extended ? 100 : 98);
        PurseDebitRecord debit;
        memset(&debit, 0, sizeof debit);
        debit.tag = PP_PURSE_DEBIT_TAG;
        debit.timeout = 30;
        debit.amount = 1 + (uint32_t)(more & 0x0C) * 1000;
        debit.callerCode = 7;
        debit.dateTime = "20261224103000";
        debit.output = output;
        (void)PP_iKCDebit(&debit);
        free(output);
    }
    return 0;
}
