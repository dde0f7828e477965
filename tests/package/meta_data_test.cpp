/*
 * Packs a meta.xml, with or without a content.zip beside it, into a small hand-built PE file and
 * checks what meta_data makes of it. The cases that read a package share one path, which is also
 * the predefined "meta-file" option, so the path must be asked for before read_config() runs;
 * write_package() does that. Because the file is shared, a meta_data object has to be gone before
 * the next package is written. The remaining cases call the integer and colour parsers, the
 * working directory and the "meta-data" message handler directly.
 */
#include "package/meta_data.h"

#include <gtest/gtest.h>

#include <string>

#include "bus/call.h"
#include "files/file_system.h"
#include "options/options.h"
#include "package/storage_writer.h"
#include "pe_fixture.h"
#include "support/test_support.h"

using torv::meta_data;

namespace {

std::wstring temp_dir() { return torv_test::temp_directory(); }

// The test process reads its meta description from this file ("meta-file"
// as a predefined option); each case writes its own package there.
std::wstring meta_package() {
    // The initialiser of a static local runs once, so the option is set on the first call and
    // later calls only return the path.
    static std::wstring path = [] {
        std::wstring p = temp_dir() + L"torv-meta-data-package.exe";
        torv::set_predefined_option(L"meta-file", p.c_str());
        return p;
    }();
    return path;
}

// Removes the package when the test program ends.
class package_file_environment : public ::testing::Environment {
public:
    // GoogleTest calls this once after the last test. The result of the deletion is ignored, so a
    // run that wrote no package ends normally too.
    void TearDown() override { DeleteFileW(meta_package().c_str()); }
};
// GoogleTest takes ownership of the environment and deletes it itself. The variable exists so that
// the registration happens during static initialisation, before the tests are run.
const auto* const package_cleanup = ::testing::AddGlobalTestEnvironment(new package_file_environment);

// The order of the entries matters: meta.xml is entry 0 and the archive entry 1. ASSERT_TRUE
// leaves only this function, so after a failed write the calling test is marked as failed but
// still goes on.
void write_package(const std::string& meta_xml, bool with_archive = true) {
    std::vector<torv_fixture::entry_spec> entries{{u"meta.xml", meta_xml}};
    if (with_archive) entries.push_back({u"content.zip", "PK\5\6"});
    torv_fixture::bytes file = torv_fixture::packed_file(entries);
    ASSERT_TRUE(torv_test::write_file(meta_package(), file.data(), file.size()));
}

struct rect_values {
    int x, y, w, h;
};
// Four separate expectations rather than one comparison, so that a failure shows which side is
// off; `what` names the case.
void expect_rect(const torv::meta_rect& r, rect_values e, const char* what) {
    EXPECT_EQ(r.x, e.x) << what;
    EXPECT_EQ(r.y, e.y) << what;
    EXPECT_EQ(r.w, e.w) << what;
    EXPECT_EQ(r.h, e.h) << what;
}

// A marker of "-" expects an empty result, while "" expects the package's directory itself, which
// is what an empty marker element yields.
struct schema_case {
    const char* name;
    const char* xml;
    std::wstring marker;  // relative to the package's directory; "-" for none
    std::wstring splash, link, title;
    rect_values message, progress;
    bool alien;
};

// A rectangle starts from these values and an attribute replaces only its own side: y='100' alone
// gives 20, 100, 640, 20. An attribute that is present but holds no digits still counts, so
// w='abc' gives a width of 0, not 640.
const rect_values default_message{20, 420, 640, 20};
// The title of a package without <title>: this test program carries no
// version resource, so neither a product name nor a description.
const wchar_t untitled[] = L"Setup";
const rect_values default_progress{20, 445, 640, 5};

TEST(meta_data, read_config_fills_the_fields_by_the_schema) {
    const schema_case cases[] = {
        {"no_optional_element", "<meta/>", L"-", L"", L"", untitled, default_message, default_progress,
         false},
        {"declaration_and_every_element",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><meta><marker>done.txt</marker><splash>s.png</splash>"
         "<content>http://127.0.0.1/c.zip</content><title>T \xC3\xA9</title>"
         "<message x='1' y='2' w='3' h='4'/><progress x='-5' y=' +6' w='7px' h='8'/><alien/><extra "
         "a='1'/></meta>",
         L"done.txt",
         L"s.png",
         L"http://127.0.0.1/c.zip",
         L"T \u00e9",
         {1, 2, 3, 4},
         {-5, 6, 7, 8},
         true},
        {"only_the_first_marker_counts", "<meta><marker>one</marker><marker>two</marker></meta>", L"one", L"",
         L"", untitled, default_message, default_progress, false},
        {"empty_marker_is_the_directory", "<meta><marker/></meta>", L"", L"", L"", untitled, default_message,
         default_progress, false},
        {"message_with_only_y",
         "<meta><message y='100'/></meta>",
         L"-",
         L"",
         L"",
         untitled,
         {20, 100, 640, 20},
         default_progress,
         false},
        {"width_without_digits",
         "<meta><message w='abc'/><progress w='abc'/></meta>",
         L"-",
         L"",
         L"",
         untitled,
         {20, 420, 0, 20},
         {20, 445, 0, 5},
         false},
    };
    std::wstring base = torv::directory_of(meta_package());
    for (const schema_case& c : cases) {
        write_package(c.xml);
        meta_data meta;
        ASSERT_TRUE(meta.read_config()) << c.name;
        EXPECT_EQ(meta.marker(), c.marker == L"-" ? std::wstring() : base + c.marker) << c.name;
        EXPECT_EQ(meta.splash, c.splash) << c.name;
        EXPECT_EQ(meta.content_link(), c.link) << c.name;
        EXPECT_EQ(meta.localized_title(), c.title) << c.name;
        expect_rect(meta.message_rect, c.message, c.name);
        expect_rect(meta.progress_rect, c.progress, c.name);
        EXPECT_EQ(meta.is_alien, c.alien) << c.name;
        EXPECT_TRUE(meta.content_archive) << c.name;
        ASSERT_TRUE(meta.root()) << c.name;
        EXPECT_STREQ(meta.root()->name(), L"meta");
        ASSERT_NE(meta.markup_text(), nullptr);
        // Position 0 also holds for the case that opens with an XML declaration, so the markup
        // handed out starts at the root element.
        EXPECT_EQ(std::wstring(meta.markup_text()).find(L"<meta"), 0u) << c.name;
    }
}

TEST(meta_data, the_content_archive_is_entry_one_and_outlives_the_storage_list) {
    write_package("<meta/>");
    meta_data meta;
    ASSERT_TRUE(meta.read_config());
    ASSERT_TRUE(meta.content_archive);
    auto bytes = meta.content_archive->read(0, -1);
    ASSERT_TRUE(bytes);
    // The bytes are compared as a C string, so this also relies on a zero byte following the four
    // that were read.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.get())), "PK\5\6");
}

TEST(meta_data, failures_keep_the_defaults) {
    struct failing {
        const char* xml;
        bool archive;
        bool ok;
    };
    // The first text lacks its closing tag: parsing fails, yet the archive is set, and the title
    // stays "Setup" although x was given. The second has no archive, which is no failure.
    const failing cases[] = {{"<meta><title>x</title>", true, false}, {"<meta/>", false, true}};
    for (const failing& c : cases) {
        write_package(c.xml, c.archive);
        meta_data meta;
        EXPECT_EQ(meta.read_config(), c.ok) << c.xml;
        EXPECT_EQ(static_cast<bool>(meta.content_archive), c.archive) << c.xml;
        EXPECT_EQ(meta.localized_title(), untitled);
        EXPECT_EQ(static_cast<bool>(meta.root()), c.ok);
    }
}

// Leading blanks and one sign are taken, and reading stops at the first other character, so "12
// 34" is 12. Values out of range stop at the limits of 32 bits, and a sign must touch its digits:
// "- 1" is 0.
TEST(meta_data, integer_attributes_read_like_the_c_library) {
    const struct {
        const wchar_t* text;
        std::int32_t value;
    } cases[] = {{L"42", 42},
                 {L"  -7", -7},
                 {L"+3x", 3},
                 {L"abc", 0},
                 {L"", 0},
                 {L"12 34", 12},
                 {L"99999999999", 2147483647},
                 {L"-99999999999", -2147483647 - 1},
                 {L"- 1", 0},
                 {nullptr, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(torv::parse_meta_integer(c.text), c.value)
            << (c.text ? std::wstring(c.text) : L"null").c_str();
}

TEST(meta_data, working_directory_is_made_once) {
    meta_data meta;
    std::wstring first = meta.working_directory();
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(torv::is_directory(first));
    EXPECT_EQ(meta.working_directory(), first);
    // RemoveDirectoryW takes only an empty directory, so nothing may be put into it before this.
    RemoveDirectoryW(first.c_str());
}

// Colours run from 0 to 0xFFFFFF, so -1 cannot be mistaken for one. Five digits, seven digits, a
// missing hash and a G are all refused, while both letter cases are read.
TEST(meta_data, the_message_colour_is_hash_and_six_hex_digits) {
    const struct {
        const wchar_t* text;
        std::int32_t value;
    } cases[] = {{L"#000000", 0}, {L"#20e040", 0x20E040}, {L"#FFFFFF", 0xFFFFFF}, {L"20E040", -1},
                 {L"#20E04", -1}, {L"#20E0400", -1},      {L"#20G040", -1},       {L"", -1},
                 {L"red", -1}};
    for (const auto& c : cases) EXPECT_EQ(torv::parse_meta_color(c.text), c.value);
    EXPECT_EQ(torv::parse_meta_color(nullptr), -1);
    // Each meta description holds its package file while it lives.
    const struct {
        const char* xml;
        std::int32_t color;
    } files[] = {{"<meta><message x='1' color='#102030'/></meta>", 0x102030},
                 {"<meta><message x='1'/></meta>", -1}};
    for (const auto& f : files) {
        write_package(f.xml);
        meta_data meta;
        ASSERT_TRUE(meta.read_config()) << f.xml;
        EXPECT_EQ(meta.message_color, f.color) << f.xml;
    }
}

int send_to_meta_data(const wchar_t* command, const wchar_t** payload) {
    auto m = torv::make_message<const wchar_t*>(L"meta-data", command);
    m.data = reinterpret_cast<const wchar_t*>(1);  // must be overwritten
    int result = torv::send(m);
    *payload = m.data;
    // The payload is passed out even when the send is refused, so callers look at the result
    // first.
    return result;
}

TEST(meta_data, plugin_answers_get_with_the_markup_and_null_after_drop) {
    write_package("<meta><title>plug-in</title></meta>");
    meta_data* meta = torv::get_meta_data();
    ASSERT_NE(meta, nullptr);
    // Both calls must give the same object, since the handler answers from the description that is
    // read here.
    EXPECT_EQ(torv::get_meta_data(), meta);
    ASSERT_TRUE(meta->read_config());

    const wchar_t* markup = nullptr;
    ASSERT_EQ(send_to_meta_data(L"get", &markup), 0);
    ASSERT_NE(markup, nullptr);
    EXPECT_NE(std::wstring(markup).find(L"plug-in"), std::wstring::npos);

    EXPECT_EQ(send_to_meta_data(L"put", &markup), -5);
    // Each of these messages departs from a good "get" in one respect: the payload type, the size
    // or the type tag. All are refused with -5, as the unknown command was.
    auto wrong_type = torv::make_message<void>(L"meta-data", L"get");
    EXPECT_EQ(torv::send(wrong_type), -5);
    auto wrong_size = torv::make_message<const wchar_t*>(L"meta-data", L"get");
    wrong_size.size = 24;
    EXPECT_EQ(torv::send(wrong_size), -5);
    auto no_tag = torv::make_message<const wchar_t*>(L"meta-data", L"get");
    no_tag.type_name = nullptr;
    EXPECT_EQ(torv::send(no_tag), -5);

    meta->drop_markup();
    // Dropping the markup does not make "get" fail: the result stays 0 and only the pointer turns
    // null, so a receiver has to test the pointer as well.
    ASSERT_EQ(send_to_meta_data(L"get", &markup), 0);
    EXPECT_EQ(markup, nullptr);
}

TEST(meta_data, plugin_without_context_refuses) {
    auto m = torv::make_message<const wchar_t*>(L"meta-data", L"get");
    // Called directly, since a message sent over the bus would not let the test choose the
    // context. The code differs from the -5 of a malformed message.
    EXPECT_EQ(torv::meta_data_handler(&m, nullptr), -1);
}

}  // namespace
