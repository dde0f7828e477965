// Sealed packages: a stub whose seal holds the digest of its storage, signed
// after sealing, takes only that storage; with <same-signer/> it starts only
// what its own certificate signed.

#if __has_include("archive/zip_reader.h")

#include <gtest/gtest.h>

#include "bootstrap_support.h"
#include "sealing_support.h"
#include "support/http_test_server.h"
#include "support/screen.h"
#include "support/zip_builder.h"

using namespace bootstrap_test;
using namespace sealing_test;
using torv_test::build_file;

namespace {

// The meta.xml of a test package. Its extract element names payload.zip, the inner archive that
// content_with_setup makes, so the two have to agree on that name.
std::string meta(bool same_signer) {
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<meta>\n  <marker>never.marker</marker>\n"
               "  <extract>payload.zip</extract>\n") +
           (same_signer ? "  <same-signer/>\n" : "") + "</meta>\n";
}

// Two archives, one in the other: setup.exe lies inside payload.zip, so a package has to unpack
// twice before there is something to start.
bytes content_with_setup(const bytes& setup) {
    return stored_zip({{"payload.zip", stored_zip({{"setup.exe", setup}, {"readme.txt", {'r'}}})}});
}

// What one package run left behind, gathered after its process has ended. child_started is read
// from the record file the helper was told to write, so it does not depend on the exit code.
struct sealed_run {
    DWORD code;
    std::vector<std::wstring> trace;
    bool child_started;
    std::vector<std::wstring> left_in_temp;
};

// Starts a package and collects its results. The serial number gives each run its own trace,
// record and temporary folder, so several runs can share a sandbox. The helper is told to exit
// with 5: that code means the child ran and its code was passed on, while 3 and 6 in the tests
// below are the package's own refusals.
sealed_run run(const sandbox& box, const std::wstring& exe, const std::wstring& extra = L"") {
    static int serial = 0;
    std::wstring tag = std::to_wstring(++serial);
    std::wstring trace = box.root + L"\\seal-" + tag + L".trace";
    std::wstring record = box.root + L"\\seal-" + tag + L".child";
    // A TEMP of its own: what is left there is this run's.
    std::wstring temp = box.dir(L"temp-" + tag);
    sealed_run r;
    {
        // The block limits the changed temporary folder to this one process; it is undone before
        // the results are read.
        temp_for_children children(temp);
        r.code = torv_test::run_process(exe, L"-no-progress --helper-exit=5 --trace=\"" + trace +
                                                 L"\" --helper-record=\"" + record + L"\" " + extra);
    }
    r.trace = trace_lines(trace);
    r.child_started = exists(record);
    r.left_in_temp = torv_test::directory_listing(temp);
    // Cleared only after the listing was taken, so that the result still names what the package
    // failed to remove.
    for (const std::wstring& name : r.left_in_temp) torv::remove_path((temp + L"\\" + name).c_str());
    return r;
}

// Reads the helper and has its counterpart from the second signer made once for the whole suite.
// The tests check ready first, because without that signature other_helper is empty and the cases
// built on it would prove nothing.
class sealed : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        helper = torv_test::read_file(build_file("helpers/setup_helper-signed.exe"));
        other_helper = helper_of_other_signer();
        ready = !other_helper.empty();
    }
    static inline bytes helper, other_helper;
    static inline bool ready = false;
};

}  // namespace

TEST_F(sealed, takes_its_own_storage_and_refuses_any_change_before_unpacking) {
    ASSERT_TRUE(ready) << "the second signer's helper could not be signed";
    sandbox box;
    // The stub is sealed for exactly these bytes. The cases below attach other storages to the
    // same stub, so the storage is the one thing that differs.
    const bytes good = storage_of(meta(false), content_with_setup(helper));
    ASSERT_TRUE(make_sealed_stub(good, "stub")) << "no seal block, or signing failed";

    sealed_run ok = run(box, attach("stub", good, "good"));
    EXPECT_EQ(ok.code, 5u);
    EXPECT_TRUE(ok.child_started);
    EXPECT_TRUE(
        in_order(ok.trace, {L"Sealed package: checking the storage against its seal", L"Seal matches"}));
    EXPECT_TRUE(ok.left_in_temp.empty());

    // A single blank after the closing tag leaves the meta description's meaning as it was, yet
    // the digest changes.
    bytes changed_meta = storage_of(meta(false) + " ", content_with_setup(helper));
    bytes changed_nested = good;
    // XOR with 1 flips the lowest bit, so the byte differs whatever its value was.
    changed_nested[changed_nested.size() - 200] ^= 1;  // in the nested archive's central directory
    // This setup.exe carries a signature too, from the second signer. The seal has to refuse it
    // before any signature is looked at.
    bytes changed_setup = storage_of(meta(false), content_with_setup(other_helper));
    struct {
        const char* name;
        bytes payload;
    } cases[] = {
        {"meta.xml", changed_meta}, {"nested archive", changed_nested}, {"setup.exe", changed_setup}};
    for (const auto& c : cases) {
        sealed_run r = run(box, attach("stub", c.payload, "changed"));
        EXPECT_EQ(r.code, 6u) << c.name;
        EXPECT_FALSE(r.child_started) << c.name;
        EXPECT_TRUE(r.left_in_temp.empty()) << c.name;
        EXPECT_TRUE(in_order(r.trace, {L"The storage does not match the seal",
                                       L"The package was changed after it was sealed. Exit."}))
            << c.name;
        // With a single line in the list, in_order just tells whether the trace contains it.
        EXPECT_FALSE(in_order(r.trace, {L"Loading XML..."})) << c.name << ": nothing of it is read";
    }
    // Signed again after packing: the storage is gone.
    sealed_run stripped = run(box, unix_file("stub.exe"));
    // A sealed stub with no storage ends with the same 6 as one with a changed storage; it does
    // not go on as an unsealed one.
    EXPECT_EQ(stripped.code, 6u);
}

TEST_F(sealed, same_signer_starts_only_what_the_packages_certificate_signed) {
    ASSERT_TRUE(ready) << "the second signer's helper could not be signed";
    sandbox box;
    // The third row is the control: the second signer's setup.exe starts when the meta description
    // does not ask for the same signer, so the refusal in the second row comes from that element
    // and not from a bad signature.
    struct {
        const char* name;
        bool same_signer;
        const bytes* setup;
        DWORD code;
    } cases[] = {
        {"own signer", true, &helper, 5},
        {"other signer", true, &other_helper, 3},
        {"other signer, not asked", false, &other_helper, 5},
    };
    for (const auto& c : cases) {
        bytes payload = storage_of(meta(c.same_signer), content_with_setup(*c.setup));
        // The payload differs from row to row, so the stub is sealed anew each time; the one from
        // the row before would end with 6 before any signer is compared.
        ASSERT_TRUE(make_sealed_stub(payload, "signer")) << c.name;
        sealed_run r = run(box, attach("signer", payload, "signer-package"));
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(r.child_started, c.code == 5) << c.name;
        // The expected code decides both flags: 5 means started and not refused, 3 means refused
        // and not started.
        EXPECT_EQ(in_order(r.trace, {L"Not signed by the package's own signer: refused"}), c.code == 3)
            << c.name;
        EXPECT_TRUE(r.left_in_temp.empty()) << c.name;
    }
    // An unsealed package cannot ask for it (its meta description is not
    // the maker's word): it changes nothing.
    std::string error;
    // The same request and the same foreign setup.exe that end with 3 in a sealed package, here on
    // the plain signed stub.
    bytes packed = torv::storage::pack(torv_test::read_file(build_file("torv-signed.exe")),
                                       storage_of(meta(true), content_with_setup(other_helper)), error);
    std::wstring unsealed = unix_file("unsealed.exe");
    ASSERT_TRUE(torv_test::write_file(unsealed, packed.data(), packed.size()));
    sealed_run r = run(box, unsealed);
    EXPECT_EQ(r.code, 5u);
    EXPECT_TRUE(in_order(r.trace, {L"Same signer ignored: the package is not sealed"}));
}

// The maker's one command: the native torv-pack seals the unsigned stub,
// runs the signing command and attaches the same storage.
TEST_F(sealed, one_torv_pack_command_makes_a_sealed_package_that_installs) {
    ASSERT_TRUE(ready) << "the second signer's helper could not be signed";
    sandbox box;
    const std::string folder = work_dir + "/one-payload";
    // The result is not checked, since the folder may be there from an earlier run; if it is
    // missing, writing setup.exe into it fails the test.
    CreateDirectoryW(torv_test::wine_path(folder).c_str(), nullptr);
    ASSERT_TRUE(
        torv_test::write_file(torv_test::wine_path(folder + "/setup.exe"), helper.data(), helper.size()));
    const std::string text = meta(true);
    ASSERT_TRUE(torv_test::write_file(unix_file("one-meta.xml"), text.data(), text.size()));
    // A package left by an earlier run would satisfy the exists check below even if torv-pack had
    // written nothing.
    DeleteFileW(unix_file("one.exe").c_str());
    const std::string keys = std::string(TORV_TEST_BINARY_DIR) + "/../signing";
    // {in} and {out} are left for torv-pack to fill in. The single quotes around the command below
    // hand it over as one argument.
    const std::string sign_command = std::string(TORV_TEST_SOURCE_DIR) + "/scripts/sign {in} {out} " + keys;
    // The stub given is the unsigned one: the seal is written into the stub, and a signature made
    // before that would no longer match.
    ASSERT_TRUE(
        torv_test::run_unix(std::string(TORV_HOST_PACK) + " pack --seal --sign-command '" + sign_command +
                                "' --stub " + TORV_TEST_BINARY_DIR + "/torv.exe --meta " + work_dir +
                                "/one-meta.xml --nest payload.zip=" + folder + " -o " + work_dir + "/one.exe",
                            60000));
    ASSERT_TRUE(exists(unix_file("one.exe"))) << "torv-pack made no package";
    sealed_run r = run(box, unix_file("one.exe"));
    EXPECT_EQ(r.code, 5u);
    EXPECT_TRUE(r.child_started);
    EXPECT_TRUE(in_order(
        r.trace, {L"Seal matches", L"Same signer: everything started must be signed as the package is"}));
    EXPECT_TRUE(r.left_in_temp.empty());
}

// The launched copy of a sealed stub loads the plug-ins of its
// configuration archive only when the package's certificate signed them.
TEST_F(sealed, same_signer_loads_only_plugins_that_the_packages_certificate_signed) {
    ASSERT_TRUE(ready) << "the second signer's helper could not be signed";
    static torv_test::http_test_server server;
    ASSERT_TRUE(server.available()) << "the test program must run inside tests/support/http_server.py";
    std::string examples = TORV_EXAMPLES_DIR;
    bytes own_master = torv_test::read_file(torv_test::wine_path(examples + "/master.torv"));
    // The unsigned master plug-in, signed by the second signer.
    bytes plain_master = torv_test::read_file(torv_test::wine_path(examples + "/unsigned/master.torv"));
    ASSERT_FALSE(plain_master.empty()) << "no unsigned example plug-in";
    ASSERT_TRUE(torv_test::write_file(unix_file("master.torv"), plain_master.data(), plain_master.size()));
    // The last argument selects the second signer. The result is a properly signed plug-in whose
    // certificate is not the package's.
    ASSERT_TRUE(sign("master.torv", "master-other.torv", true));
    bytes other_master = torv_test::read_file(unix_file("master-other.torv"));
    sandbox box;
    struct {
        const char* name;
        const bytes* master;
        bool loaded;
    } cases[] = {{"own signer", &own_master, true}, {"other signer", &other_master, false}};
    for (const auto& c : cases) {
        std::string config_name = std::string("sealed-config-") + (c.loaded ? "own" : "other") + ".zip";
        ASSERT_TRUE(server.put(config_name, [&] {
            bytes zip = torv_test::zip_builder()
                            .add("plugins/master.torv", std::string(c.master->begin(), c.master->end()))
                            .build();
            return std::string(zip.begin(), zip.end());
        }()));
        // The link becomes part of the meta description and so of the sealed storage, but the
        // archive behind it does not. The seal matches in both cases, and the plug-in's signer
        // alone decides.
        std::wstring link = server.url("/" + config_name);
        std::string text =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<meta>\n  <marker>here.marker</marker>\n"
            "  <same-signer/>\n  <content>" +
            std::string(link.begin(), link.end()) + "</content>\n</meta>\n";
        // There is no setup.exe in this storage; what gets started is the stub's own copy, which
        // then fetches the configuration archive.
        bytes payload = storage_of(text, stored_zip({{"readme.txt", {'r'}}}));
        ASSERT_TRUE(make_sealed_stub(payload, "plugin-stub")) << c.name;
        sealed_run r = run(box, attach("plugin-stub", payload, "plugin-package"), L"-master-exit-code=42");
        // The code 42 is asked for through the plug-in's option, so seeing it shows that the
        // plug-in was loaded and ran. For the refused plug-in the test requires just some other
        // code and prints it on failure.
        EXPECT_EQ(r.code == 42u, c.loaded) << c.name << ": " << r.code;
        EXPECT_EQ(in_order(r.trace, {L"Not signed by the package's own signer: refused"}), !c.loaded)
            << c.name;
        EXPECT_TRUE(r.left_in_temp.empty()) << c.name;
    }
}

#endif
