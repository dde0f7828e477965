/*
 * Runs the manager's passes over registered plug-ins, its enumeration, its reports and its stored
 * values by calling it directly. The test plug-in journals what reaches it, and the journal is
 * compared with an exact list, so order and the absence of extra lines both count. Where the
 * preparation itself sends messages, the journal is cleared before the pass under test. The last
 * two tests derive their expectations from the command line options, so they hold with and without
 * them.
 */
#include "bus_fixture.h"
#include "options/options.h"

using namespace torv_test;

namespace {

// False lets the enumeration go on. The cast is unchecked: user must point to a lines object.
bool __cdecl collect(const wchar_t* name, void* user) {
    static_cast<lines*>(user)->push_back(name);
    return false;
}

// The name is stored before the comparison, so the one that stops the enumeration is in the list
// too.
bool __cdecl stop_at_b(const wchar_t* name, void* user) {
    static_cast<lines*>(user)->push_back(name);
    return std::wstring(name) == L"rec/b";
}

}  // namespace

class passes : public bus_test {};

TEST_F(passes, shutdown_reaches_started_plugins_in_name_order_then_cleanups_by_argument) {
    for (const wchar_t* name : {L"rec/c", L"rec/b", L"rec/a"}) ASSERT_EQ(rec.add(name), 0);
    // The first message starts a plug-in. rec/b gets none, stays unstarted and must therefore be
    // missing from the shutdown lines.
    ASSERT_EQ(send_void(L"rec/c", L"hello"), 0);
    ASSERT_EQ(send_void(L"rec/a", L"hello"), 0);
    // Added as 3, 1, 2 and expected as 1, 2, 3, which is neither the order of adding nor its
    // reverse.
    rec.add_cleanup(reinterpret_cast<void*>(3));
    rec.add_cleanup(reinterpret_cast<void*>(1));
    rec.add_cleanup(reinterpret_cast<void*>(2));
    rec.clear();

    manager()->shutdown_all();
    EXPECT_EQ(rec.journal(), (lines{L"rec/a:shutdown", L"rec/c:shutdown", L"cleanup:1", L"cleanup:2", L"cleanup:3"}));
    // The manager's own clean-up was among them.
    EXPECT_EQ(torv::message_processor::instance(), nullptr);
    EXPECT_EQ(send_void(L"core/core", L"get plugin manager"), -1);
}

TEST_F(passes, preinit_commands_go_through_call_in_name_order_and_the_shutdown_pass_says_shutdown) {
    ASSERT_EQ(rec.add(L"rec/a"), 0);
    ASSERT_EQ(rec.add(L"rec/b"), 0);
    manager()->add_preinit_command(L"rec/b", L"b1");
    // One command is kept for a name: a2 replaces a1, so the journal has no a1 line.
    manager()->add_preinit_command(L"rec/a", L"a1");
    manager()->add_preinit_command(L"rec/a", L"a2");
    // A command for an unregistered name, or for a null one, must leave no trace in the pass.
    manager()->add_preinit_command(L"rec/none", L"x");
    manager()->add_preinit_command(nullptr, L"x");
    manager()->preinit_pass();
    EXPECT_EQ(rec.journal(), (lines{L"rec/a:startup", L"rec/a:a2", L"rec/b:startup", L"rec/b:b1"}));
    rec.clear();
    manager()->preinit_shutdown_pass();
    EXPECT_EQ(rec.journal(), (lines{L"rec/a:shutdown", L"rec/b:shutdown"}));
}

TEST_F(passes, enum_plugins_visits_names_in_order_until_the_callback_says_stop) {
    for (const wchar_t* name : {L"rec/c", L"rec/a", L"rec/b"}) ASSERT_EQ(rec.add(name), 0);
    lines all;
    // The result tells whether the callback stopped the walk; with a null callback it is false as
    // well.
    EXPECT_FALSE(manager()->enum_plugins(&collect, &all));
    EXPECT_EQ(all, (lines{L"core/core", L"rec/a", L"rec/b", L"rec/c"}));
    lines some;
    EXPECT_TRUE(manager()->enum_plugins(&stop_at_b, &some));
    EXPECT_EQ(some, (lines{L"core/core", L"rec/a", L"rec/b"}));
    EXPECT_FALSE(manager()->enum_plugins(nullptr, nullptr));
}

TEST_F(passes, registrations_and_missing_requests_are_reported_to_the_logger) {
    ASSERT_EQ(rec.register_logger(), 0);
    ASSERT_EQ(rec.register_plugin(L"rec/a", -1, 2, 3, 2147483647), 0);
    // rec/a is registered, so its request is met. The other two are asked for in reverse, to show
    // that the report sorts them.
    for (const wchar_t* name : {L"rec/a", L"zz/absent", L"aa/absent"}) {
        auto request = torv::make_message<const wchar_t*>(L"core/core", L"add plugin request");
        request.data = name;
        ASSERT_EQ(torv::send(request), 0);
    }
    rec.clear();
    // This is the first message to the logger, hence its startup line. Each of the two reporting
    // calls then fetches the logger once, however many lines it writes.
    EXPECT_FALSE(manager()->check_requests());
    manager()->report_registrations();
    EXPECT_EQ(rec.journal(),
              (lines{L"logger:startup", L"logger:get logger", L"log:4:message_processor:Failed to load plugin: aa/absent",
                     L"log:4:message_processor:Failed to load plugin: zz/absent", L"logger:get logger",
                     L"log:1:message_processor:Registered: core/core (0.0.0.0)",
                     L"log:1:message_processor:Registered: logger (1.0.0.0)",
                     L"log:1:message_processor:Registered: rec/a (-1.2.3.2147483647)"}));
}

TEST_F(passes, an_empty_request_set_passes_the_check) { EXPECT_TRUE(manager()->check_requests()); }

TEST_F(passes, stored_values_come_back_through_the_interface) {
    torv::plugin::core::core::plugin_manager* pm = manager();
    EXPECT_STREQ(pm->plugins_dir(), L"");
    pm->set_plugins_dir(L"C:\\plugins");
    EXPECT_STREQ(pm->plugins_dir(), L"C:\\plugins");
    EXPECT_EQ(pm->exit_code(), 0);
    pm->set_exit_code(-7);
    EXPECT_EQ(pm->exit_code(), -7);
    // No valid screen centre is -1, so a call that wrote nothing would be noticed.
    int32_t x = -1, y = -1;
    pm->progress_position(&x, &y);
    EXPECT_EQ(x, GetSystemMetrics(SM_CXSCREEN) / 2);
    EXPECT_EQ(y, GetSystemMetrics(SM_CYSCREEN) / 2);
    EXPECT_FALSE(pm->is_progress_canceled());
    EXPECT_EQ(pm->load_plugins(L"C:\\plugins"), 0);  // outside the pre-initialisation pass: nothing
}

// Also run by the "bus_commands" test with -startup-cmd=wake -shutdown-cmd=sleep
// -master-plugin= on the command line.
class manager_options : public bus_test {};

TEST_F(manager_options, start_up_and_shutdown_commands_come_from_the_options) {
    const std::wstring startup = torv::option_value_or(L"startup-cmd", L"startup");
    const std::wstring shutdown = torv::option_value_or(L"shutdown-cmd", L"shutdown");
    EXPECT_EQ(manager()->startup_command(), startup);
    EXPECT_EQ(manager()->shutdown_command(), shutdown);
    ASSERT_EQ(rec.add(L"rec/b"), 0);
    ASSERT_EQ(rec.add(L"rec/a"), 0);
    // This starts rec/b early. start_all then starts rec/a alone, which puts rec/b's start-up line
    // first although the passes go by name.
    EXPECT_EQ(send_void(L"rec/b", L"hello"), 0);
    manager()->start_all();
    manager()->shutdown_all();
    EXPECT_EQ(rec.journal(), (lines{L"rec/b:" + startup, L"rec/b:hello", L"rec/a:" + startup, L"rec/a:" + shutdown,
                                    L"rec/b:" + shutdown}));
}

TEST_F(manager_options, the_master_command_defaults_to_go_to_master_and_an_empty_option_suppresses_it) {
    const bool suppressed = torv::is_option_defined(L"master-plugin");
    if (suppressed) {
        // The expectations below cover an absent or an empty option; a real value would need
        // others.
        ASSERT_STREQ(torv::option_value(L"master-plugin"), L"");
    }
    ASSERT_EQ(rec.add(L"master"), 0);
    ASSERT_EQ(rec.add(L"rec/m"), 0);
    manager()->start_all();
    rec.clear();

    manager()->send_master_command();
    manager()->set_master(L"rec/m", nullptr);  // ignored: both are needed
    manager()->send_master_command();
    manager()->set_master(L"rec/m", L"act");
    manager()->send_master_command();
    // The second master:go shows that the half-filled set_master changed nothing. With the empty
    // option even a complete set_master sends nothing.
    const lines expected = suppressed ? lines{} : lines{L"master:go", L"master:go", L"rec/m:act"};
    EXPECT_EQ(rec.journal(), expected);
}
