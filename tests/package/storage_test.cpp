/*
 * Runs the reading chain on real files and on buffers in memory. load_embedded_storage brings the
 * whole payload into memory, open_embedded_storage gives a root that reads from the file it holds
 * open, and meta_storage turns either root into a list of meta_file views. The tests compare both
 * ways, then check the views: their ranges, names, terminating zero and hold on the bytes beneath
 * them. Files go to the temporary directory and are deleted by the test that wrote them.
 */
#include "package/storage.h"

#include <gtest/gtest.h>

#include <memory>

#include <functional>

#include "pe_fixture.h"
#include "support/test_support.h"

using namespace torv_fixture;
using torv::meta_file;
using torv::meta_storage;
using torv::allocator::counted_ptr;

namespace {

// The names are fixed, so tests that write files need different ones or they would overwrite each
// other's.
std::wstring temp_file(const wchar_t* name) { return torv_test::temp_directory() + L"torv-storage-" + name; }

// A failed write is reported but does not stop the caller, which still gets the path.
std::wstring write_fixture(const wchar_t* name, const bytes& content) {
    std::wstring path = temp_file(name);
    EXPECT_TRUE(torv_test::write_file(path, content.data(), content.size()));
    return path;
}

// Copies the bytes into a counted buffer that the meta_file can keep, since callers pass
// temporaries. The payload is used plain here: no file and no unscrambling are involved.
counted_ptr<meta_file> root_over(const bytes& b) {
    auto buffer = torv::allocator::make_array<std::uint8_t>(b.size());
    std::copy(b.begin(), b.end(), buffer.get());
    return torv::allocator::make_object<meta_file>(buffer, static_cast<std::uint32_t>(b.size()));
}

std::string entry_text(const counted_ptr<meta_file>& f) {
    auto data = f->read(0, -1);
    return data ? std::string(reinterpret_cast<const char*>(data.get()), f->size()) : std::string("<none>");
}

const std::vector<entry_spec> meta_and_zip = {{u"meta.xml", "<meta/>"}, {u"content.zip", "PK-zip"}};

// What a file gives through the whole reading chain: no storage, a storage
// without entries, or the number of entries.
struct file_case {
    const char* name;
    std::function<bytes()> make;
    int entries;  // -1: no storage
};

// One list of files drives both TEST_P bodies below, so a case added to it is checked for loading
// whole and for reading in pieces.
class embedded_storage_files : public ::testing::TestWithParam<file_case> {};

TEST_P(embedded_storage_files, read_as_absent_empty_or_with_entries) {
    // Widens the name one char at a time, which is enough for the plain ASCII case names.
    std::wstring name(GetParam().name, GetParam().name + strlen(GetParam().name));
    std::wstring path = write_fixture(name.c_str(), GetParam().make());
    std::uint32_t length = 0;
    auto payload = torv::load_embedded_storage(path.c_str(), &length);
    // The loaded payload no longer needs the file. Deleting it before the checks leaves nothing
    // behind when an ASSERT ends the test early.
    DeleteFileW(path.c_str());
    if (GetParam().entries < 0) {
        EXPECT_FALSE(payload);
        EXPECT_EQ(length, 0u);
        return;
    }
    // A damaged directory still loads: the payload comes back, and only meta_storage, finding no
    // valid directory, reports 0 files. That separates "empty" from "absent".
    ASSERT_TRUE(payload);
    meta_storage storage(torv::allocator::make_object<meta_file>(payload, length));
    EXPECT_EQ(storage.file_count(), static_cast<std::uint32_t>(GetParam().entries));
}

// The same files read in pieces, as a run reads its own package: the same
// verdict and the same entries, byte for byte.
TEST_P(embedded_storage_files, read_in_pieces_give_the_same_entries) {
    std::wstring name(GetParam().name, GetParam().name + strlen(GetParam().name));
    bytes file = GetParam().make();
    std::wstring path = write_fixture((name + L"-pieces").c_str(), file);
    std::uint32_t length = 0, whole_length = 0;
    auto root = torv::open_embedded_storage(path.c_str(), &length);
    // The root still holds the file open here, so its way of opening must let others read the same
    // path.
    auto whole = torv::load_embedded_storage(path.c_str(), &whole_length);
    if (GetParam().entries < 0) {
        EXPECT_FALSE(root);
        EXPECT_EQ(length, 0u);
        DeleteFileW(path.c_str());
        return;
    }
    ASSERT_TRUE(root);
    EXPECT_EQ(length, whole_length);
    // Held by pointer so that the list can be destroyed before the test ends, as the deletion
    // check below needs.
    auto pieces = std::make_unique<meta_storage>(root);
    meta_storage in_memory(torv::allocator::make_object<meta_file>(whole, whole_length));
    ASSERT_EQ(pieces->file_count(), static_cast<std::uint32_t>(GetParam().entries));
    ASSERT_EQ(pieces->file_count(), in_memory.file_count());
    for (std::uint32_t i = 0; i < pieces->file_count(); ++i) {
        EXPECT_EQ(entry_text(pieces->file(i)), entry_text(in_memory.file(i))) << i;
        // open() is the other way to an entry's bytes: the caller supplies the buffer, and offsets
        // count from the start of the entry. The source ends with each turn of the loop, so it
        // does not keep the file held later.
        auto source = pieces->file(i)->open();
        ASSERT_TRUE(source);
        std::string through(pieces->file(i)->size(), '\0');
        source->read(0, &through[0], through.size());
        EXPECT_EQ(through, entry_text(in_memory.file(i))) << i;
    }
    // The file is held while entries live: nobody can delete (or rename or
    // rewrite) what is still to be read; once they are gone, it can go.
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    // Both the root and the list keep the file open, so both must go before the deletion can
    // succeed. in_memory works on its own buffer and may stay.
    root = {};
    pieces.reset();
    EXPECT_TRUE(DeleteFileW(path.c_str()));
}

// Builds a sound packed file and applies one change to its stored bytes, that is, after the
// payload was scrambled.
bytes with(std::function<void(bytes&)> change, const std::vector<entry_spec>& entries = meta_and_zip) {
    bytes f = packed_file(entries);
    change(f);
    return f;
}

// Damage on the way to the payload gives -1, damage inside it gives 0. The payload starts at
// table_at + 0x48, and as it is stored XORed, flipping a stored bit flips the same bit of the
// plain byte. The count 2 ^ 0x07 becomes 5, which needs 8 + 5 * 516 = 2588 bytes of a 1053-byte
// payload. In the last case 0x10 flips in the second byte of the second size, so 6 becomes 4102.
INSTANTIATE_TEST_SUITE_P(
    storage, embedded_storage_files,
    ::testing::Values(
        file_case{"meta_and_archive", [] { return packed_file(meta_and_zip); }, 2},
        file_case{"only_meta",
                  [] {
                      return packed_file({{u"meta.xml", "<meta/>"}});
                  },
                  1},
        file_case{"no_certificate_table", [] { return with([](bytes& f) { put32(f, pe_at + 0x98, 0); }); },
                  -1},
        file_case{"table_past_the_end", [] { return with([](bytes& f) { f.resize(f.size() - 1); }); }, -1},
        file_case{"signed_without_storage",
                  [] {
                      pe_layout s;
                      s.with_storage = false;
                      return build_pe(s);
                  },
                  -1},
        file_case{"pe32_plus",
                  [] {
                      return with([](bytes& f) {
                          put16(f, pe_at + 4, 0x8664);
                          put16(f, pe_at + 24, 0x20B);
                      });
                  },
                  -1},
        file_case{"other_machine", [] { return with([](bytes& f) { put16(f, pe_at + 4, 0x01C4); }); }, -1},
        file_case{"trailer_pointing_outside_the_table",
                  [] { return with([](bytes& f) { put32(f, f.size() - 8, 0x10000); }); }, -1},
        file_case{"empty_file", [] { return bytes(); }, -1},
        file_case{"directory_magic_wrong", [] { return with([](bytes& f) { f[table_at + 0x48] ^= 1; }); }, 0},
        file_case{"directory_count_zero", [] { return packed_file({}); }, 0},
        file_case{"directory_count_too_large",
                  [] { return with([](bytes& f) { f[table_at + 0x48 + 4] ^= 0x07; }); }, 0},
        file_case{"name_of_256_units_without_nul",
                  [] {
                      return packed_file({{u"meta.xml", "<meta/>", false}});
                  },
                  0},
        file_case{"entry_past_the_payload",
                  [] { return with([](bytes& f) { f[table_at + 0x48 + 8 + 516 + 1] ^= 0x10; }); }, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(storage, block_length_differing_from_the_trailer_uses_the_trailer) {
    pe_layout layout;
    layout.plain_payload = payload(meta_and_zip);
    // The block header now says 5 bytes fewer than the trailer. Going by it would cut into the 6
    // bytes of "PK-zip", and the directory would no longer fit its payload.
    layout.header_length_delta = -5;
    std::wstring path = write_fixture(L"block-length", build_pe(layout));
    std::uint32_t length = 0;
    auto payload_buffer = torv::load_embedded_storage(path.c_str(), &length);
    DeleteFileW(path.c_str());
    ASSERT_TRUE(payload_buffer);
    EXPECT_EQ(length, layout.plain_payload.size());
    meta_storage storage(torv::allocator::make_object<meta_file>(payload_buffer, length));
    ASSERT_EQ(storage.file_count(), 2u);
    EXPECT_EQ(entry_text(storage.file(1)), "PK-zip");
}

TEST(storage, entries_are_views_with_names_and_whole_reads_end_in_zero) {
    meta_storage storage(root_over(payload(meta_and_zip)));
    ASSERT_EQ(storage.file_count(), 2u);
    auto meta = storage.file(0);
    EXPECT_STREQ(meta->name(), L"meta.xml");
    EXPECT_STREQ(storage.file(1)->name(), L"content.zip");
    auto whole = meta->read(0, -1);
    ASSERT_TRUE(whole);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(whole.get())), "<meta/>");
    // read() puts a zero behind the content that size() does not count, so text can be used as a C
    // string without another copy.
    EXPECT_EQ(whole.get()[meta->size()], 0);
    // An index equal to the count gives an empty pointer, so callers can test the result.
    EXPECT_FALSE(storage.file(2));
}

TEST(storage, an_empty_name_leaves_the_entry_without_name) {
    meta_storage storage(root_over(payload({{u"", "<meta/>"}})));
    ASSERT_EQ(storage.file_count(), 1u);
    // Null, not an empty string: code that compares or prints names has to check for it first.
    EXPECT_EQ(storage.file(0)->name(), nullptr);
}

TEST(storage, entries_outlive_the_storage_list_and_keep_the_payload) {
    counted_ptr<meta_file> archive;
    {
        meta_storage storage(root_over(payload(meta_and_zip)));
        // Leaving the scope destroys the list and its pointer to the root. The view must hold its
        // own reference to the bytes, or the read below would touch freed memory.
        archive = storage.file(1);
    }
    EXPECT_EQ(entry_text(archive), "PK-zip");
}

// offset counts from the start of the view, not of its parent.
struct read_case {
    const char* name;
    std::uint32_t offset;
    std::int32_t length;
    const char* expect;  // null: empty result
};

class meta_file_reads : public ::testing::TestWithParam<read_case> {};

TEST_P(meta_file_reads, stay_inside_the_view) {
    // Each digit is its own offset in the root, so a result shows where it was read. The root goes
    // on with "789" behind the view: a read that is too long must fail although bytes exist there.
    auto root = root_over(bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    auto view = torv::allocator::make_object<meta_file>(root, 2u, 5u);  // "23456"
    auto got = view->read(GetParam().offset, GetParam().length);
    if (GetParam().expect == nullptr) {
        EXPECT_FALSE(got);
        return;
    }
    ASSERT_TRUE(got);
    // Comparing as a C string also proves that partial reads end in a zero; without it "345" would
    // run on.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.get())), GetParam().expect);
}

// The view has 5 bytes: 3 + 2 reaches its end exactly, while 3 + 3 is refused whole and not
// shortened. 0xFFFFFFFF + 2 wraps to 1 in 32 bits and would seem to lie inside.
INSTANTIATE_TEST_SUITE_P(storage, meta_file_reads,
                         ::testing::Values(read_case{"whole_with_minus_one", 0, -1, "23456"},
                                           read_case{"whole_with_zero", 0, 0, "23456"},
                                           read_case{"inner_range", 1, 3, "345"},
                                           read_case{"up_to_the_end", 3, 2, "56"},
                                           read_case{"longer_than_the_view", 3, 3, nullptr},
                                           read_case{"offset_past_the_end", 6, 1, nullptr},
                                           read_case{"offset_that_wraps", 0xFFFFFFFFu, 2, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(storage, views_follow_the_size_rules) {
    auto root = root_over(bytes{'a', 'b', 'c', 'd'});
    EXPECT_EQ(meta_file(root, 1, 0).size(), 3u);  // 0: to the parent's end
    EXPECT_EQ(meta_file(root, 9, 0).size(), 0u);  // past the end: nothing
    // Creating such a view succeeds; the check against the parent, 2 + 10 over 4 bytes, shows in
    // the read, which comes back empty.
    meta_file oversized(root, 2, 10);             // claims more than the parent holds
    EXPECT_FALSE(oversized.read(0, -1));
    auto none = torv::allocator::make_array<std::uint8_t>(4);
    // A length of 0 over a buffer makes the file invalid even though the buffer exists. Only for a
    // view on a parent does 0 mean "the rest".
    meta_file dropped(none, 0);
    EXPECT_FALSE(dropped.is_valid());
    EXPECT_FALSE(dropped.read(0, -1));
    counted_ptr<meta_file> empty_parent;
    // An empty parent pointer is accepted and yields an invalid view, so a failed step earlier can
    // be noticed with is_valid().
    meta_file orphan(empty_parent, 0, 0);
    EXPECT_FALSE(orphan.is_valid());
}

TEST(storage, read_whole_file_fails_cleanly) {
    // Starts at 7 so that the check for 0 proves the function resets the size on failure.
    std::uint32_t size = 7;
    EXPECT_FALSE(torv::read_whole_file(temp_file(L"missing").c_str(), &size));
    EXPECT_EQ(size, 0u);
    std::wstring empty = write_fixture(L"empty", bytes());
    size = 7;
    // An empty file counts as a failure too; pointer and size alone do not tell it from a missing
    // one.
    EXPECT_FALSE(torv::read_whole_file(empty.c_str(), &size));
    EXPECT_EQ(size, 0u);
    DeleteFileW(empty.c_str());
    std::wstring three = write_fixture(L"three", bytes{1, 2, 3});
    auto got = torv::read_whole_file(three.c_str(), &size);
    DeleteFileW(three.c_str());
    ASSERT_TRUE(got);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(got.get()[2], 3);
}

}  // namespace
