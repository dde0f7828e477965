/*
 * Exercises the XML wrapper by parsing small documents from strings or temporary files and
 * comparing what the resulting nodes report. Most query tests go through run(), which passes
 * record() to select() and returns each visited node flattened to a "name=text" string, so one
 * vector comparison checks names, texts, order and count. Tests that need a node afterwards call
 * select() themselves with their own visits and read its kept pointer. Each test that writes a
 * temporary file also deletes it.
 */
#include "xml/xml.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.h"

using torv::xml::load_file;
using torv::xml::load_text;
using torv::xml::node_ptr;

namespace {

// The pieces are joined as they stand, with no separator added. Tests pass different names so that
// they do not overwrite each other's files.
std::wstring temp_file(const wchar_t* name) { return torv_test::temp_directory() + L"torv-xml-" + name; }

struct visits {
    std::vector<std::wstring> seen;
    int stop_after = -1;  // stop at this call (1-based); -1: never
    // The last node visited; holding it here keeps it usable after select() returns.
    node_ptr kept;
};

// The node is stored before the count is compared, so the stopping node is part of seen: with
// stop_after 1 the first call returns true with one entry. Returning true asks select() to stop.
bool record(node_ptr node, void* context) {
    auto* v = static_cast<visits*>(context);
    v->seen.push_back(std::wstring(node->name()) + L"=" + node->text());
    v->kept = node;
    return static_cast<int>(v->seen.size()) == v->stop_after;
}

// The visits object is local, so its kept node is released on return and only the strings survive.
std::vector<std::wstring> run(const node_ptr& node, const wchar_t* query, int stop_after = -1,
                              bool* result = nullptr) {
    visits v;
    v.stop_after = stop_after;
    bool r = node->select(query, &record, &v);
    if (result != nullptr) *result = r;
    return v.seen;
}

// Holds near misses beside the matches: a getopt without a name, a file without a path, and one
// msg with a name next to one with a code. A query that ignored its predicate would return too
// many nodes.
const wchar_t* const catalog =
    L"<meta><getopt name='a'>1</getopt><getopt>x</getopt><getopt name='b'>2</getopt>"
    L"<marker>first</marker><marker>second</marker>"
    L"<file name='n' path='p' startup='true'/><file name='n' startup='true'/>"
    L"<group><msg name='k'>v</msg><msg code='7'>c</msg></group></meta>";

TEST(xml, root_of_one_empty_element_with_an_attribute) {
    node_ptr root = load_text(L"<a x=\"1\"/>");
    ASSERT_TRUE(root);
    EXPECT_STREQ(root->name(), L"a");
    EXPECT_STREQ(root->attribute(L"x"), L"1");
    // Names are case-sensitive, and a missing attribute gives null, whereas an element without
    // content gives an empty string.
    EXPECT_EQ(root->attribute(L"X"), nullptr);
    EXPECT_EQ(root->attribute(nullptr), nullptr);
    EXPECT_STREQ(root->text(), L"");
}

TEST(xml, texts_that_do_not_parse_give_an_empty_pointer) {
    // In order: an unclosed element, no input, no markup, mismatched tags and two root elements.
    for (const wchar_t* text : {L"<a>", L"", L"not xml", L"<a></b>", L"<a/><b/>"})
        EXPECT_FALSE(load_text(text)) << std::wstring(text).c_str();
    EXPECT_FALSE(load_text(nullptr));
}

// Untrusted documents may not pull in files or declare entities.
TEST(xml, documents_with_a_dtd_or_external_entities_are_refused) {
    // The file really exists, so a refusal cannot be put down to an entity target that was not
    // found.
    std::wstring secret = temp_file(L"secret.txt");
    ASSERT_TRUE(torv_test::write_file(secret, "SECRET", 6));
    std::wstring external = L"<!DOCTYPE a [<!ENTITY e SYSTEM \"" + secret + L"\">]><a>&e;</a>";
    std::wstring internal = L"<!DOCTYPE a [<!ENTITY e \"expanded\">]><a>&e;</a>";
    // Each level multiplies by ten: x is 10 characters, y 100 and z 1000, so the element would
    // expand to 3000.
    std::wstring bomb =
        L"<!DOCTYPE a [<!ENTITY x \"xxxxxxxxxx\"><!ENTITY y \"&x;&x;&x;&x;&x;&x;&x;&x;&x;&x;\">"
        L"<!ENTITY z \"&y;&y;&y;&y;&y;&y;&y;&y;&y;&y;\">]><a>&z;&z;&z;</a>";
    // The last text declares no entities, which shows that a DOCTYPE alone is enough for refusal.
    for (const std::wstring& text : {external, internal, bomb, std::wstring(L"<!DOCTYPE a><a/>")}) {
        node_ptr root = load_text(text.c_str());
        EXPECT_FALSE(root) << (root ? std::wstring(root->text()) : std::wstring()).c_str();
    }
    DeleteFileW(secret.c_str());
}

TEST(xml, load_file_reads_utf8_and_refuses_empty_or_missing_files) {
    std::wstring path = temp_file(L"utf8.xml");
    // Covers UTF-8 sequences of two, three and four bytes; the last one, U+1F600, becomes a
    // surrogate pair in 16-bit wchar_t.
    const char text[] = "<r v=\"\xC3\xA9\xE2\x82\xAC\">\xD0\x96\xF0\x9F\x98\x80</r>";
    ASSERT_TRUE(torv_test::write_file(path, text, sizeof(text) - 1));
    node_ptr root = load_file(path.c_str());
    ASSERT_TRUE(root);
    EXPECT_STREQ(root->attribute(L"v"), L"\u00e9\u20ac");
    EXPECT_STREQ(root->text(), L"\u0416\U0001F600");

    ASSERT_TRUE(torv_test::write_file(path, "", 0));
    EXPECT_FALSE(load_file(path.c_str()));
    DeleteFileW(path.c_str());
    EXPECT_FALSE(load_file(path.c_str()));
    EXPECT_FALSE(load_file(nullptr));
}

// A file of size n: the XML text of an element padded with blanks, or (for
// sizes the test cannot write) a sparse file of that length.
bool make_sized_file(const std::wstring& path, std::uint64_t n) {
    // CREATE_ALWAYS discards earlier content, so one path can serve every size in turn.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    // The limit plus one still gets well-formed XML, so only its size can be the reason for
    // refusing it.
    if (n <= torv::xml::max_file_size + 1) {
        std::string text = "<r>";
        // Leaves room for the four-byte end tag: 3 + (n - 7) blanks + 4 = n. This needs n to be at
        // least 7.
        text.resize(static_cast<size_t>(n) - 4, ' ');
        text += "</r>";
        DWORD written = 0;
        ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
             written == text.size();
    } else {
        DWORD ignored = 0;
        // The result is ignored because sparseness only saves disk space; the length is set below
        // either way.
        DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
        LARGE_INTEGER end;
        end.QuadPart = static_cast<LONGLONG>(n);
        // SetEndOfFile cuts or extends the file at the current pointer, so the pointer has to move
        // first.
        ok = SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    }
    CloseHandle(h);
    return ok;
}

// The size comes from the file: a 4 GiB - 1 file once made a buffer of
// 0 bytes (the size plus one, in 32 bits) and then read 4 GiB into it.
TEST(xml, load_file_refuses_files_beyond_its_limit_before_sizing_a_buffer) {
    const std::uint64_t limit = torv::xml::max_file_size;
    // The last size, 0x100000010, keeps only 16 in its low 32 bits, so a check on a truncated size
    // would let it through.
    struct {
        const char* name;
        std::uint64_t size;
        bool loads;
    } cases[] = {
        {"at the limit", limit, true},
        {"one byte more", limit + 1, false},
        {"4 GiB - 1", 0xFFFFFFFFull, false},
        {"beyond 32 bits", 0x100000010ull, false},
    };
    std::wstring path = temp_file(L"sized.xml");
    for (const auto& c : cases) {
        ASSERT_TRUE(make_sized_file(path, c.size)) << c.name;
        EXPECT_EQ(static_cast<bool>(load_file(path.c_str())), c.loads) << c.name;
    }
    DeleteFileW(path.c_str());
}

TEST(xml, null_query_visits_the_child_elements_in_document_order) {
    node_ptr root = load_text(L"<r><b>2</b>text<a>1</a><c/></r>");
    ASSERT_TRUE(root);
    // The bare text between the elements is not visited.
    EXPECT_EQ(run(root, nullptr), (std::vector<std::wstring>{L"b=2", L"a=1", L"c="}));
}

struct query_case {
    const wchar_t* query;
    std::vector<std::wstring> expect;
};

TEST(xml, the_queries_the_program_runs_find_their_nodes) {
    node_ptr root = load_text(catalog);
    ASSERT_TRUE(root);
    // The relative query "group" works because load_text returns the root element, meta. Its text
    // joins that of its descendants, "v" and "c", into "vc".
    const query_case cases[] = {
        {L"/meta/getopt[@name]", {L"getopt=1", L"getopt=2"}},
        {L"/meta/marker", {L"marker=first", L"marker=second"}},
        {L"/meta/file[@name and @path and @startup='true']", {L"file="}},
        {L"//msg[@code]", {L"msg=c"}},
        {L"group", {L"group=vc"}},
        {L"/meta/absent", {}},
    };
    for (const query_case& c : cases)
        EXPECT_EQ(run(root, c.query), c.expect) << std::wstring(c.query).c_str();

    visits group;
    group.stop_after = 1;
    root->select(L"group", &record, &group);
    ASSERT_TRUE(group.kept);
    EXPECT_EQ(run(group.kept, L"msg[@name]"), std::vector<std::wstring>{L"msg=v"});
    EXPECT_EQ(run(group.kept, L"/meta/marker").size(), 2u);  // absolute from any node
}

// The default selection language matches names whatever their default
// namespace; the service's replies rely on it.
TEST(xml, descendant_search_ignores_a_default_namespace) {
    // Under plain XPath 1.0 rules an unprefixed name matches only elements in no namespace, and
    // this search would find nothing.
    node_ptr root = load_text(L"<R xmlns=\"http://x/\" a=\"1\"><S><GetResult>u</GetResult></S></R>");
    ASSERT_TRUE(root);
    EXPECT_STREQ(root->attribute(L"a"), L"1");
    EXPECT_EQ(run(root, L"//GetResult"), std::vector<std::wstring>{L"GetResult=u"});
}

TEST(xml, select_stops_when_the_callback_says_so) {
    node_ptr root = load_text(catalog);
    ASSERT_TRUE(root);
    bool result = false;
    EXPECT_EQ(run(root, L"/meta/marker", 1, &result).size(), 1u);
    EXPECT_TRUE(result);
    // Reuses result while it is still true, so the check below also proves that a search that runs
    // to its end writes false.
    EXPECT_EQ(run(root, L"/meta/marker", -1, &result).size(), 2u);
    EXPECT_FALSE(result);
    EXPECT_TRUE(run(root, L"/meta/none", 1, &result).empty());
    EXPECT_FALSE(result);
    EXPECT_FALSE(root->select(L"/meta/marker", nullptr, nullptr));
}

// Stops only if the second attribute visited is called "stop".
bool collect_attribute(const wchar_t* name, const wchar_t* value, void* context) {
    auto* out = static_cast<std::vector<std::wstring>*>(context);
    out->push_back(std::wstring(name) + L"=" + value);
    return out->size() == 2 && std::wstring(name) == L"stop";
}

TEST(xml, attributes_are_visited_by_ascending_name) {
    // The order is by character code, not alphabetical without case: B (0x42) comes before b
    // (0x62).
    node_ptr root = load_text(L"<a z='3' b='2' B='1' m='&amp;'/>");
    ASSERT_TRUE(root);
    std::vector<std::wstring> seen;
    EXPECT_FALSE(root->enum_attributes(&collect_attribute, &seen));
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"B=1", L"b=2", L"m=&", L"z=3"}));
    EXPECT_FALSE(root->enum_attributes(nullptr, nullptr));

    // Document order would deliver "stop" first, when the count is 1, and never stop; true is
    // possible only if "a" is visited before it.
    node_ptr stopper = load_text(L"<a stop='x' a='y'/>");
    seen.clear();
    EXPECT_TRUE(stopper->enum_attributes(&collect_attribute, &seen));
    EXPECT_EQ(seen.size(), 2u);
}

TEST(xml, a_kept_node_outlives_its_root) {
    visits v;
    {
        // root goes out of scope at the closing brace, leaving v.kept as the test's only hold on
        // the document.
        node_ptr root = load_text(catalog);
        ASSERT_TRUE(root);
        v.stop_after = 1;
        root->select(L"group", &record, &v);
    }
    ASSERT_TRUE(v.kept);
    EXPECT_STREQ(v.kept->name(), L"group");
    EXPECT_NE(std::wstring(v.kept->xml()).find(L"msg"), std::wstring::npos);
    EXPECT_EQ(run(v.kept, L"msg").size(), 2u);
}

TEST(xml, markup_holds_the_whole_element) {
    node_ptr root = load_text(L"<meta><title>T</title></meta>");
    ASSERT_TRUE(root);
    // Parsing the markup again avoids depending on its exact spacing or quoting.
    node_ptr again = load_text(root->xml());
    ASSERT_TRUE(again);
    EXPECT_EQ(run(again, L"/meta/title"), std::vector<std::wstring>{L"title=T"});
}

TEST(xml, to_wide_converts_utf8_and_gives_empty_for_null) {
    EXPECT_FALSE(torv::to_wide(nullptr, CP_UTF8));
    auto wide = torv::to_wide("a\xC3\xA9", CP_UTF8);
    ASSERT_TRUE(wide);
    EXPECT_STREQ(wide.get(), L"a\u00e9");
}

}  // namespace
