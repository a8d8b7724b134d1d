/*
 * driver.cpp - the purse parameter driver: the library named by
 * DEDOVADI.INI [KCB] Driver32 (a full path, or a plain name in the
 * configuration folder), loaded on first use after each close, its
 * eighteen entry points looked up by name, and the two that are called.
 */
#include "purse/driver.h"

#include "link/library.h"
#include "padlink.h"
#include "platform/platform.h"

namespace
{

/* The driver's calling conventions (stdcall on Windows). */
typedef int16_t(PP_STDCALL *KcbReadParameterFn)(char kind, char key, int16_t size, char *buffer);
typedef int16_t(PP_STDCALL *KcbGetModeFn)(void);

/* Entry table positions, in the order the names are looked up. */
enum {
    KCB_WRITE_PARAMETER,
    KCB_READ_PARAMETER,
    KCB_CLEAR_PARAMETERS,
    KCB_GET_MODE,
    KCB_READ_PARAM_OPER,
    KCB_CHANGE_PARAM_OPER,
    KCB_BLACKLIST_CLEAR,
    KCB_BLACKLIST_INSERT,
    KCB_BLACKLIST_REMOVE,
    KCB_BLACKLIST_SEARCH,
    KCB_BLACKLIST_INFO,
    KCB_BATCH_CLEAR,
    KCB_BATCH_STORE,
    KCB_BATCH_RETRIEVE,
    KCB_BATCH_INFO,
    KCB_BATCH_NEXT_TR_NO,
    KCB_BATCH_CLOSE,
    KCB_BATCH_OPEN,
    KCB_ENTRY_COUNT
};

const char *const kEntryNames[KCB_ENTRY_COUNT] = {
    "KCB_iWriteParameter",  "KCB_iReadParameter",   "KCB_iClearParameters", "KCB_iGetMode",
    "KCB_iReadParamOper",   "KCB_iChangeParamOper", "KCB_iBlackListClear",  "KCB_iBlackListInsert",
    "KCB_iBlackListRemove", "KCB_iBlackListSearch", "KCB_iBlackListInfo",   "KCB_iBatchClear",
    "KCB_iBatchStore",      "KCB_iBatchRetrieve",   "KCB_iBatchInfo",       "KCB_iBatchNextTrNo",
    "KCB_iBatchClose",      "KCB_iBatchOpen"};

/* [KCB] Driver32: at most 259 characters. */
const uint32_t kDriverNameSize = 260;

struct KcbDriver {
    void *library;                  /* null: not loaded */
    void *entries[KCB_ENTRY_COUNT]; /* null: not exported */
};

KcbDriver s_driver;

/* 1 when the driver is loaded (now or before), 0 when there is none. */
int iKcbLoad(void)
{
    if (s_driver.library != nullptr)
        return 1;
    char name[kDriverNameSize];
    ulPlatProfileString("KCB", "Driver32", "", name, sizeof name, DRIVER_CONFIG_FILE);
    if (name[0] == '\0')
        return 0;
    void *library = pvLoadConfiguredLibrary(name);
    if (library == nullptr)
        return 0;
    s_driver.library = library;
    for (int i = 0; i < KCB_ENTRY_COUNT; i++)
        s_driver.entries[i] = pvPlatGetProc(library, kEntryNames[i]);
    return 1;
}

} // namespace

int iKcbReadParameter(char kind, char key, int16_t size, char *buffer)
{
    if (!iKcbLoad())
        return PP_RC_DRIVER_LOAD;
    KcbReadParameterFn read =
        reinterpret_cast<KcbReadParameterFn>(s_driver.entries[KCB_READ_PARAMETER]);
    if (read == nullptr)
        return PP_RC_DRIVER_FUNCTION;
    return read(kind, key, size, buffer);
}

int iKcbGetMode(void)
{
    if (!iKcbLoad())
        return 0;
    KcbGetModeFn getMode = reinterpret_cast<KcbGetModeFn>(s_driver.entries[KCB_GET_MODE]);
    if (getMode == nullptr)
        return 0;
    return getMode();
}

void vKcbUnload(void)
{
    vPlatFreeLibrary(s_driver.library);
    s_driver = KcbDriver{};
}
