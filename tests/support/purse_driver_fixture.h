/*
 * purse_driver_fixture.h - padsim with the substitute purse parameter
 * driver (libkcbdrv) for the purse tests: DEDOVADI.INI in the test's folder
 * names the driver, the driver reads its records from records.txt there
 * (KCBDRV_RECORDS), and the driver is unloaded after each test.
 */
#ifndef PURSE_DRIVER_FIXTURE_H
#define PURSE_DRIVER_FIXTURE_H

#include <cstdlib>
#include <fstream>
#include <string>

#include "padsim_fixture.h"
#include "purse/driver.h"

class PurseDriverFixture : public PadsimFixture
{
  protected:
    void SetUp() override
    {
        PadsimFixture::SetUp();
        setenv("KCBDRV_RECORDS", TempPath("records.txt").c_str(), 1);
        WriteFile(DRIVER_CONFIG_FILE,
                  "[KCB]\nDriver32=" + std::string(PADLINK_TEST_DRIVERS_DIR) + "/libkcbdrv.so\n");
    }
    void TearDown() override
    {
        PadsimFixture::TearDown();
        vKcbUnload();
        unsetenv("KCBDRV_RECORDS");
    }
    void WriteFile(const std::string &name, const std::string &text) const
    {
        std::ofstream(TempPath(name), std::ios::binary | std::ios::trunc) << text;
    }
    void WriteRecords(const std::string &text) const { WriteFile("records.txt", text); }
};

#endif
