// What an elevated run takes its orders from, played as the attacker would:
// a program of the same user without rights, which plants files beside the
// package in the user's folder, holds the package's file, starts it with
// switches of its choosing or links the folders it writes. The attacker's
// library (helper.dll) records every process it is loaded into; under Wine
// every process is elevated, so a record means foreign code ran as
// administrator. A maker's package whose plug-in brings its own signed
// library shows that the record works and that the normal flow still loads.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bootstrap_support.h"
#include "package/storage_writer.h"
#include "sealing_support.h"
#include "support/http_test_server.h"
#include "support/screen.h"
#include "support/unix_link.h"
#include "support/zip_builder.h"
#include "work/work_directory.h"

using namespace bootstrap_test;
using torv_test::build_file;

namespace {

using bytes = std::vector<std::uint8_t>;
using lines_t = std::vector<std::wstring>;

torv_test::http_test_server& server() {
    static torv_test::http_test_server instance;
    return instance;
}

std::string attack_file(const std::string& name) {
    bytes data = torv_test::read_file(build_file("helpers/attack/" + name));
    EXPECT_FALSE(data.empty()) << name;
    return std::string(data.begin(), data.end());
}

std::string meta_xml(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<meta>\n  <getopt name=\"no-progress\"/>\n" + body +
           "</meta>\n";
}

// The maker's signed plug-in and its library, signed or not, in a
// "plugins" folder; with the marker that makes a run a plug-in host.
bytes plugins_zip(bool signed_library, bool with_marker) {
    torv_test::zip_builder zip;
    if (with_marker) zip.add("installed.marker", "x");
    zip.add("plugins/maker.torv", attack_file("plugin-signed.dll"));
    zip.add("plugins/helper.dll", attack_file(signed_library ? "helper-signed.dll" : "helper.dll"));
    return zip.build();
}

bytes payload_of(const std::string& meta, const bytes& content) {
    std::vector<torv::storage::input_entry> files{{u"meta.xml", bytes(meta.begin(), meta.end())}};
    if (!content.empty()) files.push_back({u"content.zip", content});
    std::string error;
    bytes payload = torv::storage::compose_payload(files, error);
    EXPECT_FALSE(payload.empty()) << error;
    return payload;
}

// The signed stub with the storage of meta (and a content archive).
bytes package(const std::string& meta, const bytes& content = {}) {
    std::string error;
    bytes packed = torv::storage::pack(torv_test::read_file(build_file("torv-signed.exe")),
                                       payload_of(meta, content), error);
    EXPECT_FALSE(packed.empty()) << error;
    return packed;
}

// A content archive whose nested archive payload.zip holds files.
bytes content_with_payload(const bytes& payload_zip) {
    torv_test::zip_builder zip;
    zip.add("payload.zip", std::string(payload_zip.begin(), payload_zip.end()));
    return zip.build();
}

bool has(const lines_t& lines, const std::wstring& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::wstring& l) { return l.find(text) != std::wstring::npos; });
}

const wchar_t* const folder_not_taken =
    L"The program's folder is not a working directory of this program: a marker there is not looked for";

class elevated_orders : public ::testing::Test {
protected:
    void SetUp() override {
        record = box.root + L"\\record.txt";
        SetEnvironmentVariableW(L"TORV_ATTACK_RECORD", record.c_str());
        downloads = box.dir(L"Downloads") + L"\\";
    }
    void TearDown() override { SetEnvironmentVariableW(L"TORV_ATTACK_RECORD", nullptr); }

    std::wstring records() const { return torv_test::read_utf16_file(record); }
    // The records as narrow text, for a failure's message.
    std::string records_text() const {
        const std::wstring text = records();
        return std::string(text.begin(), text.end());
    }

    struct run_result {
        DWORD code = 0;
        lines_t trace;
    };
    run_result run(const std::wstring& exe, const std::wstring& arguments) {
        static int serial = 0;
        const std::wstring trace = box.root + L"\\trace-" + std::to_wstring(++serial) + L".txt";
        run_result r;
        r.code = torv_test::run_process(exe, L"--trace=\"" + trace + L"\" " + arguments, 60000);
        r.trace = trace_lines(trace);
        return r;
    }
    std::wstring put_package(const bytes& packed, const std::wstring& name = L"package.exe") {
        const std::wstring path = downloads + name;
        EXPECT_TRUE(torv_test::write_file(path, packed.data(), packed.size()));
        return path;
    }
    // What the attacker plants beside the package: the marker, and the
    // maker's signed plug-in with the attacker's unsigned library.
    void plant_beside(bool marker) {
        if (marker) make_file(downloads + L"installed.marker");
        const std::wstring plugins = box.dir(L"Downloads\\plugins") + L"\\";
        std::string plugin = attack_file("plugin-signed.dll"), helper = attack_file("helper.dll");
        ASSERT_TRUE(torv_test::write_file(plugins + L"maker.torv", plugin.data(), plugin.size()));
        ASSERT_TRUE(torv_test::write_file(plugins + L"helper.dll", helper.data(), helper.size()));
    }

    sandbox box;
    std::wstring record;
    std::wstring downloads;  // the user's folder with the package, ending in a backslash
};

}  // namespace

// The normal flow: a plug-in unpacked from the package into the working
// directory loads with its own signed library, elevated; the same library
// unsigned is refused there too.
TEST_F(elevated_orders, a_plugins_own_library_loads_from_the_working_directory_only_when_signed) {
    const std::string meta =
        meta_xml("  <marker>installed.marker</marker>\n  <extract>payload.zip</extract>\n");
    const std::wstring signed_package =
        put_package(package(meta, content_with_payload(plugins_zip(true, true))), L"signed.exe");
    run_result r = run(signed_package, L"");
    EXPECT_EQ(r.code, 0u);
    const std::wstring loaded = records();
    EXPECT_NE(loaded.find(L"helper.dll into " + torv::work_base()), std::wstring::npos) << loaded;
    EXPECT_NE(loaded.find(L"elevated=1"), std::wstring::npos) << loaded;

    DeleteFileW(record.c_str());
    const std::wstring unsigned_package =
        put_package(package(meta, content_with_payload(plugins_zip(false, true))), L"unsigned.exe");
    r = run(unsigned_package, L"");
    EXPECT_FALSE(exists(record)) << records();
    EXPECT_TRUE(has(r.trace, L"Library beside the plug-in not copied: it is not validly signed"));
}

// Rows 1 and 2 of the review: files beside the package in the user's folder
// (a marker and plugins\ with the maker's signed plug-in and the attacker's
// library), with a marker element, without one, sealed with <same-signer/>,
// and with the package's file held by the attacker.
TEST_F(elevated_orders, what_lies_beside_the_package_in_the_users_folder_is_never_loaded) {
    struct row {
        const char* name;
        bool marker_element;
        bool sealed;
        bool hold_package;
    } rows[] = {
        {"marker and plugins beside", true, false, false},
        {"no marker element, plugins beside", false, false, false},
        {"sealed with same-signer", true, true, false},
        {"package file held with delete access", true, false, true},
    };
    plant_beside(true);
    for (const row& c : rows) {
        DeleteFileW(record.c_str());
        const std::string meta =
            meta_xml(std::string(c.marker_element ? "  <marker>installed.marker</marker>\n" : "") +
                     (c.sealed ? "  <same-signer/>\n" : ""));
        std::wstring exe;
        if (c.sealed) {
            const bytes payload = payload_of(meta, {});
            ASSERT_TRUE(sealing_test::make_sealed_stub(payload, "orders-sealed"));
            const std::wstring made = sealing_test::attach("orders-sealed", payload, "orders-sealed-package");
            exe = downloads + L"sealed.exe";
            ASSERT_TRUE(CopyFileW(made.c_str(), exe.c_str(), FALSE));
        } else {
            exe = put_package(package(meta), L"package.exe");
        }
        HANDLE held = INVALID_HANDLE_VALUE;
        if (c.hold_package)
            held = CreateFileW(exe.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        // The damaged package's box is the stop-box tests' to show.
        run_result r = run(exe, c.hold_package ? L"-no-progress" : L"");
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
        EXPECT_FALSE(exists(record)) << c.name << ": " << records_text();
        EXPECT_FALSE(has(r.trace, downloads + L"plugins\\maker.torv")) << c.name;
        if (c.hold_package) {
            ASSERT_NE(held, INVALID_HANDLE_VALUE) << c.name;
            EXPECT_EQ(r.code, 5u) << c.name;
            EXPECT_TRUE(has(r.trace, L"The package is damaged or incomplete. Exit.")) << c.name;
        } else {
            EXPECT_TRUE(has(r.trace, folder_not_taken)) << c.name;
        }
    }
}

// Rows 6 to 8 and 10: switches on the command line of the user's choosing
// (one consent to the maker's name), each refused with its line.
TEST_F(elevated_orders, switches_of_the_users_choosing_never_name_the_code_or_the_places) {
    ASSERT_TRUE(server().available()) << "the loopback server did not start";
    // The attacker's own plug-in, unsigned, with its library.
    const std::wstring evil = box.dir(L"evil") + L"\\";
    std::string plugin = attack_file("attack_plugin.dll"), helper = attack_file("helper.dll");
    ASSERT_TRUE(torv_test::write_file(evil + L"evil.torv", plugin.data(), plugin.size()));
    ASSERT_TRUE(torv_test::write_file(evil + L"helper.dll", helper.data(), helper.size()));

    // A package that would host plug-ins in its working directory.
    torv_test::zip_builder marker_only;
    marker_only.add("installed.marker", "x");
    const std::string host_meta =
        meta_xml("  <marker>installed.marker</marker>\n  <extract>payload.zip</extract>\n");
    const std::wstring host =
        put_package(package(host_meta, content_with_payload(marker_only.build())), L"host.exe");

    // The attacker's meta file: the maker's package with a nested archive of
    // the attacker's choice, its signature broken by one byte; and the same
    // validly signed, in the user's folder.
    const bytes chosen =
        package(meta_xml("  <marker>installed.marker</marker>\n  <extract>payload.zip</extract>\n"),
                content_with_payload(plugins_zip(true, true)));
    bytes broken = chosen;
    broken[0x50] ^= 0x20;
    const std::wstring broken_meta = put_package(broken, L"broken-meta.exe");
    const std::wstring signed_meta = put_package(chosen, L"signed-meta.exe");

    // A configuration link served with the maker's plug-in and the
    // attacker's library, and a "plugins" link beside the package.
    torv_test::zip_builder configuration;
    configuration.add("plugins/maker.torv", attack_file("plugin-signed.dll"));
    configuration.add("plugins/helper.dll", attack_file("helper.dll"));
    const bytes config_zip = configuration.build();
    ASSERT_TRUE(server().put("orders/config.zip", std::string(config_zip.begin(), config_zip.end())));
    const std::wstring link = server().url("/orders/config.zip");
    const std::wstring here =
        put_package(package(meta_xml("  <marker>here.marker</marker>\n  <content>" +
                                     std::string(link.begin(), link.end()) + "</content>\n")),
                    L"here.exe");
    const std::wstring outside = box.dir(L"outside") + L"\\";
    ASSERT_TRUE(torv_test::run_unix("ln -s '" + torv_test::unix_path_of(outside) + "' '" +
                                    torv_test::unix_path_of(downloads) + "plugins'"));
    const std::wstring victim = box.dir(L"victim") + L"\\";
    ASSERT_TRUE(torv_test::run_unix("ln -s '" + torv_test::unix_path_of(victim) + "' '" +
                                    torv_test::unix_path_of(box.root) + "/linked'"));

    struct row {
        const char* name;
        std::wstring exe;
        std::wstring arguments;
        std::vector<std::wstring> lines;
    } rows[] = {
        {"nsev and a plugins-dir of the user's",
         host,
         L"-nsev -plugins-dir=\"" + evil.substr(0, evil.size() - 1) + L"\"",
         {L"Ignoring nsev: an elevated run checks every signature",
          L"Plug-in directory refused: it is neither a working directory of this program nor a folder of the "
          L"administrators:",
          evil.substr(0, evil.size() - 1)}},
        {"meta-file with a broken signature",
         host,
         L"-meta-file=\"" + broken_meta + L"\"",
         {L"External meta file refused:", L"its signature is not valid"}},
        {"meta-file in the user's folder",
         host,
         L"-meta-file=\"" + signed_meta + L"\"",
         {L"External meta file refused:",
          L"it lies in a folder that programs without administrator rights can write"}},
        {"extract-here beside a plugins link",
         here,
         L"-extract-here",
         {L"Extract here refused: the program's folder is not a working directory of this program"}},
    };
    for (const row& c : rows) {
        DeleteFileW(record.c_str());
        run_result r = run(c.exe, c.arguments);
        EXPECT_FALSE(exists(record)) << c.name << ": " << records_text();
        for (const std::wstring& line : c.lines) EXPECT_TRUE(has(r.trace, line)) << c.name << ": " << line;
        EXPECT_TRUE(torv_test::directory_listing(outside.substr(0, outside.size() - 1)).empty())
            << c.name << ": written through the link";
        EXPECT_FALSE(exists(downloads + L"here.marker")) << c.name;
    }

    // A trace named through a link in the user's folder is not written there.
    run_result traced = run(host, L"-trace=\"" + box.root + L"\\linked\\trace.txt\"");
    EXPECT_TRUE(torv_test::directory_listing(victim.substr(0, victim.size() - 1)).empty())
        << "the trace was written through the link";
}

// The meta file that may steer an elevated run: the maker's own signed
// package in a working directory held as a run holds it.
TEST_F(elevated_orders, a_meta_file_of_the_packages_signer_in_a_held_working_directory_is_taken) {
    torv::work_directory work;
    ASSERT_TRUE(work.make());
    const bytes chosen =
        package(meta_xml("  <marker>installed.marker</marker>\n  <extract>payload.zip</extract>\n"),
                content_with_payload(plugins_zip(true, true)));
    const std::wstring meta_file = work.path() + L"\\meta.exe";
    ASSERT_TRUE(torv_test::write_file(meta_file, chosen.data(), chosen.size()));
    const std::wstring plain = put_package(package(meta_xml("  <marker>never.marker</marker>\n")));
    run_result r = run(plain, L"-meta-file=\"" + meta_file + L"\"");
    EXPECT_TRUE(has(r.trace, L"External meta file checked: signed by the package's own signer"));
    EXPECT_NE(records().find(L"elevated=1"), std::wstring::npos) << "the meta file's plug-in did not run";
    DeleteFileW(meta_file.c_str());
    const std::wstring path = work.path();
    work.keep();
    torv::remove_path(path.c_str());
}
