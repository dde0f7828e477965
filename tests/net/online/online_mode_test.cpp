// The online mode end to end: a package whose meta description has an alien
// element, run as the product runs, fetching product.xml and its start-up
// files from the loopback HTTP server and starting the signed launch helper
// as its module (it records its command line and ends with the code asked
// for).

#include <gtest/gtest.h>
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "files/file_system.h"
#include "online_runs.h"
#include "support/message_boxes.h"
#include "support/unix_link.h"
#include "work/path_removal.h"

using namespace online_test;
using torv_test::in_order;

// Exit codes travel from the helper, through the product, to the caller: the meta description
// passes --helper-exit to the module, and the product has to end with the same number. 7 can't be
// confused with the product's own failure code 2, 0 is plain success, and 0xC0000135 has its top
// bit set, so it arrives intact only if the code is carried as a full 32-bit value.
TEST(online_mode, module_runs_with_the_file_server_and_its_exit_code_is_passed_on) {
    const std::wstring folder = L"codes";
    serve(folder, L"product.xml", usual_product);
    serve(folder, L"app\\module.exe", module_bytes(true));
    for (DWORD code : {7u, 0u, 0xC0000135u}) {
        SCOPED_TRACE(code);
        // A new target for each pass: the serial in target_dir gives another path, and the
        // destructor removes the folder before the next code is tried.
        target_dir target;
        alien a;
        // The leading space matters, because package() appends extra_params directly behind the
        // quoted record path. For 0xC0000135 the text becomes " --helper-exit=3221225781".
        a.extra_params = " --helper-exit=" + std::to_string(code);
        std::wstring base = http_base(folder);
        online_run r =
            run(L"codes", a, L"--no-progress --base-url=" + base + L" --target=" + quote(target.path));
        EXPECT_EQ(r.code, code);
        // The file server option has to come last, behind the params of the meta description, and
        // carry the base URL with its closing slash.
        EXPECT_TRUE(ends_with(r.module_command, L" --fileserver=" + base)) << narrow(r.module_command);
        // Download names are traced with forward slashes as path, slash, name. The product element
        // has an empty path, hence "/product.xml" with nothing before the slash. The launch line
        // shows the local path with backslashes.
        EXPECT_TRUE(in_order(
            r.trace, {L"Alien mode: entering", L"Source URL:", base, L"Downloading:", L"/product.xml",
                      L"Downloading:", L"app/module.exe", L"Launch:", target.path + L"\\app\\module.exe",
                      L"Module signature evaluated", L"Process created. Waiting for finish."}));
        // manual.pdf is listed with startup="false" and is not put on the server, so a trace line
        // with its name would mean that the start-up filter was not applied.
        EXPECT_EQ(count(r.trace, L"doc/manual.pdf"), 0u);
        // The registration service is not asked when the base URL is given.
        EXPECT_EQ(count(r.trace, L"Opening internet connection"), 0u);
    }
}

// The marker and extract elements stand beside alien in the same meta description. The payload
// holds nothing but meta.xml, so neither nowhere.txt nor nested.zip is there to be found, and the
// run can reach the module only by way of the online mode.
TEST(online_mode, alien_element_wins_over_marker_and_nested_archives) {
    const std::wstring folder = L"beside";
    serve(folder, L"product.xml", usual_product);
    serve(folder, L"app\\module.exe", module_bytes(true));
    target_dir target;
    alien a;
    a.beside = "<marker>nowhere.txt</marker><extract>nested.zip</extract>";
    online_run r = run(L"beside", a,
                       L"--no-progress --base-url=" + http_base(folder) + L" --target=" + quote(target.path));
    EXPECT_EQ(r.code, 0u);
    EXPECT_TRUE(in_order(r.trace, {L"meta - read config done...", L"Alien mode: entering",
                                   L"Process created. Waiting for finish."}));
    EXPECT_EQ(count(r.trace, L"Meta marker:"), 0u);
}

// Three rules in one run: the variable in --target is expanded, the option wins over the target
// element of the meta description, and a separator is put behind a target that ends without one.
// Without that separator "sub" and "app\module.exe" would join to "subapp\module.exe".
TEST(online_mode, target_option_is_expanded_and_gets_its_separator) {
    const std::wstring folder = L"target";
    serve(folder, L"product.xml", usual_product);
    serve(folder, L"app\\module.exe", module_bytes(true));
    target_dir target;
    // Set before run, because the product gets its copy of this process's environment when it is
    // started.
    SetEnvironmentVariableW(L"TORV_ONLINE_TARGET", target.path.c_str());
    alien a;
    a.target = "C:\\not-this-one";
    online_run r =
        run(L"target", a,
            L"--no-progress --base-url=" + http_base(folder) + L" --target=%TORV_ONLINE_TARGET%\\sub");
    EXPECT_EQ(r.code, 0u);
    EXPECT_TRUE(torv::file_exists(target.path + L"\\sub\\app\\module.exe"));
    EXPECT_TRUE(in_order(r.trace, {L"Launch:", target.path + L"\\sub\\app\\module.exe"}));
    EXPECT_FALSE(torv::file_exists(L"C:\\not-this-one"));
}

// Two of the three entries must be left out: upper.dll because "TRUE" is not the exact text
// "true", and nopath.dll because it has no path attribute. Only module.exe meets all the
// conditions.
TEST(online_mode, only_true_startup_files_with_name_and_path_are_fetched) {
    const std::wstring folder = L"startup";
    serve(folder, L"product.xml",
          "<root><file name=\"upper.dll\" path=\"lib\" startup=\"TRUE\"/>"
          "<file name=\"nopath.dll\" startup=\"true\"/>"
          "<file name=\"module.exe\" path=\"app\" startup=\"true\"/></root>");
    serve(folder, L"app\\module.exe", module_bytes(true));
    // Both files that must not be fetched are on the server all the same. Otherwise their absence
    // from the target could come from a failed download instead of from the choice made in
    // product.xml.
    serve(folder, L"lib\\upper.dll", "x");
    serve(folder, L"nopath.dll", "x");
    target_dir target;
    torv_test::message_box_answerer none({});
    online_run r =
        run(L"startup", alien{}, L"--base-url=" + http_base(folder) + L" --target=" + quote(target.path));
    EXPECT_EQ(r.code, 0u);
    EXPECT_TRUE(
        in_order(r.trace, {L"Downloading:", L"/product.xml", L"Downloading in async mode", L"Downloading:",
                           L"app/module.exe", L"Downloading in async mode", L"Launch:"}));
    // One download is product.xml and the other is app/module.exe. A count of 3 would mean that
    // one of the two unfit entries was requested.
    EXPECT_EQ(count(r.trace, L"Downloading:"), 2u);
    EXPECT_FALSE(torv::file_exists(target.path + L"\\lib\\upper.dll"));
    EXPECT_FALSE(torv::file_exists(target.path + L"\\nopath.dll"));
}

// A start-up file that the server does not have is passed over and the next one is still fetched.
// Compare the missing-startup case further down, where the module is the one start-up file and is
// absent: that run ends with 2.
TEST(online_mode, startup_file_missing_on_the_server_is_skipped) {
    const std::wstring folder = L"missing";
    serve(folder, L"product.xml",
          "<root><file name=\"gone.dll\" path=\"lib\" startup=\"true\"/>"
          "<file name=\"module.exe\" path=\"app\" startup=\"true\"/></root>");
    serve(folder, L"app\\module.exe", module_bytes(true));
    target_dir target;
    online_run r =
        run(L"missing", alien{}, L"--base-url=" + http_base(folder) + L" --target=" + quote(target.path));
    EXPECT_EQ(r.code, 0u);
    EXPECT_TRUE(in_order(r.trace, {L"lib/gone.dll", L"File not found error ignored.", L"app/module.exe",
                                   L"Process created. Waiting for finish."}));
    // The record is written by the helper itself, so a command line that is not empty proves that
    // the module really ran.
    EXPECT_FALSE(r.module_command.empty());
}

// Without the params element the helper is not told where to record its command line, so
// module_command cannot be used here. The check goes by the line traced after "Params:", which
// keeps its leading space even though nothing stands before the option.
TEST(online_mode, without_params_the_module_gets_only_the_file_server) {
    const std::wstring folder = L"noparams";
    serve(folder, L"product.xml", usual_product);
    serve(folder, L"app\\module.exe", module_bytes(true));
    target_dir target;
    alien a;
    a.params = false;
    std::wstring base = http_base(folder);
    online_run r =
        run(L"noparams", a, L"--no-progress --base-url=" + base + L" --target=" + quote(target.path));
    EXPECT_EQ(r.code, 0u);
    EXPECT_TRUE(
        in_order(r.trace, {L"Params:", L" --fileserver=" + base, L"Process created. Waiting for finish."}));
}

// The maker's usual target: a new folder under Program Files, made by the
// elevated run with the administrators' descriptor, and the module runs
// from it.
TEST(online_mode, a_new_target_under_program_files_is_made_and_the_module_runs) {
    const std::wstring folder = L"program-files";
    serve(folder, L"product.xml", usual_product);
    serve(folder, L"app\\module.exe", module_bytes(true));
    wchar_t program_files[MAX_PATH] = L"";
    ASSERT_NE(GetEnvironmentVariableW(L"ProgramFiles", program_files, MAX_PATH), 0u);
    // The tick count makes a name that should not exist yet, so both this folder and Product below
    // it have to be created by the run.
    const std::wstring top =
        std::wstring(program_files) + L"\\torv-online-" + std::to_wstring(GetTickCount());
    const std::wstring target = top + L"\\Product";
    online_run r = run(L"program-files", alien{},
                       L"--no-progress --base-url=" + http_base(folder) + L" --target=" + quote(target));
    EXPECT_EQ(r.code, 0u);
    EXPECT_TRUE(in_order(
        r.trace, {L"Launch:", target + L"\\app\\module.exe", L"Process created. Waiting for finish."}));
    EXPECT_TRUE(torv::file_exists(target + L"\\app\\module.exe"));
    // This target is not held by a target_dir, so it is removed by hand, from the top folder down,
    // to take Product along with it.
    torv::remove_path(top.c_str());
}

// With no --base-url the product asks the registration service, whose answer names the HTTPS view
// of the served tree. The folder name is therefore tied to that answer: changing it here alone
// would make the expected source URL differ from the one the service gives.
TEST(online_mode, registration_service_gives_the_base_url) {
    const std::wstring folder = L"served-https";
    serve(folder, L"product.xml", usual_product);
    serve(folder, L"app\\module.exe", module_bytes(true));
    target_dir target;
    alien a;
    a.extra_params = " --helper-exit=3";
    online_run r = run(
        L"wex", a,
        L"--no-progress --wex-host=localhost --wex-path=online/https-base --target=" + quote(target.path));
    EXPECT_EQ(r.code, 3u);
    // The connection is opened before the source URL is traced, which shows that the URL came from
    // the service's answer.
    EXPECT_TRUE(
        in_order(r.trace, {L"Opening internet connection", L"Source URL:", https_base(folder), L"Launch:"}));
    EXPECT_TRUE(ends_with(r.module_command, L" --fileserver=" + https_base(folder)));
    // The service files its records under the request path with the slash turned into an
    // underscore: online/https-base becomes online_https-base.
    EXPECT_TRUE(recorded("online_https-base").found);
}

TEST(online_mode, module_without_valid_signature_is_not_started) {
    const std::wstring folder = L"unsigned";
    serve(folder, L"product.xml", usual_product);
    serve(folder, L"app\\module.exe", module_bytes(false));
    bytes tampered = module_bytes(true);
    // Flipping one bit leaves the signature in the file but makes the content differ from what was
    // signed. This tells a broken signature apart from the missing one in the "unsigned" folder.
    tampered[0x500] ^= 1;
    serve(L"tampered", L"product.xml", usual_product);
    serve(L"tampered", L"app\\module.exe", tampered);
    const struct {
        const wchar_t* folder;
        const wchar_t* extra;
        DWORD code;
        bool runs;
    } cases[] = {
        {L"unsigned", L"", 2, false},
        {L"tampered", L"", 2, false},
        // The user's nsev does not switch it off in an elevated run (every
        // run under Wine).
        {L"unsigned", L" --nsev", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(std::wstring(c.folder) + c.extra));
        target_dir target;
        online_run r = run(L"signature", alien{},
                           L"--no-progress --base-url=" + http_base(c.folder) + L" --target=" +
                               quote(target.path) + c.extra);
        EXPECT_EQ(r.code, c.code);
        // An empty record means that the helper was never started, so this is checked apart from
        // the exit code.
        EXPECT_EQ(!r.module_command.empty(), c.runs);
        // Over plain HTTP it is already refused before it is placed.
        EXPECT_EQ(count(r.trace, L"Refused unsigned executable over plain HTTP:"), c.runs ? 0u : 1u);
    }
}

// Start-up files come over plain HTTP here, where anyone on the way could
// send others: an executable (an MZ header, whatever its name) is placed
// only with a valid signature, and the module does not run without it.
TEST(online_mode, executables_over_plain_http_are_placed_only_when_signed) {
    const bytes unsigned_exe = module_bytes(false), signed_exe = module_bytes(true);
    const std::string text = "a text, not a program";
    // Each row gives one start-up file to serve beside a signed module, whether it may be placed,
    // and how many message boxes the run shows. Unsigned content is tried both as .dll and as
    // .txt, because the decision must rest on the content and not on the name.
    const struct {
        const char* what;
        const wchar_t* folder;
        const wchar_t* name;
        bytes content;
        const wchar_t* extra;
        bool placed;
        int boxes;
    } cases[] = {
        {"unsigned library", L"lib-unsigned", L"version.dll", unsigned_exe, L" --no-progress", false, 0},
        {"unsigned under another name", L"lib-renamed", L"readme.txt", unsigned_exe, L" --no-progress", false,
         0},
        {"with the window: the download-failure box", L"lib-unsigned", L"version.dll", unsigned_exe, L"",
         false, 1},
        {"signed library", L"lib-signed", L"version.dll", signed_exe, L" --no-progress", true, 0},
        {"no executable", L"lib-text", L"notes.txt", bytes(text.begin(), text.end()), L" --no-progress", true,
         0},
        // Refused in an elevated run (every run under Wine).
        {"the user's nsev", L"lib-unsigned", L"version.dll", unsigned_exe, L" --no-progress --nsev", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Copies the name character by character for the narrow text of product.xml, which is
        // right only as long as the names in the table stay ASCII.
        const std::string name(c.name, c.name + std::wcslen(c.name));
        serve(
            c.folder, L"product.xml",
            "<root><file name=\"" + name +
                "\" path=\"app\" startup=\"true\"/><file name=\"module.exe\" path=\"app\" startup=\"true\"/>"
                "</root>");
        serve(c.folder, std::wstring(L"app\\") + c.name, c.content);
        serve(c.folder, L"app\\module.exe", signed_exe);
        target_dir target;
        // The parentheses make a list of c.boxes answers, each IDOK: none for 0, one for 1. Braces
        // would make a list of two numbers instead. The answerer must exist before run, which
        // returns only after the product has ended and would be held up by an open box.
        torv_test::message_box_answerer boxes(std::vector<int>(c.boxes, IDOK));
        online_run r =
            run(L"http-exe", alien{},
                L"--base-url=" + http_base(c.folder) + L" --target=" + quote(target.path) + c.extra);
        const std::wstring placed = target.path + L"\\app\\" + c.name;
        EXPECT_EQ(torv::file_exists(placed), c.placed);
        // Whether the file was accepted or refused, nothing may be left under the .unchecked name.
        EXPECT_FALSE(torv::file_exists(placed + L".unchecked"));
        // One refused library ends the whole run with 2 although the module beside it is signed. A
        // refusal is thus stricter than a file missing on the server, which is skipped.
        EXPECT_EQ(r.code, c.placed ? 0u : 2u);
        EXPECT_EQ(r.module_command.empty(), !c.placed);
        EXPECT_EQ(count(r.trace, L"Refused unsigned executable over plain HTTP:"), c.placed ? 0u : 1u);
        if (!c.placed) {
            EXPECT_TRUE(
                in_order(r.trace, {L"Refused unsigned executable over plain HTTP:",
                                   std::wstring(L"app/") + c.name, L"Failed to download media content"}));
        }
        const std::vector<torv_test::message_box_seen>& seen = boxes.wait();
        // An assertion and not an expectation, because seen[0] is read below and must exist.
        ASSERT_EQ(seen.size(), static_cast<size_t>(c.boxes));
        if (c.boxes > 0) {
            // rfind with position 0 can match only at the start, so this tests that the text
            // begins with the phrase, whatever follows it.
            EXPECT_EQ(seen[0].text.rfind(L"The download failed: ", 0), 0u) << narrow(seen[0].text);
        }
    }
}

// Each served folder or meta description lacks or spoils one thing, so that the run stops at a
// different step. All of them share exit code 2, and the trace line is what tells them apart.
TEST(online_mode, failures_end_with_their_trace_line_and_2) {
    // The module is there but product.xml is not, so the failure can come only from the product
    // file.
    serve(L"no-product-file", L"app\\module.exe", module_bytes(true));
    serve(L"bad-product", L"product.xml", "this is <no xml");
    serve(L"missing-startup", L"product.xml", usual_product);
    serve(L"no-module-file", L"product.xml", "<root/>");
    // This folder is complete. The two cases that use it fail because of their meta description
    // alone, one without the download element and one without the module element.
    serve(L"no-launch", L"product.xml", usual_product);
    serve(L"no-launch", L"app\\module.exe", module_bytes(true));
    // A start-up file whose path leads out of the target directory.
    serve(L"escape", L"product.xml",
          "<root><file name=\"escaped.dll\" path=\"..\\..\" startup=\"true\"/></root>");
    serve(L"escape", L"escaped.dll", "x");
    alien no_product;
    no_product.product = false;
    alien no_module;
    no_module.module = false;
    const struct {
        const wchar_t* folder;
        alien meta;
        const wchar_t* extra;
        const wchar_t* line;
        int system_boxes;
    } cases[] = {
        {L"no-launch", no_product, L"", L"No product specified", 0},
        {L"no-product-file", alien{}, L"", L"Failed to download product.xml file", 0},
        {L"bad-product", alien{}, L"", L"Failed to parse product.xml file", 0},
        {L"missing-startup", alien{}, L"", L"Failed to download media content", 0},
        {L"escape", alien{}, L"", L"Failed to download media content", 0},
        {L"no-launch", no_module, L"", L"No file to launch specified", 0},
        // Nothing to start: the listed module never came. It is started as
        // a program, not through the shell: no box of the system's.
        {L"no-module-file", alien{}, L"", L"Failed to launch process", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.line));
        target_dir target;
        // With no answers prepared, the count taken after the run shows whether any box came up at
        // all.
        torv_test::message_box_answerer boxes(std::vector<int>(c.system_boxes, IDOK));
        online_run r = run(L"failure", c.meta,
                           L"--no-progress --base-url=" + http_base(c.folder) + L" --target=" +
                               quote(target.path) + c.extra);
        EXPECT_EQ(r.code, 2u);
        EXPECT_TRUE(in_order(r.trace, {L"Alien mode: entering", c.line}));
        EXPECT_TRUE(r.module_command.empty());
        EXPECT_EQ(boxes.wait().size(), static_cast<size_t>(c.system_boxes));
        // The path "..\.." is followed from the target: one step reaches the temporary directory,
        // the second its parent, and that is where an escaped file would land.
        EXPECT_FALSE(torv::file_exists(target.path + L"\\..\\..\\escaped.dll"));
    }
}

// A folder of the target that an unelevated program made a link (Wine shows
// a Unix symbolic link as a junction would show): nothing is written
// through it, and the file that lies where it leads stays as it was.
TEST(online_mode, nothing_is_written_through_a_linked_target_folder) {
    const std::wstring folder = L"linked";
    serve(folder, L"product.xml", usual_product);
    serve(folder, L"app\\module.exe", module_bytes(true));
    const std::wstring outside = torv_test::build_file("online-link-outside");
    // The result is not checked, since the folder may remain from an earlier run; the writes below
    // fail the test if it cannot be used.
    CreateDirectoryW(outside.c_str(), nullptr);
    const std::string precious = "precious";
    // The two files bear names that the run downloads, so a write through the link under one of
    // these names would change their content.
    ASSERT_TRUE(torv_test::write_file(outside + L"\\module.exe", precious.data(), precious.size()));
    ASSERT_TRUE(torv_test::write_file(outside + L"\\product.xml", precious.data(), precious.size()));
    // An existing target (or folder below it) is refused for its owner
    // under Wine before any link is looked at: the links are the target
    // itself and a folder above it.
    const struct {
        const char* what;
        const wchar_t* below;  // the target below the link; empty: the link is the target
        const wchar_t* extra;
        int boxes;
    } cases[] = {
        {"the target itself", L"", L" --no-progress", 0},
        {"a folder above the target", L"\\sub", L" --no-progress", 0},
        // With the window, the user is told that the folder could not be made.
        {"with the window", L"\\sub", L"", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // target_dir only makes up a name and creates nothing, so the path is free for the link.
        target_dir target;
        const std::wstring link = target.path;
        ASSERT_TRUE(torv_test::make_unix_link(link, outside));
        torv_test::message_box_answerer boxes(std::vector<int>(c.boxes, IDOK));
        online_run r =
            run(L"linked", alien{},
                L"--base-url=" + http_base(folder) + L" --target=" + quote(target.path + c.below) + c.extra);
        // The link goes as soon as the run has ended, before the destructor of target_dir calls
        // remove_path on the same path. The checks below look at the outside folder directly and
        // do not need it.
        torv_test::remove_unix_link(link);
        EXPECT_EQ(r.code, 2u);
        EXPECT_TRUE(in_order(r.trace, {L"Refused download folder (reached through a link):", link,
                                       L"Failed to prepare the target directory"}));
        EXPECT_TRUE(r.module_command.empty());
        EXPECT_EQ(boxes.wait().size(), static_cast<size_t>(c.boxes));
        for (const wchar_t* name : {L"module.exe", L"product.xml"})
            EXPECT_EQ(torv_test::read_file(outside + L"\\" + name), bytes(precious.begin(), precious.end()));
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((outside + L"\\*").c_str(), &found);
        int entries = 0;
        if (search != INVALID_HANDLE_VALUE) {
            // Skips "." and "..", which the search returns along with the real entries.
            do entries += found.cFileName[0] != L'.';
            while (FindNextFileW(search, &found));
            FindClose(search);
        }
        // The two are module.exe and product.xml. An app folder made through the link would raise
        // the count to 3, and a search that failed would leave it at 0, so both fail the test.
        EXPECT_EQ(entries, 2) << "no file was added where the link leads";
    }
    // The files go first, because RemoveDirectoryW removes only an empty folder.
    for (const wchar_t* name : {L"module.exe", L"product.xml"}) DeleteFileW((outside + L"\\" + name).c_str());
    RemoveDirectoryW(outside.c_str());
}

// This failure shows one box even with --no-progress, unlike the failures listed above, so an
// answer has to be ready before the run or the box would stay open.
TEST(online_mode, no_base_url_when_the_service_gives_none) {
    torv_test::message_box_answerer boxes({IDOK});
    online_run r = run(L"no-base", alien{}, L"--no-progress --wex-host=localhost --wex-path=online/four");
    EXPECT_EQ(r.code, 2u);
    // The two spaces at the start belong to the traced line.
    EXPECT_TRUE(in_order(r.trace, {L"Alien mode: entering", L"  Incorrect response from server"}));
    EXPECT_EQ(count(r.trace, L"Source URL:"), 0u);
    ASSERT_EQ(boxes.wait().size(), 1u);
}

// No --target is given, so the product works in a directory that it makes itself. Its name is not
// known beforehand and is read back from the command line that the module recorded.
TEST(online_mode, working_directory_is_removed_unless_do_not_clean) {
    const std::wstring folder = L"work";
    serve(folder, L"product.xml", usual_product);
    serve(folder, L"app\\module.exe", module_bytes(true));
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "do-not-clean" : "default");
        online_run r =
            run(L"work", alien{},
                L"--no-progress --base-url=" + http_base(folder) + (keep ? L" --do-not-clean" : L""));
        EXPECT_EQ(r.code, 0u);
        // The module's own path is the first token of its command line.
        std::wstring command = r.module_command;
        size_t at = command.find(L"\\app\\module.exe");
        // Also stops the test when the record is empty, before command[0] and the arithmetic with
        // at are used.
        ASSERT_NE(at, std::wstring::npos) << narrow(command);
        // Cuts out what lies before \app\module.exe, without an opening quote. For
        // "D\{1}\app\module.exe" in quotes, at is 6, and 5 characters from index 1 give D\{1}.
        // Without quotes, at is 5, and 5 characters from index 0 give the same.
        std::wstring work = command.substr(command[0] == L'"' ? 1 : 0, at - (command[0] == L'"' ? 1 : 0));
        EXPECT_TRUE(work.find(L"{") != std::wstring::npos) << narrow(work);
        EXPECT_EQ(torv::is_directory(work), keep) << narrow(work);
        // Only the pass with --do-not-clean leaves a directory behind, and nothing else would
        // remove it.
        if (keep) torv::remove_path(work.c_str());
    }
}

namespace {

// Sets TMP and TEMP for the processes started while it lives.
class temporary_directory_variables {
public:
    explicit temporary_directory_variables(const std::wstring& dir) {
        for (int i = 0; i < 2; ++i) {
            wchar_t value[MAX_PATH] = {};
            DWORD n = GetEnvironmentVariableW(names[i], value, MAX_PATH);
            // GetEnvironmentVariableW returns 0 for a variable that is not set and the size needed
            // when the buffer is too small, so a value counts as saved only if it was copied
            // whole.
            had[i] = n > 0 && n < MAX_PATH;
            saved[i] = had[i] ? value : L"";
            SetEnvironmentVariableW(names[i], dir.c_str());
        }
    }
    ~temporary_directory_variables() {
        // A null value deletes the variable, so one that was not set before is absent again
        // afterwards and not merely empty.
        for (int i = 0; i < 2; ++i) SetEnvironmentVariableW(names[i], had[i] ? saved[i].c_str() : nullptr);
    }

private:
    // The three arrays go by the same index. Both variables are changed, since Windows looks at
    // TMP first and then at TEMP when asked for the temporary path.
    const wchar_t* names[2] = {L"TMP", L"TEMP"};
    std::wstring saved[2];
    bool had[2] = {false, false};
};

}  // namespace

// No target and a TEMP that does not exist: an elevated run (every run
// under Wine) does not work in the user's TEMP at all, but in the system's
// temporary folder, and writes nothing into the root of the drive.
TEST(online_mode, without_target_an_elevated_run_works_in_the_system_folder_whatever_temp_names) {
    const std::wstring folder = L"no-work";
    serve(folder, L"product.xml", usual_product);
    serve(folder, L"app\\module.exe", module_bytes(true));
    // The steps of run() are written out here so that the record, trace and package get their
    // paths while TMP and TEMP still have their usual values. Only the start of the product
    // happens with the changed ones.
    std::wstring record = scratch(L"no-work.record");
    std::wstring trace = scratch(L"no-work.trace");
    std::wstring exe = package(L"no-work", alien{}, record);
    // Two levels that do not exist, so the directory cannot be made in a single step either.
    std::wstring missing = scratch(L"no-such-directory\\below");
    DWORD code = 0;
    {
        // The inner block ends right after the process does, which puts the old values back before
        // work_base() is evaluated in this process for the comparison.
        temporary_directory_variables variables(missing);
        code = torv_test::run_process(
            exe, L"--trace=" + quote(trace) + L" --no-progress --base-url=" + http_base(folder), 60000);
    }
    lines_t lines = torv_test::split_lines(torv_test::read_utf16_file(trace));
    EXPECT_NE(code, 2u);
    EXPECT_TRUE(in_order(lines, {L"Alien mode: entering", L"Working directory base:", torv::work_base()}));
    EXPECT_EQ(count(lines, L"No target directory"), 0u);
    EXPECT_FALSE(torv_test::read_utf16_file(record).empty()) << "the module was not started";
    EXPECT_FALSE(torv::is_directory(missing));
    // These are the places where product.xml and the app folder would land if the working
    // directory came out as the root of the drive.
    EXPECT_FALSE(torv::file_exists(L"C:\\product.xml"));
    EXPECT_FALSE(torv::is_directory(L"C:\\app"));
    for (const std::wstring& f : {record, trace, exe}) DeleteFileW(f.c_str());
}

// A signed program with a script in its certificate table (its signature
// stays valid) named ".hta": the shell would run it as an elevated script.
// It passes its signature check, yet it is no ".exe": it is not started.
TEST(online_mode, a_signed_module_that_is_not_named_exe_is_not_started) {
    const std::wstring folder = L"hta";
    std::string script = "<html><script>new ActiveXObject('WScript.Shell').Run('cmd');</script></html>";
    std::string error;
    // pack is the function that package() uses to put a payload into the stub; here the signed
    // helper takes the stub's place and the script is the payload. On failure the result is empty
    // and error says why.
    bytes polyglot = torv::storage::pack(module_bytes(true), bytes(script.begin(), script.end()), error);
    ASSERT_FALSE(polyglot.empty()) << error;
    serve(folder, L"product.xml", "<root><file name=\"run.hta\" path=\"app\" startup=\"true\"/></root>");
    serve(folder, L"app\\run.hta", polyglot);
    target_dir target;
    alien hta;
    // The launch element must name the same file that product.xml lists, or the run would fail for
    // want of a file and not because of its name.
    hta.module_name = "app\\run.hta";
    online_run r = run(L"hta", hta,
                       L"--no-progress --base-url=" + http_base(folder) + L" --target=" + quote(target.path));
    EXPECT_EQ(r.code, 2u);
    // The launch line comes first, so the file was downloaded and placed, and the refusal is due
    // to its extension.
    EXPECT_TRUE(in_order(r.trace, {L"Launch:", target.path + L"\\app\\run.hta",
                                   L"The module is not a program (.exe) - not started"}));
    EXPECT_TRUE(r.module_command.empty()) << "the module ran";
}
