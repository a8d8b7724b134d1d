/*
 * serial_driver.h - the entry points of an external serial driver library,
 * used instead of the COM port when [General] HwLib names one. All return
 * 0 for success; iSerialRxBlk returns -81 when no byte came in time.
 */
#ifndef PADLINK_SERIAL_DRIVER_H
#define PADLINK_SERIAL_DRIVER_H

#include <stdint.h>
#include "padlink.h"

typedef int16_t(PP_STDCALL *SerialOpenFn)(uint32_t speed, uint16_t lineSettings);
typedef int16_t(PP_STDCALL *SerialCloseFn)(void);
typedef int16_t(PP_STDCALL *SerialTxBlkFn)(const uint8_t *bytes, uint32_t length);
typedef int16_t(PP_STDCALL *SerialRxBlkFn)(uint32_t timeoutMs, uint32_t maxCount, uint8_t *byte,
                                           uint32_t *received);
typedef int16_t(PP_STDCALL *SerialClearFn)(void);

#endif
