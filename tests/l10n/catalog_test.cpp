/*
 * Feeds catalog XML to the lookup of message texts and checks which text wins for a name or a
 * code. The table of cases uses a fresh catalog set for each row, so its rows are independent. The
 * later tests work on the program's own set, which keeps what was loaded: a text loaded by one
 * test is expected by the next, and they must run in the order written. The last test takes the
 * longer way, from a zip archive through the localization element to the same set.
 */
#include "l10n/catalog.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <set>
#include <string>
#include <vector>

#include "archive/memory_archive.h"
#include "l10n/builtin_texts.h"
#include "options/options.h"
#include "package/archive_files.h"
#include "package/localization.h"
#include "package/meta_data.h"
#include "support/test_support.h"
#include "support/trace_lines.h"
#include "support/zip_builder.h"
#include "trace/trace.h"

namespace {

// Malformed text is passed through here without a check, because several cases need the loader
// itself to cope with what the parser returns for it.
torv::xml::node_ptr parse(const std::wstring& text) { return torv::xml::load_text(text.c_str()); }

// Neither catalog is marked as default, so an answer for a third locale shows the fallback to
// 1033. The name only_english is absent from 1031 to show that the fallback works for a single
// message, not just for a whole catalog.
const wchar_t* const two_locales =
    L"<catalogs>"
    L"<catalog locale='1033'><msg name='press_retry'>Press Retry.</msg><msg name='only_english'>English "
    L"only</msg>"
    L"<msg code='5'>Access is denied.</msg></catalog>"
    L"<catalog locale='1031'><msg name='press_retry'>Wiederholen drücken.</msg><msg code='5'>Zugriff "
    L"verweigert.</msg>"
    L"</catalog></catalogs>";

// One question to the set with its expected answer. A null answer fits codes only: a name without
// a text comes back as itself, while a code without a text gives a null pointer.
struct lookup {
    const wchar_t* name;  // null: look up code instead
    std::uint32_t code;
    const wchar_t* expected;  // null: no text
};

struct catalog_case {
    const char* what;
    // All files of a case go into the same set, so a later one can add to or replace the texts of
    // an earlier one.
    std::vector<std::wstring> files;  // loaded in order
    std::uint32_t locale;             // the current locale asked for
    std::vector<lookup> lookups;
};

// In the row on hex codes, '0x1F' with hex='true' gives 31, and '1F' gives 31 again and replaces
// it. Without the attribute, '0x1F' is read as decimal up to the x and gives 0. The value 'TRUE'
// does not count as 'true', so '0x10' also gives 0 and replaces "zero"; code 16 therefore has no
// text. In the row with a name and a code, the two are replaced separately: the second message
// changes only the name's text and the third only the code's.
const std::vector<catalog_case> cases = {
    {"nothing loaded: names are themselves, codes have no text",
     {},
     1033,
     {{L"press_retry", 0, L"press_retry"}, {nullptr, 5, nullptr}}},
    {"German thread: German texts, the rest from 1033",
     {two_locales},
     1031,
     {{L"press_retry", 0, L"Wiederholen drücken."},
      {L"only_english", 0, L"English only"},
      {nullptr, 5, L"Zugriff verweigert."},
      {L"unknown", 0, L"unknown"},
      {nullptr, 6, nullptr}}},
    {"English thread",
     {two_locales},
     1033,
     {{L"press_retry", 0, L"Press Retry."}, {nullptr, 5, L"Access is denied."}}},
    {"a locale without catalog: the default answers",
     {two_locales},
     1041,
     {{L"press_retry", 0, L"Press Retry."}, {nullptr, 5, L"Access is denied."}}},
    {"two defaults: the first in document order",
     {L"<c><catalog locale='1036' default='true'><msg name='n'>French</msg></catalog>"
      L"<catalog locale='1040' default='true'><msg name='n'>Italian</msg></catalog>"
      L"<catalog locale='1033'><msg name='n'>English</msg></catalog></c>"},
     1041,
     {{L"n", 0, L"French"}}},
    {"hex codes with and without the hex attribute",
     {L"<catalog locale='1033'><msg code='0x1F' hex='true'>thirty-one</msg>"
      L"<msg code='0x1F'>zero</msg><msg code='1F' hex='true'>also 31</msg><msg code='0x10' hex='TRUE'>no "
      L"hex</msg>"
      L"</catalog>"},
     1033,
     {{nullptr, 31, L"also 31"}, {nullptr, 0, L"no hex"}, {nullptr, 16, nullptr}}},
    {"hex code alone",
     {L"<catalog locale='1033'><msg code='0x1F' hex='true'>thirty-one</msg></catalog>"},
     1033,
     {{nullptr, 31, L"thirty-one"}}},
    {"decimal parsing stops at the x",
     {L"<catalog locale='1033'><msg code='0x1F'>zero</msg></catalog>"},
     1033,
     {{nullptr, 0, L"zero"}, {nullptr, 31, nullptr}}},
    {"locale en is ignored (it reads as 0)",
     {L"<c><catalog locale='en' default='true'><msg name='n'>ignored</msg></catalog>"
      L"<catalog locale='1033'><msg name='m'>kept</msg></catalog></c>"},
     1033,
     {{L"n", 0, L"n"}, {L"m", 0, L"kept"}}},
    {"locales are read digit by digit: a sign or a blank first gives 0, and the catalog is ignored",
     {L"<c><catalog locale='-1'><msg name='n'>minus one</msg></catalog>"
      L"<catalog locale=' 1033'><msg name='n'>blank</msg></catalog>"
      L"<catalog locale='+1033'><msg name='n'>plus</msg></catalog>"
      L"<catalog locale='1033x'><msg name='m'>digits first</msg></catalog></c>"},
     1033,
     {{L"n", 0, L"n"}, {L"m", 0, L"digits first"}}},
    {"codes are read digit by digit too",
     {L"<catalog locale='1033'><msg code='-5'>minus five</msg><msg code=' 6'>blank six</msg>"
      L"<msg code=' 0x7' hex='true'>blank seven</msg></catalog>"},
     1033,
     {{nullptr, 5, nullptr}, {nullptr, 6, nullptr}, {nullptr, 7, nullptr}, {nullptr, 0, L"blank seven"}}},
    {"names are case-sensitive",
     {two_locales},
     1033,
     {{L"Press_retry", 0, L"Press_retry"}, {L"press_retry", 0, L"Press Retry."}}},
    {"a message with name and code is found both ways; later texts replace earlier ones",
     {L"<catalog locale='1033'><msg name='both' code='7'>first</msg><msg name='both'>second</msg></catalog>",
      L"<catalog locale='1033'><msg code='7'>third</msg></catalog>"},
     1033,
     {{L"both", 0, L"second"}, {nullptr, 7, L"third"}}},
    {"a file that does not parse changes nothing",
     {two_locales, L"<catalogs><catalog locale='1033'><msg name='press_retry'>broken"},
     1033,
     {{L"press_retry", 0, L"Press Retry."}}},
    {"a file that does not parse, alone: still not loaded",
     {L"not xml at all"},
     1033,
     {{L"press_retry", 0, L"press_retry"}}},
    {"no default and no 1033: only the current catalog",
     {L"<catalog locale='1031'><msg name='n'>Deutsch</msg></catalog>"},
     1041,
     {{L"n", 0, L"n"}}},
    {"catalogs anywhere in the document, other elements ignored",
     {L"<root><group><catalog locale='1033'><msg name='deep'>found</msg><other "
      L"name='x'>no</other></catalog></group>"
      L"<catalog><msg name='x'>no locale</msg></catalog></root>"},
     1033,
     {{L"deep", 0, L"found"}, {L"x", 0, L"x"}}},
};

TEST(catalogs, table_of_cases) {
    for (const catalog_case& c : cases) {
        SCOPED_TRACE(c.what);
        torv::catalog_set set;
        for (const std::wstring& file : c.files) set.load(parse(file), c.locale);
        for (const lookup& l : c.lookups) {
            // The null name selects the lookup by code, which is how a row tells its two kinds of
            // question apart.
            const wchar_t* got = l.name != nullptr ? set.by_name(l.name) : set.by_code(l.code);
            if (l.expected == nullptr) {
                EXPECT_EQ(got, nullptr) << "code " << l.code;
            } else {
                // Ends the whole test on a null pointer, so the rows after it are not run; a wrong
                // text below only counts as a failure.
                ASSERT_NE(got, nullptr) << "code " << l.code;
                EXPECT_STREQ(got, l.expected) << (l.name != nullptr ? "name" : "code");
            }
        }
    }
}

TEST(catalogs, requested_locale_is_the_thread_locale_then_the_option) {
    LCID before = GetThreadLocale();
    ASSERT_TRUE(SetThreadLocale(1031));
    EXPECT_EQ(torv::requested_locale(), 1031u);
    ASSERT_TRUE(SetThreadLocale(1033));
    EXPECT_EQ(torv::requested_locale(), 1033u);
    // The thread's own locale is put back before the option is set, so the 1041 below can come
    // only from the option unless the thread already had it. The option is not taken back
    // afterwards.
    SetThreadLocale(before);
    torv::set_predefined_option(L"locale", L"1041");
    EXPECT_EQ(torv::requested_locale(), 1041u);
}

// The program's own catalog set, with its trace lines; after this test the
// set stays loaded for the rest of this program.
TEST(catalogs, program_catalogs_trace_and_skip_a_file_that_does_not_parse) {
    std::wstring trace = torv_test::temp_directory() + L"torv-catalog-test.trace";
    // Lines left by an earlier run could otherwise satisfy the search for trace lines below.
    DeleteFileW(trace.c_str());
    torv::open_trace(trace.c_str());
    // Before any catalog: the program's own keys in English, other names as
    // they stand.
    EXPECT_STREQ(torv::message_by_name(L"press_retry"),
                 L"Press Retry to change the connection settings and try again.");
    EXPECT_STREQ(torv::message_by_name(L"product_title"), L"product_title");
    // The built-in texts are found by name only, so without a catalog even a common code has no
    // text here.
    EXPECT_EQ(torv::message_by_code(5), nullptr);
    torv::load_catalogs(parse(
        L"<c><catalog locale='1041' default='true'><msg name='press_retry'>Japanese</msg></catalog></c>"));
    // A null document is traced as a failure but takes nothing away: the text loaded just before
    // still answers. The starting line is written for this call too, which is why it is expected
    // twice.
    torv::load_catalogs(torv::xml::node_ptr());
    EXPECT_STREQ(torv::message_by_name(L"press_retry"), L"Japanese");
    std::vector<std::wstring> lines = torv_test::split_lines(torv_test::read_shared_utf16_file(trace));
    EXPECT_TRUE(torv_test::in_order(
        lines, {L"Loading localization strings", L"Loading localization strings", L"failed: no input data"}));
    DeleteFileW(trace.c_str());
}

// The built-in English answers after the current and the default catalog:
// a maker's text wins, a literal text of meta.xml stays literal. Runs after
// the test above, which left a default catalog 1041 loaded.
TEST(catalogs, built_in_english_answers_after_the_catalogs) {
    // This adds to the 1041 catalog already loaded and does not replace it, so press_retry still
    // gives "Japanese" in the rows below. The last row differs from a built-in key only in its
    // first letter and so comes back as itself.
    torv::load_catalogs(
        parse(L"<c><catalog locale='1041' default='true'><msg name='failed_to_extract'>"
              L"Maker's words</msg></catalog></c>"));
    const struct {
        const wchar_t* name;
        const wchar_t* text;
    } cases[] = {
        {L"failed_to_extract", L"Maker's words"},
        {L"press_retry", L"Japanese"},
        {L"extracting_configuration_files", L"Unpacking the setup files..."},
        {L"download_connection_refused", L"the server refused the connection."},
        {L"button_cancel", L"Cancel"},
        {L"Widget Pro Setup", L"Widget Pro Setup"},
        {L"Extracting_configuration_files", L"Extracting_configuration_files"},
    };
    for (const auto& c : cases) EXPECT_STREQ(torv::message_by_name(c.name), c.text) << c.name;
}

// Every key the program shows has one English sentence, and no key twice.
TEST(catalogs, every_built_in_key_has_one_text) {
    std::size_t count = 0;
    const torv::builtin_text_entry* texts = torv::builtin_texts(&count);
    // The lower bound keeps an empty table from passing, since the loop below would then check
    // nothing.
    ASSERT_GE(count, 30u);
    std::set<std::wstring> keys;
    for (std::size_t i = 0; i < count; ++i) {
        // insert reports false in second when the key is already in the set, which is how a
        // duplicate shows.
        EXPECT_TRUE(keys.insert(texts[i].key).second) << i;
        EXPECT_GT(std::wcslen(texts[i].english), 0u) << i;
        EXPECT_STREQ(torv::builtin_text(texts[i].key), texts[i].english);
    }
    EXPECT_EQ(torv::builtin_text(L"no_such_key"), nullptr);
}

// A catalog comes from the content archive, which nobody signed: one that
// declares more than 8 MiB is not read, and its texts are not used.
TEST(catalogs, a_catalog_above_8_mib_is_not_loaded) {
    // The trace of the test above, which stays this program's trace.
    const std::wstring trace_file = torv_test::temp_directory() + L"torv-catalog-test.trace";
    torv::open_trace(trace_file.c_str());
    // The trace already holds lines of earlier tests. Its length now marks where this test's lines
    // begin, and the text before that is cut off below.
    const std::size_t before = torv_test::read_shared_utf16_file(trace_file).size();
    const std::string small =
        "<c><catalog locale='1033' default='true'><msg name='capped_key_small'>small</msg>"
        "</catalog></c>";
    // The filler alone is as long as the limit, so the markup around it takes the file past it. It
    // sits in an XML comment, which keeps the document well formed: only the size can be the
    // reason it is not loaded.
    const std::string large =
        "<c><catalog locale='1033' default='true'><msg name='capped_key_large'>large</msg>"
        "</catalog><!--" +
        std::string(torv::whole_file_limit, ' ') + "--></c>";
    std::vector<std::uint8_t> zip =
        torv_test::zip_builder().add("small.xml", small, true).add("large.xml", large, true).build();
    torv::meta_data meta;
    auto buffer = torv::allocator::make_array<std::uint8_t>(zip.size());
    std::memcpy(buffer.get(), zip.data(), zip.size());
    meta.content_archive =
        torv::allocator::make_object<torv::meta_file>(buffer, static_cast<std::uint32_t>(zip.size()));
    // The small catalog goes first as a control. Its text arrives from the same archive by the
    // same call, so the missing text of the large one cannot be blamed on the archive or the
    // lookup.
    torv::load_localization(parse(L"<localization>small.xml</localization>"), &meta);
    torv::load_localization(parse(L"<localization>large.xml</localization>"), &meta);
    EXPECT_STREQ(torv::message_by_name(L"capped_key_small"), L"small");
    EXPECT_STREQ(torv::message_by_name(L"capped_key_large"), L"capped_key_large");
    std::vector<std::wstring> lines =
        torv_test::split_lines(torv_test::read_shared_utf16_file(trace_file).substr(before));
    EXPECT_TRUE(torv_test::in_order(lines, {L"File too large to read whole: ", L"large.xml"}));
}

}  // namespace
