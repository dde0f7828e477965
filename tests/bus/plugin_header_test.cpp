// The public header's sizes and offsets are checked at compile time by the
// header itself; these tests pin down the tag texts and the helpers.
#include <torv/plugin.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace torv::plugin;

TEST(plugin_header, type_tags_are_fixed_distinct_texts) {
    const std::pair<const char*, const char*> tags[] = {
        {torv::message_tag<void>::name(), "torv::message<void>"},
        {torv::message_tag<const wchar_t*>::name(), "torv::message<const wchar_t*>"},
        {torv::message_tag<core::core::plugin_manager*>::name(),
         "torv::message<torv::plugin::core::core::plugin_manager*>"},
        {torv::message_tag<system::logger::ilogger*>::name(), "torv::message<torv::plugin::system::logger::ilogger*>"},
        {torv::message_tag<core::core::register_ptr>::name(), "torv::message<torv::plugin::core::core::register_ptr>"},
        {torv::message_tag<core::getopt::switch_exists_data>::name(),
         "torv::message<torv::plugin::core::getopt::switch_exists_data>"},
        {torv::message_tag<core::getopt::switch_value_data>::name(),
         "torv::message<torv::plugin::core::getopt::switch_value_data>"},
        {torv::message_tag<core::core::register_data>::name(),
         "torv::message<torv::plugin::core::core::register_data>"},
    };
    std::set<std::string> distinct;
    for (const auto& tag : tags) {
        EXPECT_STREQ(tag.first, tag.second);
        distinct.insert(tag.first);
    }
    EXPECT_EQ(distinct.size(), 8u);
}

TEST(plugin_header, make_message_fills_the_header_and_zeroes_the_payload) {
    auto m = torv::make_message<core::core::register_data>(L"core/core", L"register");
    EXPECT_EQ(m.size, 44u);
    EXPECT_STREQ(m.type_name, "torv::message<torv::plugin::core::core::register_data>");
    EXPECT_STREQ(m.plugin, L"core/core");
    EXPECT_STREQ(m.command, L"register");
    EXPECT_EQ(m.data.handler, nullptr);
    EXPECT_EQ(m.data.name, nullptr);
    EXPECT_EQ(m.data.context, nullptr);
    for (int32_t v : m.data.version) EXPECT_EQ(v, 0);
}

TEST(plugin_header, is_message_compares_size_and_tag_bytes_not_pointers) {
    auto m = torv::make_message<core::getopt::switch_exists_data>(L"getopt", L"is switch defined");
    EXPECT_TRUE(torv::is_message<core::getopt::switch_exists_data>(&m));
    EXPECT_FALSE(torv::is_message<core::getopt::switch_value_data>(&m));  // same size, other tag
    std::string copy = m.type_name;
    m.type_name = copy.c_str();
    EXPECT_TRUE(torv::is_message<core::getopt::switch_exists_data>(&m));
    m.size = 20;
    EXPECT_FALSE(torv::is_message<core::getopt::switch_exists_data>(&m));
    m.size = 24;
    m.type_name = nullptr;
    EXPECT_FALSE(torv::is_message<core::getopt::switch_exists_data>(&m));
    EXPECT_FALSE(torv::is_message<void>(nullptr));
}
