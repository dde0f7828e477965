// What an elevated online run takes from the network and from the user's
// folders, shown as an attacker would try it: a library of the attacker's
// that leaves a marker when it is loaded (tests/trust/planted/marker.h),
// served over HTTPS beside the signed module that imports it, or planted in
// a target folder that the user owns.

#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <string>
#include <vector>

#include "files/file_handles.h"
#include "files/file_system.h"
#include "online_runs.h"
#include "options/command_line.h"
#include "support/marker_folder.h"
#include "support/message_boxes.h"

using namespace online_test;
using torv_test::in_order;

namespace {

// The signed module that imports torv_dependency.dll from its own folder.
bytes dependent_module() {
    return torv_test::read_file(torv_test::build_file("helpers/dependent_module-signed.exe"));
}

bytes dependency(bool is_signed) {
    return torv_test::read_file(torv_test::build_file(is_signed ? "helpers/planted/torv_dependency-signed.dll"
                                                                : "helpers/planted/torv_dependency.dll"));
}

// The product of these tests: the library first, then its module.
const char dependent_product[] =
    "<root><file name=\"torv_dependency.dll\" path=\"app\" startup=\"true\"/>"
    "<file name=\"module.exe\" path=\"app\" startup=\"true\"/></root>";

// Where the planted library leaves its marker for one run.
struct marker_folder : torv_test::marker_folder {
    marker_folder() : torv_test::marker_folder(scratch(L"markers-" + std::to_wstring(++serial))) {}
    static inline int serial = 0;
};

// The arguments of the module's recorded command line, as its own parser
// (CommandLineToArgvW) splits them.
std::vector<std::wstring> module_arguments(const std::wstring& command) {
    std::vector<std::wstring> args;
    int count = 0;
    wchar_t** split = command.empty() ? nullptr : CommandLineToArgvW(command.c_str(), &count);
    for (int i = 0; split != nullptr && i < count; ++i) args.push_back(split[i]);
    if (split != nullptr) LocalFree(split);
    return args;
}

std::wstring owner_of_folder(const std::wstring& path) {
    HANDLE folder =
        CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return std::wstring();
    std::wstring owner = torv::owner_of(folder);
    CloseHandle(folder);
    return owner;
}

size_t arguments_starting(const std::vector<std::wstring>& args, const std::wstring& head) {
    size_t n = 0;
    for (const std::wstring& a : args) n += a.compare(0, head.size(), head) == 0;
    return n;
}

}  // namespace

// Whoever answers over HTTPS may still send any file: a program or library
// is placed only with a valid signature, whatever the transport.
TEST(online_trust, a_library_served_over_https_loads_only_when_signed) {
    const struct {
        const char* what;
        const wchar_t* folder;
        bool signed_library;
        const wchar_t* extra;
        bool placed;
        int boxes;
    } cases[] = {
        {"unsigned library", L"https-unsigned", false, L" --no-progress", false, 0},
        {"with the window: the download-failure box", L"https-unsigned", false, L"", false, 1},
        {"signed library", L"https-signed", true, L" --no-progress", true, 0},
        // The user's own switch is refused in an elevated run (every run
        // under Wine); the signed case above shows that the library would
        // load and leave its record.
        {"the user's nsev", L"https-unsigned", false, L" --no-progress --nsev", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serve(c.folder, L"product.xml", dependent_product);
        serve(c.folder, L"app\\torv_dependency.dll", dependency(c.signed_library));
        serve(c.folder, L"app\\module.exe", dependent_module());
        target_dir target;
        marker_folder markers;
        torv_test::message_box_answerer boxes(std::vector<int>(c.boxes, IDOK));
        online_run r =
            run(L"https-lib", alien{},
                L"--base-url=" + https_base(c.folder) + L" --target=" + quote(target.path) + c.extra);
        const std::wstring library = target.path + L"\\app\\torv_dependency.dll";
        EXPECT_EQ(r.code, c.placed ? 0u : 2u);
        EXPECT_EQ(torv::file_exists(library), c.placed);
        EXPECT_FALSE(torv::file_exists(library + L".unchecked"));
        EXPECT_EQ(r.module_command.empty(), !c.placed);
        EXPECT_EQ(count(r.trace, L"Refused unsigned executable:"), c.placed ? 0u : 1u);
        EXPECT_EQ(count(r.trace, L"Refused unsigned executable over plain HTTP:"), 0u);
        if (c.placed) {
            // Loaded into the elevated module, from the target.
            EXPECT_EQ(markers.left(), target.path + L"\\app\\module.exe\nelevated=1");
        } else {
            EXPECT_TRUE(in_order(r.trace, {L"Refused unsigned executable:", L"app/torv_dependency.dll",
                                           L"Failed to download media content"}));
            EXPECT_FALSE(torv::file_exists(markers.file()))
                << "the planted library ran: " << narrow(markers.left());
        }
        const std::vector<torv_test::message_box_seen>& seen = boxes.wait();
        ASSERT_EQ(seen.size(), static_cast<size_t>(c.boxes));
        if (c.boxes > 0) {
            EXPECT_EQ(seen[0].text.rfind(L"The download failed: ", 0), 0u) << narrow(seen[0].text);
        }
    }
}

// The service's word is all that names the server: only an https:// URL
// that cannot break the module's command line is taken, and nothing is
// fetched from any other.
TEST(online_trust, the_service_answer_is_taken_only_as_a_plain_https_url) {
    serve(L"served-https", L"product.xml", usual_product);
    serve(L"served-https", L"app\\module.exe", module_bytes(true));
    const struct {
        const char* answer;
        const wchar_t* refusal;  // null: taken
    } cases[] = {
        {"https-base", nullptr},
        {"http-base", L"Refused base URL from the registration service (not https://):"},
        {"quote-base", L"Refused base URL from the registration service (a quote or control character):"},
        {"control-base", L"Refused base URL from the registration service (a quote or control character):"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        target_dir target;
        const std::string path = std::string("online/") + c.answer;
        online_run r = run(L"answer", alien{},
                           L"--no-progress --wex-host=localhost --wex-path=" +
                               std::wstring(path.begin(), path.end()) + L" --target=" + quote(target.path));
        if (c.refusal == nullptr) {
            EXPECT_EQ(r.code, 0u);
            const std::vector<std::wstring> args = module_arguments(r.module_command);
            ASSERT_FALSE(args.empty()) << "the module did not run";
            EXPECT_EQ(args.back(), L"--fileserver=" + https_base(L"served-https"));
            continue;
        }
        EXPECT_EQ(r.code, 2u);
        EXPECT_TRUE(in_order(r.trace, {L"Alien mode: entering", L"Opening internet connection", c.refusal}));
        EXPECT_EQ(count(r.trace, L"Source URL:"), 0u);
        EXPECT_EQ(count(r.trace, L"Downloading:"), 0u);
        EXPECT_FALSE(torv::file_exists(target.path)) << "nothing is made or fetched";
        EXPECT_TRUE(r.module_command.empty());
    }
}

// The user's own base-url may hold anything: a blank and a quote reach the
// module inside its one --fileserver argument, never as a switch of their own.
TEST(online_trust, a_base_url_with_blank_and_quote_reaches_the_module_as_one_argument) {
    const std::wstring folder = L"quoted";
    serve(folder, L"product.xml", usual_product);
    serve(folder, L"app\\module.exe", module_bytes(true));
    // The server drops path segments that start with "ignored": the URL
    // holds them, the files come from the folder all the same.
    const std::wstring base = L"https://localhost/files/ignored x\" --other-switch \"y/" + folder + L"/";
    target_dir target;
    online_run r = run(L"quoted", alien{},
                       L"--no-progress " + torv::quoted_argument(L"--base-url=" + base) + L" --target=" +
                           quote(target.path));
    EXPECT_EQ(r.code, 0u);
    EXPECT_TRUE(in_order(r.trace, {L"Source URL:", base, L"Process created. Waiting for finish."}));
    const std::vector<std::wstring> args = module_arguments(r.module_command);
    ASSERT_FALSE(args.empty()) << "the module did not run";
    EXPECT_EQ(args.back(), L"--fileserver=" + base);
    EXPECT_EQ(arguments_starting(args, L"--other-switch"), 0u);
    EXPECT_EQ(arguments_starting(args, L"--fileserver="), 1u);
}

// A target that exists and is the user's may hold what the user planted
// there (a library beside the module): an elevated run refuses it before it
// writes or starts anything. Under Wine every folder reads back as the
// user's, so any existing target is refused here.
TEST(online_trust, an_existing_target_that_the_user_owns_is_refused) {
    const std::wstring folder = L"user-target";
    serve(folder, L"product.xml", "<root><file name=\"module.exe\" path=\"app\" startup=\"true\"/></root>");
    serve(folder, L"app\\module.exe", dependent_module());
    const struct {
        const char* what;
        bool from_meta;  // <alien><target> with a variable of the user's environment
        const wchar_t* extra;
        int boxes;
    } cases[] = {
        {"-target", false, L" --no-progress", 0},
        {"<alien><target> from the environment", true, L" --no-progress", 0},
        {"with the window: the failed_to_create box", false, L"", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        target_dir target;
        make_directories(target.path + L"\\app");
        const std::wstring user = owner_of_folder(target.path);
        ASSERT_FALSE(user.empty());
        const bytes planted = dependency(false);
        ASSERT_TRUE(torv_test::write_file(target.path + L"\\app\\torv_dependency.dll", planted.data(),
                                          planted.size()));
        marker_folder markers;
        SetEnvironmentVariableW(L"TORV_ONLINE_USER_TARGET", target.path.c_str());
        alien a;
        if (c.from_meta) a.target = "%TORV_ONLINE_USER_TARGET%";
        torv_test::message_box_answerer boxes(std::vector<int>(c.boxes, IDOK));
        online_run r = run(L"user-target", a,
                           L"--base-url=" + https_base(folder) +
                               (c.from_meta ? std::wstring() : L" --target=" + quote(target.path)) + c.extra);
        SetEnvironmentVariableW(L"TORV_ONLINE_USER_TARGET", nullptr);
        EXPECT_EQ(r.code, 2u);
        const std::wstring owner =
            L"Refused target folder (its owner " + user + L" is neither Administrators nor SYSTEM):";
        EXPECT_TRUE(in_order(
            r.trace, {L"Source URL:", owner, target.path, L"Failed to prepare the target directory"}));
        EXPECT_EQ(count(r.trace, L"Downloading:"), 0u);
        EXPECT_FALSE(torv::file_exists(target.path + L"\\product.xml")) << "nothing is written";
        EXPECT_FALSE(torv::file_exists(target.path + L"\\app\\module.exe"));
        EXPECT_TRUE(r.module_command.empty());
        EXPECT_FALSE(torv::file_exists(markers.file()))
            << "the planted library ran: " << narrow(markers.left());
        const std::vector<torv_test::message_box_seen>& seen = boxes.wait();
        ASSERT_EQ(seen.size(), static_cast<size_t>(c.boxes));
        if (c.boxes > 0) {
            EXPECT_EQ(seen[0].text, L"Could not create the directory " + target.path) << narrow(seen[0].text);
        }
    }
}

// The folder Wine reports for everything: the user's own SID, for a folder
// in the prefix's Temp and for C:\Program Files alike, which is why the
// owner rule cannot tell them apart here.
TEST(online_trust, wine_reports_every_folder_as_the_users) {
    const std::wstring made = scratch(L"owner-probe");
    ASSERT_TRUE(CreateDirectoryW(made.c_str(), nullptr));
    for (const std::wstring& path :
         {made, std::wstring(L"C:\\Program Files"), std::wstring(L"C:\\windows")}) {
        SCOPED_TRACE(narrow(path));
        const std::wstring owner = owner_of_folder(path);
        EXPECT_EQ(owner, L"S-1-5-21-0-0-0-1000");
        EXPECT_FALSE(torv::owner_is_administrative(owner));
    }
    RemoveDirectoryW(made.c_str());
}
