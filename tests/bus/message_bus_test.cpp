/*
 * Checks what a sender sees of the bus: the code that comes back, the payload afterwards, and the
 * journal of what reached the test plug-in. One registration is sent during static initialisation
 * and its result kept for the first test. The fixture-based tests start with a fresh manager,
 * register what they need through rec and then send, so the codes depend on the registrations made
 * earlier in the same test.
 */
#include <cstring>
#include <functional>

#include "bus_fixture.h"

using namespace torv_test;
using torv::make_message;
using torv::message;
using torv::plugin::core::core::plugin_manager;
using torv::plugin::core::core::register_data;
using torv::plugin::core::core::register_ptr;

namespace {

// Sent before the manager's own static initialiser has run.
int32_t early_result = 1;
// Objects with an init_priority are constructed before those without one, and lower numbers go
// first, so this constructor runs ahead of ordinary static initialisers. early_result has a
// constant initialiser, set before any constructor runs, so it cannot overwrite the answer stored
// here.
struct early_sender {
    early_sender() {
        auto registration = make_message<register_data>(L"core/core", L"register");
        registration.data.name = L"early/bird";
        early_result = call(&registration);
    }
} send_early __attribute__((init_priority(500)));

// The cast changes no byte of the envelope, so a size or tag altered by the test stays as it was
// set.
int32_t send_raw(void* envelope) { return torv::send(*static_cast<message<void>*>(envelope)); }

}  // namespace

TEST(bus_start_up, a_message_sent_before_the_manager_exists_is_refused_and_lost) {
    EXPECT_EQ(early_result, torv::result_no_manager);
    ASSERT_NE(torv::message_processor::instance(), nullptr);
    auto query = make_message<register_ptr>(L"core/core", L"get data");
    query.data.name = L"early/bird";
    // The envelope's own address serves as a mark. The answer is 0 for an unknown name too, so
    // only the pointer tells whether an entry was found.
    query.data.ptr = &query;
    EXPECT_EQ(torv::send(query), 0);
    EXPECT_EQ(query.data.ptr, &query);  // not registered: unchanged
}

TEST(bus_start_up, call_is_found_through_the_executable_and_is_its_export) {
    EXPECT_EQ(torv::bus_call(), &call);
    EXPECT_EQ(torv::find_call(), &call);
}

class call_results : public bus_test {};

TEST_F(call_results, follow_the_result_code_table) {
    // The rows share these two entries and one manager. "Same version again" gives -3 only because
    // rec/a is already here.
    ASSERT_EQ(rec.add(L"rec/a"), 0);
    ASSERT_EQ(rec.register_null_handler(L"rec/empty"), 0);

    struct row {
        const char* what;
        // Kept as a function so that the message goes out in the loop below, not while the table
        // is built.
        std::function<int32_t()> send;
        int32_t expected;
    };
    // Nulls in the envelope give -4, a name without an entry -2, and an entry without a handler
    // -1. That last code is also the answer when there is no manager, so -1 alone does not tell
    // the two apart.
    const row rows[] = {
        {"delivered", [] { return send_void(L"rec/a", L"hello"); }, 0},
        {"null plugin", [] { return send_void(nullptr, L"hello"); }, -4},
        {"null command", [] { return send_void(L"rec/a", nullptr); }, -4},
        {"null envelope", [] { return call(nullptr); }, -4},
        {"not registered", [] { return send_void(L"rec/none", L"hello"); }, -2},
        {"name differs in case only", [] { return send_void(L"REC/a", L"hello"); }, -2},
        {"entry without handler", [] { return send_void(L"rec/empty", L"hello"); }, -1},
        {"unknown core command", [] { return send_void(L"core/core", L"Register"); }, -5},
        {"core handler without context",
         [] {
             // The handler is called directly, past the bus, because the context is what this row
             // leaves out.
             auto m = make_message<plugin_manager*>(L"core/core", L"get plugin manager");
             return torv::message_processor::core_handler(&m, nullptr);
         },
         -1},
        {"register: size 40",
         [] {
             auto m = make_message<register_data>(L"core/core", L"register");
             m.data.name = L"rec/short";
             // Only the size field is changed. For "register" a wrong size or tag gives -4, while
             // the other core commands below answer -8 to the same mistakes.
             m.size = 40;
             return torv::send(m);
         },
         -4},
        {"register: other tag",
         [] {
             auto m = make_message<register_data>(L"core/core", L"register");
             m.data.name = L"rec/tag";
             // Name and size are left as they were, so the refusal must come from the text of the
             // tag.
             m.type_name = "torv::message<register_data>";
             return torv::send(m);
         },
         -4},
        {"register: null tag",
         [] {
             auto m = make_message<register_data>(L"core/core", L"register");
             m.data.name = L"rec/tag";
             m.type_name = nullptr;
             return torv::send(m);
         },
         -4},
        {"register: null name", [] {
             // The envelope itself is well formed here, so -8 is about the missing name, unlike
             // the -4 of the rows above.
             auto m = make_message<register_data>(L"core/core", L"register");
             return torv::send(m);
         },
         -8},
        {"register: same version again", [this] { return rec.add(L"rec/a"); }, -3},
        {"set data: not registered",
         [] {
             // An unknown name is passed over silently: a sender cannot learn from the 0 that
             // nothing was stored.
             auto m = make_message<register_ptr>(L"core/core", L"set data");
             m.data.name = L"rec/none";
             return torv::send(m);
         },
         0},
        {"set data: tag of another payload",
         [] {
             auto m = make_message<register_ptr>(L"core/core", L"set data");
             m.type_name = torv::message_tag<torv::plugin::core::getopt::switch_value_data>::name();
             return torv::send(m);
         },
         -8},
        {"get plugin manager: size 24",
         [] {
             // The reverse of the row above: the tag is the expected one, but the envelope is that
             // of register_ptr, whose size does not fit a single pointer.
             auto m = make_message<register_ptr>(L"core/core", L"get plugin manager");
             m.type_name = torv::message_tag<plugin_manager*>::name();
             return torv::send(m);
         },
         -8},
        {"add plugin request: void envelope", [] { return send_void(L"core/core", L"add plugin request"); }, -8},
        {"add plugin request", [] {
             auto m = make_message<const wchar_t*>(L"core/core", L"add plugin request");
             m.data = L"rec/a";
             return torv::send(m);
         },
         0},
    };
    for (const row& r : rows) EXPECT_EQ(r.send(), r.expected) << r.what;
}

TEST_F(call_results, get_data_with_size_20_is_refused_and_leaves_the_payload_alone) {
    ASSERT_EQ(rec.add(L"rec/a"), 0);
    auto m = make_message<register_ptr>(L"core/core", L"get data");
    m.data.name = L"rec/a";
    // rec/a exists and has a context, so a handler that ignored the size would overwrite this
    // pointer and the comparison would show it.
    m.data.ptr = &m;
    m.size = 20;
    // Copied after the size was changed, so that the comparison covers the header as well as the
    // payload.
    auto before = m;
    EXPECT_EQ(send_raw(&m), -8);
    EXPECT_EQ(std::memcmp(&before, &m, sizeof m), 0);
}

TEST_F(call_results, no_manager_means_minus_one) {
    // The next test is not harmed: SetUp destroys a manager only if there is one, then installs
    // its own.
    torv::destroy_message_processor(manager());
    EXPECT_EQ(torv::message_processor::instance(), nullptr);
    EXPECT_EQ(send_void(L"core/core", L"get plugin manager"), -1);
}

class delivery : public bus_test {};

TEST_F(delivery, the_first_message_starts_the_plugin_before_it_is_delivered) {
    ASSERT_EQ(rec.add(L"rec/a"), 0);
    EXPECT_EQ(send_void(L"rec/a", L"hello"), 0);
    // The second message must bring no second startup line.
    EXPECT_EQ(send_void(L"rec/a", L"again"), 0);
    EXPECT_EQ(rec.journal(), (lines{L"rec/a:startup", L"rec/a:hello", L"rec/a:again"}));
}

TEST_F(delivery, start_up_envelopes_are_void_messages_with_the_context) {
    ASSERT_EQ(rec.add(L"rec/a"), 0);
    manager()->start_all();
    // 16 bytes is the header alone, without a payload.
    EXPECT_EQ(rec.last_size(), 16u);
    EXPECT_STREQ(rec.last_tag(), "torv::message<void>");
    ASSERT_NE(rec.last_context(), nullptr);
    // The cast relies on rec.add giving each plug-in a std::wstring with its own name as context.
    EXPECT_EQ(*static_cast<std::wstring*>(rec.last_context()), L"rec/a");
}

TEST_F(delivery, a_handler_may_send_to_itself_and_to_others_from_inside) {
    ASSERT_EQ(rec.add(L"rec/a"), 0);
    ASSERT_EQ(rec.add(L"rec/b"), 0);
    // The handler sends on while its own delivery is still running, so the bus must allow nested
    // calls. rec/b is even started inside rec/a's relay.
    auto to_b = make_message<const wchar_t*>(L"rec/a", L"relay");
    to_b.data = L"rec/b";
    EXPECT_EQ(torv::send(to_b), 0);
    auto to_self = make_message<const wchar_t*>(L"rec/a", L"relay");
    to_self.data = L"rec/a";
    EXPECT_EQ(torv::send(to_self), 0);
    auto to_core = make_message<const wchar_t*>(L"rec/a", L"relay");
    to_core.data = L"core/core";
    // The core does not know the relayed command, and its -5 comes back as the result of the outer
    // message. The core writes no journal, so this relay leaves one line.
    EXPECT_EQ(torv::send(to_core), -5);
    EXPECT_EQ(rec.journal(), (lines{L"rec/a:startup", L"rec/a:relay", L"rec/b:startup", L"rec/b:echo",
                                    L"rec/a:relay", L"rec/a:echo", L"rec/a:relay"}));
}

TEST_F(delivery, a_plugin_registered_after_start_all_is_started_only_by_start_all) {
    ASSERT_EQ(rec.add(L"rec/b"), 0);
    ASSERT_EQ(rec.add(L"rec/a"), 0);
    manager()->start_all();
    ASSERT_EQ(rec.add(L"rec/c"), 0);
    // After start_all a first message no longer starts its plug-in: hello arrives without a
    // startup before it. The second start_all then starts rec/c and leaves the other two alone.
    EXPECT_EQ(send_void(L"rec/c", L"hello"), 0);
    manager()->start_all();
    EXPECT_EQ(rec.journal(), (lines{L"rec/a:startup", L"rec/b:startup", L"rec/c:hello", L"rec/c:startup"}));
}

class registration : public bus_test {};

TEST_F(registration, a_higher_version_replaces_the_entry_which_starts_again) {
    ASSERT_EQ(rec.register_plugin(L"rec/a", 1, 0, 0, 0), 0);
    EXPECT_EQ(send_void(L"rec/a", L"one"), 0);
    // A refused registration leaves the running entry as it was, so "two" arrives without a new
    // startup. One more in the last number is enough to replace it.
    EXPECT_EQ(rec.register_plugin(L"rec/a", 1, 0, 0, 0), -3);
    EXPECT_EQ(send_void(L"rec/a", L"two"), 0);
    EXPECT_EQ(rec.register_plugin(L"rec/a", 1, 0, 0, 1), 0);
    EXPECT_EQ(send_void(L"rec/a", L"three"), 0);
    EXPECT_EQ(rec.journal(),
              (lines{L"rec/a:startup", L"rec/a:one", L"rec/a:two", L"rec/a:startup", L"rec/a:three"}));
}

TEST_F(registration, versions_compare_as_four_signed_numbers_in_order) {
    struct row {
        int32_t version[4];
        int32_t expected;
    };
    // Each against the one registered before it.
    const row rows[] = {
        {{0, 0, 0, 0}, 0},   {{-1, 0, 0, 0}, -3}, {{0, 0, 0, -1}, -3}, {{0, 0, 1, -5}, 0},
        {{0, 0, 0, 9}, -3},  {{0, 1, -9, -9}, 0}, {{0, 1, -9, -9}, -3}, {{1, -100, 0, 0}, 0},
        {{-2147483647 - 1, 2147483647, 0, 0}, -3},
    };
    // The order of the rows matters. A refused version is not stored, so the next row is still
    // measured against the last accepted one.
    for (const row& r : rows) {
        EXPECT_EQ(rec.register_plugin(L"rec/v", r.version[0], r.version[1], r.version[2], r.version[3]), r.expected)
            << r.version[0] << "." << r.version[1] << "." << r.version[2] << "." << r.version[3];
    }
}

TEST_F(registration, set_data_replaces_the_context_and_get_data_reads_it) {
    ASSERT_EQ(rec.add(L"rec/a"), 0);
    int value = 0;
    auto set = make_message<register_ptr>(L"core/core", L"set data");
    set.data.name = L"rec/a";
    set.data.ptr = &value;
    ASSERT_EQ(torv::send(set), 0);

    auto get = make_message<register_ptr>(L"core/core", L"get data");
    get.data.name = L"rec/a";
    ASSERT_EQ(torv::send(get), 0);
    EXPECT_EQ(get.data.ptr, &value);
    // A delivery after the change must hand the handler the new context, not the one given at
    // registration.
    EXPECT_EQ(send_void(L"rec/a", L"hello"), 0);
    EXPECT_EQ(rec.last_context(), &value);

    auto missing = make_message<register_ptr>(L"core/core", L"get data");
    missing.data.name = L"rec/none";
    // For an unknown name this pointer must survive, again with the answer 0.
    missing.data.ptr = &get;
    ASSERT_EQ(torv::send(missing), 0);
    EXPECT_EQ(missing.data.ptr, &get);
}

TEST_F(registration, get_plugin_manager_gives_the_manager) {
    auto m = make_message<plugin_manager*>(L"core/core", L"get plugin manager");
    ASSERT_EQ(torv::send(m), 0);
    // The payload carries the interface pointer, so the manager is converted to that base before
    // the addresses are compared.
    EXPECT_EQ(m.data, static_cast<plugin_manager*>(manager()));
}
