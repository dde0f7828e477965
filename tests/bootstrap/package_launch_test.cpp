// Unpack and launch, end to end: packages made from the signed stub start
// their own copy in the working directory, the copy runs with extract-here
// (it has no configuration archive to fetch, so it ends with 1), and the
// parent passes the code on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>

#include "bootstrap_support.h"
#include "files/file_system.h"
#include "package/storage_writer.h"

using namespace bootstrap_test;
using torv_test::build_file;

namespace {

using lines_t = std::vector<std::wstring>;
using bytes = std::vector<std::uint8_t>;

const char* const launch_meta =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<meta>\n  <marker>never-unpacked.marker</marker>\n  <getopt name=\"no-progress\"/>\n</meta>\n";

// A package from the signed stub; tampered, one byte of its code differs.
std::wstring make_package(const sandbox& box, const std::wstring& name, bool tampered = false) {
    bytes stub = torv_test::read_file(build_file("torv-signed.exe"));
    std::string meta(launch_meta);
    std::string error;
    bytes payload = torv::storage::compose_payload({{u"meta.xml", bytes(meta.begin(), meta.end())}}, error);
    bytes packed = torv::storage::pack(stub, payload, error);
    EXPECT_FALSE(packed.empty()) << error;
    if (tampered && packed.size() > 0x600) packed[0x500] ^= 0x01;
    std::wstring path = box.root + L"\\" + name;
    EXPECT_TRUE(torv_test::write_file(path, packed.data(), packed.size()));
    return path;
}

struct package_run {
    DWORD code;
    std::wstring command;  // the parent's command line
    std::wstring work;     // from the trace
    lines_t trace;
};

package_run run_package(const sandbox& box, const std::wstring& exe, const std::wstring& arguments) {
    static int serial = 0;
    std::wstring trace = box.root + L"\\trace-" + std::to_wstring(++serial) + L".txt";
    // No window: the child of a package without a configuration link stops
    // with a box otherwise (faults_test reads it).
    std::wstring args = L"-no-progress --trace=\"" + trace + L"\"";
    if (!arguments.empty()) args += L" " + arguments;
    package_run run;
    run.command = L"\"" + exe + L"\" " + args;
    run.code = torv_test::run_process(exe, args);
    run.trace = trace_lines(trace);
    auto target = std::find(run.trace.begin(), run.trace.end(), L"Target executable file name:");
    if (target != run.trace.end() && target + 1 != run.trace.end()) {
        const std::wstring& exe_line = *(target + 1);
        run.work = exe_line.substr(0, exe_line.size() - std::wstring(L"\\setup.exe").size());
    }
    return run;
}

size_t count(const lines_t& lines, const std::wstring& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

void clean(const package_run& run) {
    if (!run.work.empty() && exists(run.work)) torv::remove_path(run.work.c_str());
}

}  // namespace

TEST(package_launch, starts_its_signed_copy_with_extract_here_and_removes_the_working_directory) {
    sandbox box;
    std::wstring package = make_package(box, L"package.exe");
    package_run run = run_package(box, package, L"a \"b c\"");

    EXPECT_EQ(run.code, 1u) << "the child's code";
    // Elevated (every process is, under Wine): in the system's temporary folder.
    const std::wstring base = torv::work_base();
    const std::size_t n = base.size();
    ASSERT_EQ(run.work.size(), n + 38u);
    EXPECT_EQ(run.work.compare(0, n, base), 0);
    EXPECT_EQ(run.work[n], L'{');
    for (wchar_t c : run.work.substr(n)) EXPECT_FALSE(std::iswupper(static_cast<std::wint_t>(c))) << run.work;
    EXPECT_FALSE(exists(run.work));

    const std::wstring child_command = run.command + L" --extract-here";
    EXPECT_TRUE(in_order(
        run.trace, {L"meta - marker does not exist or not specified...", L"Processing cache data",
                    L"Target executable file name:", run.work + L"\\setup.exe", L"File exists or copied",
                    L"Command line:", child_command, L"Signature evaluated",
                    L"Process created. Waiting for finish.", L"Attempt to remove directory:", run.work}));
    // Parent and child wrote the one file, whole lines each.
    EXPECT_EQ(count(run.trace, L"TORV started..."), 2u);
    for (const std::wstring& line : run.trace) {
        if (line.find(L"TORV started...") != std::wstring::npos) {
            EXPECT_EQ(line, L"TORV started...");
        }
    }
    EXPECT_TRUE(in_order(run.trace, {L"Process created. Waiting for finish.", L"TORV started...", L"Module: ",
                                     run.work + L"\\setup.exe", L"Attempt to remove directory:"}));
    clean(run);
}

TEST(package_launch, do_not_clean_keeps_the_working_directory) {
    sandbox box;
    package_run run = run_package(box, make_package(box, L"package.exe"), L"--do-not-clean");
    EXPECT_EQ(run.code, 1u);
    ASSERT_FALSE(run.work.empty());
    EXPECT_TRUE(exists(run.work + L"\\setup.exe"));
    EXPECT_EQ(count(run.trace, L"Attempt to remove directory:"), 0u);
    clean(run);
}

TEST(package_launch, a_tampered_package_starts_no_child_and_ends_with_3) {
    sandbox box;
    package_run run = run_package(box, make_package(box, L"tampered.exe", true), L"");
    EXPECT_EQ(run.code, 3u);
    EXPECT_EQ(count(run.trace, L"TORV started..."), 1u) << "no child";
    ASSERT_FALSE(run.trace.empty());
    EXPECT_TRUE(in_order(run.trace, {L"Invalid signature - failed to start new process. Exit.",
                                     L"Attempt to remove directory:", run.work}));
    EXPECT_FALSE(exists(run.work)) << "a failed launch leaves nothing";
    clean(run);
}
