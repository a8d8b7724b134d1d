/*
 * driver.h - the purse parameter driver: the library named by DEDOVADI.INI
 * [KCB] Driver32, loaded before every use and unloaded by PP_iClose.
 */
#ifndef PADLINK_PURSE_DRIVER_H
#define PADLINK_PURSE_DRIVER_H

#include <stdint.h>

#define DRIVER_CONFIG_FILE "DEDOVADI.INI"

/* The driver's record: 0 with the text (starting with its kind letter) in
 * buffer; PP_RC_DRIVER_LOAD no driver, PP_RC_DRIVER_FUNCTION entry missing; else the driver's
 * result. */
int iKcbReadParameter(char kind, char key, int16_t size, char *buffer);
/* 0 basic record layouts (also with no driver), non-zero extended ones. */
int iKcbGetMode(void);
/* Frees the driver (PP_iClose); the next use loads it again. */
void vKcbUnload(void);

#endif
