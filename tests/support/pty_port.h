// In-process tests of the library's port: a serial port open as COM9 on a
// simulated chip's pseudo-terminal.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <string>

#include "pty_device.h"
#include "serial/serial_port.h"

class pty_port : public testing::Test {
protected:
    static constexpr int32_t COM = 9;

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(device.start(error)) << error;
        setenv("PRODUCTION_COM9", device.path().c_str(), 1);
        ASSERT_EQ(port.open(COM, 115200, 1), 1);
    }

    chipsim::pty_device device;
    serial_port port;
};
