/*
 * fake_pad_open.h - a fixture for in-process tests that need the
 * connection open (the menu on the display, the slots' state): an open
 * over the fake line, whose commands are all acknowledged, with no
 * configuration file unless a fixture writes one. Card commands go
 * through a scripted card instead.
 */
#ifndef PADLINK_TESTS_FAKE_PAD_OPEN_H
#define PADLINK_TESTS_FAKE_PAD_OPEN_H

#include <gtest/gtest.h>

#include "fake_line.h"
#include "padlink.h"
#include "temp_folder.h"

class FakePadOpen : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder_.ok());
        fakeline::Reset();
        fakeline::AckAll({{"87", "87UNIT"}});
        Configure(folder_);
        ASSERT_EQ(0, PP_iOpen());
    }
    void TearDown() override { PP_iClose(); }

    /* Writes the configuration files a fixture needs into the folder the
     * open reads them from. */
    virtual void Configure(const TempFolder &) {}

  private:
    TempFolder folder_;
    EnvGuard config_{"PADLINK_CONFIG_DIR", folder_.path().c_str()};
};

#endif
