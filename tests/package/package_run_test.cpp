// Packages made from the signed stub, run as the product runs: the trace
// shows how the meta description was read, and every run goes on as the
// plug-in run and exits 0.

#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <imagehlp.h>
#include <softpub.h>
#include <wintrust.h>
// clang-format on

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "package/storage_writer.h"
#include "support/signature_check.h"
#include "support/test_support.h"
#include "support/trace_lines.h"
#include "support/unix_link.h"
#include "support/zip_builder.h"
#include "work/work_directory.h"

namespace storage = torv::storage;
using bytes = std::vector<std::uint8_t>;

namespace {

using torv_test::in_order;
using torv_test::verify_signature;

// Some cases spell the same file as %TEMP%\torv-run-... inside the meta description, so a change
// to this prefix must be made there too.
std::wstring temp_path(const std::wstring& name) { return torv_test::temp_directory() + L"torv-run-" + name; }

// Widens one char at a time, which is right for ASCII only; the case names passed in are ASCII.
std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A ZIP archive with one stored file, as the content archive.
bytes small_zip() { return torv_test::zip_builder().add("readme.txt", "hello").build(); }

// Read afresh on each call, so a test can cut or change its copy without touching the others.
bytes stub() { return torv_test::read_file(torv_test::wine_path(TORV_SIGNED_STUB)); }

// Packs with the library (for payloads the builder would not write).
std::wstring pack_with(const std::wstring& name, bytes payload) {
    std::string error;
    // An empty result means that packing failed, with the reason in `error`. The expectations
    // below record a failure but do not stop, so a path is returned in either case.
    bytes packed = storage::pack(stub(), payload, error);
    EXPECT_FALSE(packed.empty()) << error;
    std::wstring path = temp_path(name + L".exe");
    EXPECT_TRUE(torv_test::write_file(path, packed.data(), packed.size()));
    return path;
}

bytes payload_of(const std::string& meta_xml, bool with_archive) {
    // The description goes first and the archive second, the order in which the program expects to
    // find them.
    std::vector<storage::input_entry> entries{{u"meta.xml", bytes(meta_xml.begin(), meta_xml.end())}};
    if (with_archive) entries.push_back({u"content.zip", small_zip()});
    std::string error;
    return storage::compose_payload(entries, error);
}

struct run_result {
    DWORD code;
    std::vector<std::wstring> lines;
};

run_result run_package(const std::wstring& exe, const std::wstring& name,
                       const std::wstring& arguments = L"") {
    // A trace left by an earlier run under the same name would be read as this one's, so it is
    // deleted before the start. It is deleted again once its lines are in memory.
    std::wstring trace = temp_path(name + L".trace");
    DeleteFileW(trace.c_str());
    // The quotes keep a temporary path with spaces together as one argument.
    std::wstring args = L"-trace=\"" + trace + L"\"";
    if (!arguments.empty()) args += L" " + arguments;
    // The exit code is taken first, so the process has ended and its trace is complete by the time
    // the file is read.
    run_result r{torv_test::run_process(exe, args), {}};
    r.lines = torv_test::split_lines(torv_test::read_utf16_file(trace));
    DeleteFileW(trace.c_str());
    return r;
}

// Compares whole lines, so a message that merely contains the text does not count.
bool has_line(const std::vector<std::wstring>& lines, const std::wstring& line) {
    for (const std::wstring& l : lines)
        if (l == line) return true;
    return false;
}

// Names a splash image, a parameter and only the y of the message rectangle, so a single run
// passes through most steps of the reading.
const char* const full_meta =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<meta>\n  <getopt name=\"other\">1</getopt>\n"
    "  <splash>splash.png</splash>\n  <title>Round trip</title>\n  <message y=\"100\"/>\n</meta>\n";

// No marker element is given, so the line after "Meta marker:" is empty, and the run still reports
// that the marker exists and goes on.
const std::vector<std::wstring> plugin_run_tail = {L"meta - read config done...", L"Meta marker:", L"",
                                                   L"meta - marker exists..."};

TEST(package_run, packed_by_torv_pack_still_verifies_and_reads_its_meta_description) {
    std::wstring meta = temp_path(L"round-trip-meta.xml"), zip = temp_path(L"round-trip-content.zip");
    // The splash that meta.xml names: the builder refuses a package without it.
    bytes zip_bytes =
        torv_test::zip_builder().add("readme.txt", "hello").add("splash.png", "\x89PNG\r\n\x1A\n").build();
    // strlen leaves the terminating zero out of the file.
    ASSERT_TRUE(torv_test::write_file(meta, full_meta, strlen(full_meta)));
    ASSERT_TRUE(torv_test::write_file(zip, zip_bytes.data(), zip_bytes.size()));
    std::wstring packed = temp_path(L"round-trip.exe");
    std::wstring args = L"pack --stub \"" + torv_test::wine_path(TORV_SIGNED_STUB) + L"\" --meta \"" + meta +
                        L"\" --content \"" + zip + L"\" -o \"" + packed + L"\"";
    // This case runs the builder program itself, where the others use pack_with(), so its command
    // line is covered as well.
    ASSERT_EQ(torv_test::run_process(torv_test::wine_path(TORV_PACK_EXE), args), 0u);

    // The stub is checked first: if it does not verify here either, the cause is the stub or the
    // machine's trust settings and not the packing.
    EXPECT_EQ(verify_signature(torv_test::wine_path(TORV_SIGNED_STUB)), 0);
    EXPECT_EQ(verify_signature(packed), 0);
    bytes file = torv_test::read_file(packed);
    DWORD stored = 0, computed = 0;
    // Returns the checksum in the header and one computed over the file. Packing changes the
    // bytes, so the header field has to be renewed; Authenticode leaves that field and the
    // certificate table out of its digest, which is why the signature can still hold.
    ASSERT_NE(CheckSumMappedFile(file.data(), static_cast<DWORD>(file.size()), &stored, &computed), nullptr);
    EXPECT_EQ(stored, computed);

    run_result r = run_package(packed, L"round-trip");
    EXPECT_EQ(r.code, 0u);
    EXPECT_TRUE(in_order(
        r.lines,
        {L"TORV started...", L"meta created...", L"Reading config", L"Extract meta started...", L"Module: ",
         packed, L"Loading XML...", L"XML parsed", L"Processing built-in getopt parameters",
         L"  Param: other : 1", L"Processing marker", L"Processing splash", L"Processing content",
         L"Processing title", L"Processing message position", L"Done"}));
    EXPECT_TRUE(in_order(r.lines, plugin_run_tail));
    // The package carries a content.zip, so the warning for a missing archive must not appear.
    EXPECT_FALSE(has_line(r.lines, L"WARNING: no archive found in storage: no additional media available"));
    for (const std::wstring& f : {meta, zip, packed}) DeleteFileW(f.c_str());
}

TEST(package_run, tampered_package_no_longer_verifies) {
    std::wstring path = pack_with(L"tampered", payload_of("<meta/>", true));
    bytes file = torv_test::read_file(path);
    // Flipping a bit changes the byte whatever its value was, which storing a fixed value would
    // not ensure.
    file[0x400] ^= 1;  // inside the code, covered by the digest
    ASSERT_TRUE(torv_test::write_file(path, file.data(), file.size()));
    EXPECT_NE(verify_signature(path), 0);
    DeleteFileW(path.c_str());
}

// `make` is a function so that the package is built when its test runs, not when the list of cases
// is set up. The test deletes the file after the run.
struct failure_case {
    const char* name;
    std::function<std::wstring()> make;  // the package to run
    std::vector<std::wstring> lines;     // in this order
    DWORD code;                          // 0: the plug-in run followed
};

class failing_meta_descriptions : public ::testing::TestWithParam<failure_case> {};

const std::wstring damaged = L"The package is damaged or incomplete. Exit.";

// A file without storage goes on as a plug-in host; a storage that is there
// but cannot be read ends the run as a damaged package (no box: silent).
TEST_P(failing_meta_descriptions, trace_their_cause_and_end_with_their_code) {
    std::wstring exe = GetParam().make();
    run_result r = run_package(exe, widen(GetParam().name), L"-no-progress");
    DeleteFileW(exe.c_str());
    EXPECT_EQ(r.code, GetParam().code);
    EXPECT_TRUE(in_order(r.lines, GetParam().lines));
    // Checked in both directions: code 5 needs the damage line, and a run that ends with 0 must
    // not have it.
    EXPECT_EQ(has_line(r.lines, damaged), GetParam().code == 5);
}

// Appears both in runs that go on and in runs that stop, so this line alone does not tell a plain
// plug-in host from a damaged package.
const std::wstring failed = L"meta - failed to read config...";

// The last argument turns each case's name into the test's name, for which GoogleTest allows
// letters, digits and underscores only. A missing archive is just a warning and ends with 0.
// Markup that is not well formed ends with 5, and so does a DTD, even though that document is
// well-formed XML.
INSTANTIATE_TEST_SUITE_P(
    package_run, failing_meta_descriptions,
    ::testing::Values(
        failure_case{"no_storage",
                     [] {
                         std::wstring path = temp_path(L"no-storage.exe");
                         // The stub as it is, with nothing packed into it.
                         bytes b = stub();
                         torv_test::write_file(path, b.data(), b.size());
                         return path;
                     },
                     {L"Reading config", L"Failed to extract meta data", failed},
                     0},
        failure_case{"cut_short",
                     [] {
                         std::wstring path = pack_with(L"cut-short", payload_of("<meta/>", true));
                         bytes b = torv_test::read_file(path);
                         // The payload's directory alone takes 8 + 2 * 516 = 1040 bytes, so losing
                         // 100 bytes cuts into the storage and leaves part of it behind. The first
                         // three trace lines equal those of a file without storage; the damage
                         // line and code 5 make the difference.
                         b.resize(b.size() - 100);  // a download that ended early
                         torv_test::write_file(path, b.data(), b.size());
                         return path;
                     },
                     {L"Reading config", L"Failed to extract meta data", failed, damaged},
                     5},
        failure_case{"broken_directory",
                     [] {
                         bytes p = payload_of("<meta/>", true);
                         // Byte 4 is the low byte of the entry count, here raised from 2 to 9.
                         // Nine records would need 8 + 9 * 516 = 4652 bytes, while the whole
                         // payload is far smaller.
                         p[4] = 9;  // more entries than fit
                         return pack_with(L"broken-directory", p);
                     },
                     {L"Reading config", L"No files in storage", failed, damaged},
                     5},
        failure_case{
            "only_meta_xml",
            [] { return pack_with(L"only-meta", payload_of("<meta/>", false)); },
            {L"Reading config", L"WARNING: no archive found in storage: no additional media available",
             L"Loading XML...", L"XML parsed", L"Done", L"meta - read config done..."},
            0},
        failure_case{"not_well_formed",
                     [] { return pack_with(L"not-well-formed", payload_of("<meta><title>", true)); },
                     {L"Reading config", L"Loading XML...", L"Failed to parse XML file", failed, damaged},
                     5},
        failure_case{
            "with_a_dtd",
            [] { return pack_with(L"dtd", payload_of("<!DOCTYPE meta [<!ENTITY e \"x\">]><meta/>", true)); },
            {L"Loading XML...", L"Failed to parse XML file", failed, damaged},
            5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(package_run, predefined_parameters_yield_to_the_command_line_and_nsev_is_ignored) {
    // Four kinds of parameter: one the command line also gives, one it does not give, the ignored
    // nsev, and one without a name.
    std::wstring exe = pack_with(
        L"params", payload_of("<meta><getopt name='locale'>de</getopt><getopt name='other'>x</getopt>"
                              "<getopt name='nsev'/><getopt>no name</getopt></meta>",
                              true));
    run_result r = run_package(exe, L"params", L"-locale=fr");
    DeleteFileW(exe.c_str());
    EXPECT_EQ(r.code, 0u);
    // Every named parameter is listed as it is read, but only `other` is then set.
    EXPECT_TRUE(in_order(
        r.lines, {L"Processing built-in getopt parameters", L"  Param: locale : de", L"  Param: other : x",
                  L"Setting pre-defined parameter: other = x", L"  Param: nsev : ", L"Processing marker"}));
    // The value "de" was read but gives way to -locale=fr.
    EXPECT_FALSE(has_line(r.lines, L"Setting pre-defined parameter: locale = de"));
    EXPECT_FALSE(has_line(r.lines, L"Setting pre-defined parameter: nsev = "));
    // A getopt element without a name is passed over before it is even listed.
    EXPECT_FALSE(has_line(r.lines, L"  Param:  : no name"));
}

TEST(package_run, trace_parameter_opens_the_trace_when_the_command_line_gave_none) {
    std::wstring trace = temp_path(L"from-meta.trace");
    DeleteFileW(trace.c_str());
    // Narrowing the path char by char suits ASCII paths only.
    std::string xml =
        "<meta><getopt name='trace'>" + std::string(trace.begin(), trace.end()) + "</getopt></meta>";
    std::wstring exe = pack_with(L"meta-trace", payload_of(xml, true));
    // Started directly and not through run_package(), which would add a -trace of its own and so
    // take the place of the parameter under test.
    EXPECT_EQ(torv_test::run_process(exe, L""), 0u);
    std::wstring text = torv_test::read_utf16_file(trace);
    // Both texts belong to steps after the getopt parameters, as the trace cannot be open before
    // its name has been read.
    EXPECT_NE(text.find(L"Processing marker\n"), std::wstring::npos) << std::string(text.begin(), text.end());
    EXPECT_NE(text.find(L"meta - marker exists...\n"), std::wstring::npos);
    DeleteFileW(exe.c_str());
    DeleteFileW(trace.c_str());
}

// The meta description lies outside the signature: the file it names for the
// elevated process to append to must be in the user's temporary directory.
TEST(package_run, trace_parameter_outside_the_temporary_directory_is_ignored) {
    const std::wstring escape_name = L"torv-run-escaped.trace";
    // The first case must be honoured, or the two refusals would also pass if the parameter never
    // worked. The third path begins with the temporary directory but leaves it through "..", so
    // comparing the beginning of the text would not be enough.
    struct {
        const char* name;
        std::wstring written;  // in the meta description
        std::wstring file;     // where the trace would be
        bool honoured;
    } cases[] = {
        {"inside", L"%TEMP%\\torv-run-inside.trace", temp_path(L"inside.trace"), true},
        {"build tree", torv_test::build_file("meta-outside.trace"),
         torv_test::build_file("meta-outside.trace"), false},
        {"dot-dot out of it", L"%TEMP%\\..\\" + escape_name,
         torv_test::temp_directory() + L"..\\" + escape_name, false},
    };
    for (const auto& c : cases) {
        // A file left by an earlier run would look like an honoured parameter.
        DeleteFileW(c.file.c_str());
        std::string xml = "<meta><getopt name='trace'>" + std::string(c.written.begin(), c.written.end()) +
                          "</getopt></meta>";
        std::wstring exe = pack_with(L"meta-trace-place", payload_of(xml, true));
        // A refused trace path does not end the run: the exit code is 0 for all three.
        EXPECT_EQ(torv_test::run_process(exe, L""), 0u) << c.name;
        EXPECT_EQ(GetFileAttributesW(c.file.c_str()) != INVALID_FILE_ATTRIBUTES, c.honoured) << c.name;
        DeleteFileW(exe.c_str());
        DeleteFileW(c.file.c_str());
    }
}

// A folder or file in the temporary directory can be a link that an
// unelevated program made: the trace named by the meta description is not
// written through it (Wine shows a Unix symbolic link as a reparse point).
TEST(package_run, trace_parameter_through_a_link_is_refused) {
    const std::wstring outside = torv_test::build_file("meta-trace-outside");
    // The result is not checked, since the directory may remain from an earlier run.
    CreateDirectoryW(outside.c_str(), nullptr);
    const std::wstring victim = outside + L"\\victim.txt";
    const std::string precious = "precious";
    // Known content, so that any write through the link shows as a difference.
    ASSERT_TRUE(torv_test::write_file(victim, precious.data(), precious.size()));
    const std::wstring plain = temp_path(L"plain-folder"), folder_link = temp_path(L"linked-folder"),
                       file_link = temp_path(L"linked-file.trace");
    CreateDirectoryW(plain.c_str(), nullptr);
    // One link stands for a folder on the way to the trace, the other for the trace file itself;
    // both lead out of the temporary directory.
    ASSERT_TRUE(torv_test::make_unix_link(folder_link, outside));
    ASSERT_TRUE(torv_test::make_unix_link(file_link, victim));
    // The plain folder is the counterpart of the linked one: the same kind of path with a real
    // directory, where the trace must be written.
    struct {
        const char* name;
        std::wstring written;  // in the meta description
        std::wstring file;     // where the bytes would land
        bool honoured;
    } cases[] = {
        {"plain folder", L"%TEMP%\\torv-run-plain-folder\\t.trace", plain + L"\\t.trace", true},
        {"linked folder", L"%TEMP%\\torv-run-linked-folder\\t.trace", outside + L"\\t.trace", false},
        {"linked file", L"%TEMP%\\torv-run-linked-file.trace", victim, false},
    };
    for (const auto& c : cases) {
        std::string xml = "<meta><getopt name='trace'>" + std::string(c.written.begin(), c.written.end()) +
                          "</getopt></meta>";
        std::wstring exe = pack_with(L"meta-trace-link", payload_of(xml, true));
        EXPECT_EQ(torv_test::run_process(exe, L""), 0u) << c.name;
        bytes found = torv_test::read_file(c.file);
        // More than 100 bytes means that a real trace was written, not just an empty file created.
        // For a refused path, either there is nothing at the target or it still holds the victim's
        // text.
        if (c.honoured)
            EXPECT_GT(found.size(), 100u) << c.name;
        else
            EXPECT_TRUE(found.empty() || found == bytes(precious.begin(), precious.end())) << c.name;
        DeleteFileW(exe.c_str());
        // The victim is kept, because its content is compared once more after the loop.
        if (c.file != victim) DeleteFileW(c.file.c_str());
    }
    EXPECT_EQ(torv_test::read_file(victim), bytes(precious.begin(), precious.end()));
    EXPECT_EQ(GetFileAttributesW((outside + L"\\t.trace").c_str()), INVALID_FILE_ATTRIBUTES);
    // The links go before what they point to, and the victim before its directory, since
    // RemoveDirectoryW takes only empty ones.
    torv_test::remove_unix_link(file_link);
    torv_test::remove_unix_link(folder_link);
    RemoveDirectoryW(plain.c_str());
    DeleteFileW(victim.c_str());
    RemoveDirectoryW(outside.c_str());
}

// Under Wine every run is elevated: the meta file is taken only from a
// working directory held as a run holds its own, signed as the running
// package is, and the command line's link only for a package that pins its
// configuration archive.
TEST(package_run, config_link_and_meta_file_options_are_taken) {
    // SHA-256 gives 32 bytes, so its hex form has 64 digits. The value only has to look like a
    // digest, as the lines checked here depend on a pin being present.
    const std::string pin = "<content-sha256>" + std::string(64, 'a') + "</content-sha256>";
    struct {
        const char* name;
        std::string meta;
        std::vector<std::wstring> lines;
    } cases[] = {
        {"pinned",
         "<meta><content>http://127.0.0.1/c</content>" + pin + "</meta>",
         {L"Processing content", L"  Using overridden link", L"Done"}},
        {"not_pinned",
         "<meta><content>http://127.0.0.1/c</content></meta>",
         {L"Processing content",
          L"Refused config-link from the command line (an elevated run takes another link only when the "
          L"package pins its configuration archive):",
          L"http://127.0.0.1/other.zip", L"Done"}},
    };
    // Declared outside the loop, so that both cases put their package into the same held
    // directory.
    torv::work_directory work;
    ASSERT_TRUE(work.make());
    // The bare stub has no storage of its own, so whatever description the run reads must come
    // from the external file.
    std::wstring bare = temp_path(L"bare.exe");
    bytes b = stub();
    ASSERT_TRUE(torv_test::write_file(bare, b.data(), b.size()));
    for (const auto& c : cases) {
        std::wstring made = pack_with(L"external", payload_of(c.meta, true));
        const std::wstring external = work.path() + L"\\external.exe";
        // Packed in the temporary directory first and then moved. Without MOVEFILE_COPY_ALLOWED
        // this works only while both directories lie on one volume.
        ASSERT_TRUE(MoveFileExW(made.c_str(), external.c_str(), MOVEFILE_REPLACE_EXISTING)) << c.name;
        run_result r = run_package(bare, L"external",
                                   L"-no-progress -meta-file=\"" + external +
                                       L"\" -config-link=http://127.0.0.1/other.zip");
        // Accepting the meta file is the same in both cases; the pin decides only about the link,
        // which the next check covers.
        EXPECT_TRUE(in_order(r.lines, {L"Reading config", L"External meta file specified:", external,
                                       L"External meta file checked: signed by the package's own signer",
                                       L"Extract meta started...", L"Module: ", external}))
            << c.name;
        EXPECT_TRUE(in_order(r.lines, c.lines)) << c.name;
        DeleteFileW(external.c_str());
    }
    DeleteFileW(bare.c_str());
    // The path is copied before keep() and the directory then removed by hand. It must be empty by
    // then, which is why the loop deletes each external package.
    const std::wstring path = work.path();
    work.keep();
    RemoveDirectoryW(path.c_str());
}

}  // namespace
