#pragma once

#include <gtest/gtest.h>

#include "bus/call.h"
#include "bus/message_processor.h"
#include "recorder_api.h"

namespace torv_test {

// Every test starts with a new manager that knows only "core/core", and
// with an empty journal in the test plug-in.
class bus_test : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rec.ok());
        if (torv::message_processor* old = torv::message_processor::instance()) torv::destroy_message_processor(old);
        torv::install_message_processor();
        ASSERT_NE(manager(), nullptr);
        rec.clear();
    }

    static torv::message_processor* manager() { return torv::message_processor::instance(); }

    static int32_t send_void(const wchar_t* plugin, const wchar_t* command) {
        auto envelope = torv::make_message<void>(plugin, command);
        return torv::send(envelope);
    }

    recorder& rec = test_recorder();
};

using lines = std::vector<std::wstring>;

}  // namespace torv_test
