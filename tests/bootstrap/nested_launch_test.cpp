// Unpack and launch with a nested archive that delivers its own
// "setup.exe" (the stand-in helper, which takes its exit code from the
// bootstrap's command line). Needs the ZIP reader in the tree.

#if __has_include("archive/zip_reader.h")

#include <gtest/gtest.h>

#include <algorithm>

#include "bootstrap_support.h"
#include "package/storage_writer.h"

using namespace bootstrap_test;
using torv_test::build_file;

namespace {

using lines_t = std::vector<std::wstring>;
using bytes = std::vector<std::uint8_t>;

// A package whose nested archive payload.zip holds setup.exe.
std::wstring package_delivering(const sandbox& box, const std::wstring& name, const std::wstring& setup) {
    // The name in <extract> must match the entry stored in content.zip below, or the nested
    // archive would not be found.
    const std::string meta =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<meta>\n  <marker>never-unpacked.marker</marker>\n"
        "  <extract>payload.zip</extract>\n  <getopt name=\"no-progress\"/>\n</meta>\n";
    // "setup.exe" sits at the top level, so it unpacks straight into the working directory, where
    // the launch looks for it. The readme is a second file by which a test can tell that the
    // archive was unpacked.
    bytes payload_zip = stored_zip({{"setup.exe", torv_test::read_file(setup)}, {"readme.txt", {'h', 'i'}}});
    bytes content = stored_zip({{"payload.zip", payload_zip}});
    std::string error;
    bytes storage = torv::storage::compose_payload(
        {{u"meta.xml", bytes(meta.begin(), meta.end())}, {u"content.zip", content}}, error);
    bytes packed = torv::storage::pack(torv_test::read_file(build_file("torv-signed.exe")), storage, error);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns a string.
    EXPECT_FALSE(packed.empty()) << error;
    std::wstring path = box.root + L"\\" + name;
    EXPECT_TRUE(torv_test::write_file(path, packed.data(), packed.size()));
    return path;
}

// Unlike the probe, a package records no working directory, so work is taken from the trace and
// stays empty when the launch never named its target.
struct nested_run {
    DWORD code;
    std::wstring work;
    std::wstring child_command;
    std::wstring command;
    lines_t trace;
};

nested_run run(const sandbox& box, const std::wstring& exe, const std::wstring& extra) {
    static int serial = 0;
    std::wstring tag = std::to_wstring(++serial);
    std::wstring trace = box.root + L"\\trace-" + tag + L".txt";
    std::wstring record = box.root + L"\\child-" + tag + L".txt";
    // No window: a refused setup.exe stops with a box otherwise (faults_test
    // reads it).
    std::wstring args =
        L"-no-progress --trace=\"" + trace + L"\" --helper-record=\"" + record + L"\" " + extra;
    nested_run r;
    // Joined just as the process is started, because a test expects the child's line to be this
    // text plus the option.
    r.command = L"\"" + exe + L"\" " + args;
    r.code = torv_test::run_process(exe, args);
    r.trace = trace_lines(trace);
    r.child_command = torv_test::read_utf16_file(record);
    auto target = std::find(r.trace.begin(), r.trace.end(), L"Target executable file name:");
    // Both the message and the line after it must exist. The path follows on its own line, and
    // cutting the 10 characters of "\setup.exe" from its end leaves the directory.
    if (target != r.trace.end() && target + 1 != r.trace.end())
        r.work = target[1].substr(0, target[1].size() - std::wstring(L"\\setup.exe").size());
    return r;
}

}  // namespace

TEST(nested_launch, a_delivered_setup_exe_is_started_and_its_code_decides_the_clean_up) {
    sandbox box;
    std::wstring package =
        package_delivering(box, L"package.exe", build_file("helpers/setup_helper-signed.exe"));
    struct {
        const wchar_t* extra;
        DWORD code;
        bool work_stays;
    } cases[] = {
        {L"--helper-exit=5", 5, false},
        {L"--helper-exit=1145979724", 0, true},
        {L"--helper-exit=5 --do-not-clean", 5, true},
    };
    // One package serves all cases, since each run unpacks into a working directory of its own.
    for (const auto& c : cases) {
        nested_run r = run(box, package, c.extra);
        EXPECT_EQ(r.code, c.code) << c.extra;
        ASSERT_FALSE(r.work.empty()) << c.extra;
        EXPECT_EQ(r.child_command, r.command + L" --extract-here") << c.extra;
        EXPECT_EQ(exists(r.work + L"\\readme.txt"), c.work_stays) << c.extra;
        // An empty result stands for a file that is gone, so it is expected exactly when the
        // directory was removed.
        EXPECT_EQ(torv_test::read_file(r.work + L"\\setup.exe").empty(), !c.work_stays) << c.extra;
        if (exists(r.work)) torv::remove_path(r.work.c_str());
    }
}

TEST(nested_launch, an_unsigned_delivered_setup_exe_is_refused_with_3) {
    sandbox box;
    std::wstring package = package_delivering(box, L"package.exe", build_file("helpers/setup_helper.exe"));
    // Kept, so that what was checked can be looked at.
    nested_run r = run(box, package, L"--helper-exit=5 --do-not-clean");
    EXPECT_EQ(r.code, 3u);
    EXPECT_TRUE(r.child_command.empty()) << "no child";
    // The bootstrap in this package is signed, so a copy of it would differ from these bytes and
    // would have passed the check.
    EXPECT_EQ(torv_test::read_file(r.work + L"\\setup.exe"),
              torv_test::read_file(build_file("helpers/setup_helper.exe")))
        << "the delivered file was used, not replaced by a copy";
    ASSERT_FALSE(r.trace.empty());
    // With --do-not-clean no removal is traced afterwards, which leaves the refusal as the last
    // line.
    EXPECT_EQ(r.trace.back(), L"Invalid signature - failed to start new process. Exit.");
    if (exists(r.work)) torv::remove_path(r.work.c_str());
}

#endif
