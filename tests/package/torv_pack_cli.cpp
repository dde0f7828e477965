// The builder's command line, as release checks use it (native build).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archive/solid_stream.h"
#include "archive/zip_reader.h"
#include "bytes/sha256.h"
#include "image_fixture.h"
#include "l10n/builtin_texts.h"
#include "package/seal_format.h"
#include "package/storage_writer.h"
#include "pe_fixture.h"
#include "support/zip_builder.h"

using namespace torv_fixture;

namespace {

// What one command line left behind: its exit code and both output streams, read whole. A code of
// -1 means that the shell did not end by exiting; it equals none of the codes the tests expect, so
// such a run fails their comparisons. In the rows below 0 goes with success, 1 with refused inputs
// or packages and 2 with a usage error.
struct outcome {
    int code;
    std::string out;
    std::string err;
};

// A scratch directory for the whole program, removed when it ends.
struct scratch {
    std::string path;
    scratch() {
        // mkdtemp writes the characters it picks over the X's, so the pattern has to be an array
        // of its own and not a string literal.
        char pattern[] = "/tmp/torv-pack-cli-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~scratch() { std::filesystem::remove_all(path); }
};

// The first call makes the directory and the whole process shares it; the destructor of the static
// object removes it at exit. Files of one test are therefore still there in the next, which is why
// many tests delete an output before a run that must not write it.
std::string work_dir() {
    static scratch dir;
    return dir.path;
}

std::string in_work(const std::string& name) { return work_dir() + "/" + name; }

// The file is taken as bytes, without any change of line ends. A path that cannot be opened gives
// an empty string, just as an empty file does, so comparing two results says something once the
// runs that wrote the files are known to have succeeded.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spill(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}
void spill(const std::string& path, const bytes& b) { spill(path, std::string(b.begin(), b.end())); }

// before: shell commands run first in the same shell (a ulimit).
outcome run(const std::string& arguments, const std::string& before = "") {
    // Both streams go to two fixed files that the next run overwrites, so they are read into the
    // result before this function returns. Runs therefore have to follow one another: two at the
    // same time would mix their output.
    std::string out = in_work("stdout"), err = in_work("stderr");
    // The line goes through a shell. Quotes inside arguments work as on a command line, and paths
    // are put in unquoted, so they must hold no spaces. A ulimit in before binds this shell and
    // the builder it starts, and is gone with them.
    std::string command = before + std::string(TORV_PACK_BINARY) + " " + arguments + " >" + out + " 2>" + err;
    int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

// The stub of the cross build, signed at build time, and the keys it was
// signed with: packages that the system's tools can sign again, and a
// setup.exe whose signature matches its bytes.
std::string signed_stub() { return std::string(TORV_TEST_BINARY_DIR) + "/../win32/torv-signed.exe"; }
// The folder with the key and the certificate chain (cs.key and chain.crt) that the signing script
// and osslsigncode are given in the tests below.
std::string signing_keys() { return std::string(TORV_TEST_BINARY_DIR) + "/../signing"; }

// A configuration link: with it a package that delivers no setup.exe still
// runs something (the configuration archive's plug-ins).
const std::string config_link = "<content>https://127.0.0.1/config.zip</content>";

// An archive without entries: the end of central directory record alone.
std::string empty_zip() { return std::string("PK\5\6", 4) + std::string(18, '\0'); }

// The small image built in memory, with a certificate table and no storage. It serves where the
// layout alone counts; tests that need a signature matching its bytes take the file of
// signed_stub() instead.
bytes stub() {
    pe_layout layout;
    layout.with_storage = false;
    return build_pe(layout);
}

// The content archive of the package exe, which verify passes, as extract
// writes it into dir.
std::string verified_content(const std::string& exe, const std::string& dir) {
    // Verification comes first, as a package that fails it says little about its content. Index 1
    // is the content archive, since meta.xml takes index 0. The file in dir is overwritten by the
    // next call with the same dir, but the returned string stays.
    outcome verified = run("verify " + exe);
    EXPECT_EQ(verified.code, 0) << verified.err;
    EXPECT_EQ(run("extract " + exe + " 1 " + dir + "/content.zip").code, 0);
    return slurp(dir + "/content.zip");
}

// SetUp runs before each test and puts the same three inputs back, because several tests write a
// meta.xml of their own under the same name. The sizes are known: <meta/> has 7 bytes and the
// archive without entries 4 + 18 = 22.
class torv_pack_cli : public ::testing::Test {
protected:
    void SetUp() override {
        spill(in_work("stub.exe"), stub());
        spill(in_work("meta.xml"), std::string("<meta/>"));
        spill(in_work("content.zip"), empty_zip());
    }
};

TEST_F(torv_pack_cli, packs_lists_and_extracts) {
    outcome packed = run("pack --stub " + in_work("stub.exe") + " --meta " + in_work("meta.xml") +
                         " --content " + in_work("content.zip") + " -o " + in_work("out.exe") + " --quiet");
    ASSERT_EQ(packed.code, 0) << packed.err;
    // <meta/> has no <marker>, which draws a warning in the row missing_marker further down.
    // Nothing on standard error therefore also shows that --quiet holds warnings back.
    EXPECT_TRUE(packed.err.empty());

    outcome listed = run("list " + in_work("out.exe"));
    EXPECT_EQ(listed.code, 0) << listed.err;
    // A line of list is index, size in bytes and name. meta.xml comes first and the content
    // second, and these are the numbers that extract takes below.
    EXPECT_EQ(listed.out, "0 7 meta.xml\n1 22 content.zip\n");

    ASSERT_EQ(run("extract " + in_work("out.exe") + " 1 " + in_work("back.zip")).code, 0);
    EXPECT_EQ(slurp(in_work("back.zip")), slurp(in_work("content.zip")));
    ASSERT_EQ(run("extract " + in_work("out.exe") + " 0 " + in_work("back.xml")).code, 0);
    EXPECT_EQ(slurp(in_work("back.xml")), "<meta/>");
}

TEST_F(torv_pack_cli, content_is_optional_and_packing_a_packed_file_replaces_its_storage) {
    // The options stand in another order than in the test above, and the pack has to succeed all
    // the same.
    ASSERT_EQ(run("pack --content " + in_work("content.zip") + " --stub " + in_work("stub.exe") + " -o " +
                  in_work("one.exe") + " --meta " + in_work("meta.xml"))
                  .code,
              0);
    // The packed one.exe now serves as the stub, and no content is given. Its old storage has to
    // go as a whole: the list names meta.xml alone, and the comparison with three.exe, made from
    // the bare stub, shows that no other byte of it stayed.
    ASSERT_EQ(run("pack --stub " + in_work("one.exe") + " --meta " + in_work("meta.xml") + " -o " +
                  in_work("two.exe"))
                  .code,
              0);
    EXPECT_EQ(run("list " + in_work("two.exe")).out, "0 7 meta.xml\n");
    ASSERT_EQ(run("pack --stub " + in_work("stub.exe") + " --meta " + in_work("meta.xml") + " -o " +
                  in_work("three.exe"))
                  .code,
              0);
    EXPECT_EQ(slurp(in_work("two.exe")), slurp(in_work("three.exe")));
}

TEST_F(torv_pack_cli, help_goes_to_standard_output) {
    outcome help = run("--help");
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("torv-pack pack --stub STUB.exe --meta META.xml [--content CONTENT.zip|FOLDER]"),
              std::string::npos);
    EXPECT_NE(help.out.find("torv-pack list [--json] PACKED.exe"), std::string::npos);
    EXPECT_NE(help.out.find("torv-pack verify [--strict] [--json] [--allow-http] PACKED.exe"),
              std::string::npos);
    EXPECT_NE(help.out.find("[--content-archive CONFIG.zip] [--allow-http]"), std::string::npos);
    EXPECT_NE(help.out.find("exit codes: 0 done; 1 the inputs or the package are wrong"), std::string::npos);
    // -h and "help" give the whole text; --version is no command.
    for (const char* call : {"-h", "help", "unpack --help"})
        EXPECT_EQ(run(call).out, help.out) << call;
    // A request for help is answered before the command's name is judged: unpack is no command,
    // yet with --help it gives the general text and ends with 0.
    EXPECT_EQ(run("unpack --help").code, 0);
    // A command's help: its usage lines, what it does and the options, the
    // same however it is asked for, and nothing of the other commands.
    struct command_help {
        const char* command;
        const char* usage_line;
        const char* paragraph;
        // A piece of some other command's part of the help. Finding it would mean that the text
        // was not cut down to the command asked about.
        const char* not_in_it;
    };
    const command_help commands[] = {
        {"pack", "  torv-pack pack --seal --sign-command", "--seal   pack seals the unsigned stub",
         "list     prints"},
        {"seal", "  torv-pack seal --stub UNSIGNED.exe", "seal     writes the digest", "pack     checks"},
        {"brand", "  torv-pack brand --show FILE.exe", "BRANDING (any of them", "verify   runs"},
        {"verify", "  torv-pack verify [--strict]", "verify   runs the same checks", "BRANDING"},
        {"list", "  torv-pack list [--json] PACKED.exe", "list     prints one line", "torv-pack pack"},
        {"extract", "  torv-pack extract PACKED.exe INDEX FILE", "extract  writes the data", "seal     "},
        {"attach", "  torv-pack attach --stub SIGNED.exe", "attach   pack onto a sealed", "brand    "},
    };
    // One text has to come back from all three ways of asking: help COMMAND, COMMAND --help and
    // COMMAND -h. The line with the exit codes belongs to each command's help, whatever else is
    // left out.
    for (const command_help& c : commands) {
        outcome asked = run(std::string("help ") + c.command);
        EXPECT_EQ(asked.code, 0) << c.command;
        EXPECT_NE(asked.out.find(c.usage_line), std::string::npos) << c.command << ": " << asked.out;
        EXPECT_NE(asked.out.find(c.paragraph), std::string::npos) << c.command << ": " << asked.out;
        EXPECT_NE(asked.out.find("exit codes: 0 done"), std::string::npos) << c.command;
        EXPECT_EQ(asked.out.find(c.not_in_it), std::string::npos) << c.command << ": " << asked.out;
        EXPECT_EQ(run(std::string(c.command) + " --help").out, asked.out) << c.command;
        EXPECT_EQ(run(std::string(c.command) + " -h").out, asked.out) << c.command;
    }
    // Other than unpack --help above, this asks for the help of a command that does not exist.
    // That is a usage error: exit code 2 and two lines, the second of which says where the help
    // is.
    outcome unknown = run("help unpack");
    EXPECT_EQ(unknown.code, 2);
    EXPECT_EQ(unknown.err, "torv-pack: error: help takes one command: unpack\nsee torv-pack --help\n");
    outcome version = run("--version");
    EXPECT_EQ(version.code, 0);
    // The ten characters compared are the program's name and the space behind it; what follows is
    // looked at in the next test.
    EXPECT_EQ(version.out.compare(0, 10, "torv-pack "), 0) << version.out;
    EXPECT_NE(help.out.find("torv-pack extract PACKED.exe INDEX FILE"), std::string::npos);
}

// A copy of the builder at program (under the work directory), made executable.
std::string place_builder(const std::string& program) {
    // The builder looks for its stub relative to its own place, so a test of that search needs
    // real copies in folders laid out like an installation. Overwriting lets a copy from an
    // earlier call under the same name be replaced.
    const std::string path = in_work(program);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file(TORV_PACK_BINARY, path, std::filesystem::copy_options::overwrite_existing);
    return path;
}

// Does what run does, for a copy of the builder given by its full path. Both use the same two
// files for the output, which is fine as each outcome already holds its text as strings.
outcome run_builder(const std::string& program, const std::string& arguments) {
    std::string out = in_work("stdout"), err = in_work("stderr");
    int status = std::system((program + " " + arguments + " >" + out + " 2>" + err).c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

// Without --stub, torv-pack takes the stub that came with it: beside it (a
// release archive), in ../share/torv/ (the .deb) or the cross build beside the
// native one; --version names it with its SHA-256, --verbose says it is taken.
TEST_F(torv_pack_cli, the_stub_that_came_with_torv_pack_is_found_named_and_hashed) {
    // The version is the first line of VERSION. Without a newline find gives npos, and substr then
    // takes the text to its end, so both forms of the file work.
    std::string version = slurp(std::string(TORV_TEST_SOURCE_DIR) + "/VERSION");
    version = version.substr(0, version.find('\n'));
    ASSERT_FALSE(version.empty());
    const std::string stub_bytes = slurp(in_work("stub.exe"));
    // The digest is taken from the stub's bytes here, apart from the builder, so the line that
    // --version prints is checked against a second computation.
    const std::string digest = torv::to_hex(torv::sha256_of(stub_bytes.data(), stub_bytes.size()));
    struct layout {
        const char* name;
        const char* program;
        const char* stub;  // nullptr: none
    };
    // Each program path fits its stub path by one step of the search. From came/usr/bin the step
    // ../share/torv/ leads to came/usr/share/torv/torv.exe, and from came/build/host the step
    // ../win32/ leads to came/build/win32/torv.exe. The last layout has a folder to itself, where
    // no step leads to a stub.
    const layout layouts[] = {
        {"release_archive", "came/zip/torv-pack", "came/zip/torv.exe"},
        {"installed", "came/usr/bin/torv-pack", "came/usr/share/torv/torv.exe"},
        {"build_tree", "came/build/host/torv-pack", "came/build/win32/torv.exe"},
        {"none", "came/alone/torv-pack", nullptr},
    };
    spill(in_work("explicit-meta.xml"), std::string("<meta/>"));
    // The package to compare with: the same inputs, but the stub named on the command line. Each
    // layout that has a stub must give these bytes, since its torv.exe is a copy of stub.exe.
    ASSERT_EQ(run("pack --quiet --stub " + in_work("stub.exe") + " --meta " + in_work("meta.xml") + " -o " +
                  in_work("explicit.exe"))
                  .code,
              0);
    for (const layout& l : layouts) {
        const std::string program = place_builder(l.program);
        if (l.stub != nullptr) {
            std::filesystem::create_directories(std::filesystem::path(in_work(l.stub)).parent_path());
            spill(in_work(l.stub), stub_bytes);
        }
        outcome v = run_builder(program, "--version");
        EXPECT_EQ(v.code, 0) << l.name;
        EXPECT_EQ(v.out.find("torv-pack " + version + " (commit "), 0u) << l.name << ": " << v.out;
        // With a stub, --version prints two lines, path and digest, and both must stand together
        // as given here. Without one it still succeeds, with a single line that says what to do.
        const std::string named = l.stub == nullptr
                                      ? "stub: none beside torv-pack (give --stub)\n"
                                      : "stub: " + in_work(l.stub) + "\nstub sha256: " + digest + "\n";
        EXPECT_NE(v.out.find(named), std::string::npos) << l.name << ": " << v.out;

        // One output name serves all layouts. Without this removal the last one, which must write
        // nothing, would find the package of the layout before it.
        std::filesystem::remove(in_work("came.exe"));
        // --verbose is needed for the line that names the stub taken; that line is how the test
        // sees that the search, and not some default, chose this path.
        outcome packed = run_builder(
            program, "pack --verbose --meta " + in_work("meta.xml") + " -o " + in_work("came.exe"));
        if (l.stub == nullptr) {
            EXPECT_EQ(packed.code, 2) << l.name;
            EXPECT_NE(packed.err.find("torv-pack: error: no --stub given, and no stub came with torv-pack"),
                      std::string::npos)
                << l.name << ": " << packed.err;
            EXPECT_FALSE(std::filesystem::exists(in_work("came.exe"))) << l.name;
            // The rest of the loop looks at a package, and this layout has made none.
            continue;
        }
        EXPECT_EQ(packed.code, 0) << l.name << ": " << packed.err;
        EXPECT_NE(
            packed.err.find("torv-pack: stub " + in_work(l.stub) + " (the one that came with torv-pack)"),
            std::string::npos)
            << l.name << ": " << packed.err;
        // Whole files are compared inside EXPECT_TRUE on purpose: EXPECT_EQ would print both of
        // them, bytes and all, when they differ.
        EXPECT_TRUE(slurp(in_work("came.exe")) == slurp(in_work("explicit.exe"))) << l.name;
    }
    std::filesystem::remove_all(in_work("came"));

    // The build tree's own stub: brand and seal take the cross build's torv.exe.
    const std::string built = std::string(TORV_TEST_BINARY_DIR) + "/../win32/torv.exe";
    ASSERT_TRUE(std::ifstream(built).good()) << built << " is built by the cross build";
    // Each command runs twice, first with the path of the stub and then without --stub. Equal
    // output shows that the file found is the file named. The builder used here is the one in the
    // build tree, whose neighbour is the cross build.
    for (const std::string& command :
         std::vector<std::string>{"brand --product-name Widget", "seal --meta " + in_work("meta.xml")}) {
        ASSERT_EQ(run(command + " --stub " + built + " -o " + in_work("given.exe")).code, 0) << command;
        outcome taken = run(command + " --verbose -o " + in_work("taken.exe"));
        EXPECT_EQ(taken.code, 0) << command << ": " << taken.err;
        EXPECT_NE(taken.err.find("(the one that came with torv-pack)"), std::string::npos) << taken.err;
        EXPECT_TRUE(slurp(in_work("taken.exe")) == slurp(in_work("given.exe"))) << command;
    }
}

// A call that has to fail. arguments is a string because it is put together from paths at run
// time; message is a piece of the expected error text, found anywhere on standard error.
struct failing_call {
    const char* name;
    std::string arguments;
    const char* message;
};

TEST_F(torv_pack_cli, errors_go_to_standard_error_with_a_non_zero_exit) {
    // Machine 0x8664 and magic 0x20B are changed together, so the file is a consistent 64-bit
    // image and not a mixture of two kinds.
    bytes amd64 = stub();
    put16(amd64, pe_at + 4, 0x8664);
    put16(amd64, pe_at + 24, 0x20B);
    spill(in_work("amd64.exe"), amd64);
    bytes unsigned_stub = stub();
    // The directory entry is cleared and the table is cut off. With the entry alone cleared, the
    // old table would stay behind as bytes that no header accounts for.
    put32(unsigned_stub, pe_at + 0x98, 0);
    put32(unsigned_stub, pe_at + 0x9C, 0);
    unsigned_stub.resize(table_at);
    spill(in_work("unsigned.exe"), unsigned_stub);
    bytes trailing = stub();
    trailing.push_back(0);
    spill(in_work("trailing.exe"), trailing);
    spill(in_work("empty.xml"), std::string());
    // This piece ends with -o, so a row that appends it is a complete call. What then fails is the
    // stub named in that row and not a missing option.
    std::string meta = " --meta " + in_work("meta.xml") + " -o " + in_work("x.exe");

    const failing_call calls[] = {
        {"no_command", "", "no command given"},
        {"unknown_command", "unpack x", "unknown command"},
        {"pack_without_output", "pack --stub " + in_work("stub.exe") + " --meta " + in_work("meta.xml"),
         "pack needs --meta and -o"},
        {"option_without_value", "pack --stub", "needs a value"},
        {"unknown_option", "pack --stub a --meta b -o c --zip d", "unknown argument"},
        {"missing_stub", "pack --stub " + in_work("none.exe") + meta, "cannot read the stub"},
        {"pe32_plus_stub", "pack --stub " + in_work("amd64.exe") + meta, "not a PE32 image for i386"},
        {"unsigned_stub", "pack --stub " + in_work("unsigned.exe") + meta, "no certificate table"},
        {"table_not_ending_the_file", "pack --stub " + in_work("trailing.exe") + meta,
         "does not end the file"},
        {"empty_meta",
         "pack --stub " + in_work("stub.exe") + " --meta " + in_work("empty.xml") + " -o " + in_work("x.exe"),
         "is empty"},
        {"list_without_storage", "list " + in_work("stub.exe"), "no storage"},
        {"list_two_files", "list a b", "exactly one file"},
        {"extract_bad_index", "extract " + in_work("stub.exe") + " -1 " + in_work("x"), "not an index"},
    };
    // The exit code is only required to differ from 0, as the rows mix usage errors with bad
    // inputs. In extract_bad_index the package is a stub without storage, yet the message is about
    // the index: the number is judged before the storage is missed. Standard output stays empty,
    // so a script that reads it gets no error text as data.
    for (const failing_call& c : calls) {
        outcome o = run(c.arguments);
        EXPECT_NE(o.code, 0) << c.name;
        EXPECT_TRUE(o.out.empty()) << c.name;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << c.name << ": " << o.err;
    }
    EXPECT_FALSE(std::ifstream(in_work("x.exe")).good());  // nothing written on failure
}

TEST_F(torv_pack_cli, extract_refuses_an_index_past_the_entries) {
    ASSERT_EQ(run("pack --stub " + in_work("stub.exe") + " --meta " + in_work("meta.xml") + " -o " +
                  in_work("one.exe"))
                  .code,
              0);
    // one.exe was packed without content and holds the one entry 0, so 1 is the first index past
    // the end.
    outcome o = run("extract " + in_work("one.exe") + " 1 " + in_work("out.bin"));
    EXPECT_NE(o.code, 0);
    EXPECT_NE(o.err.find("no entry 1"), std::string::npos) << o.err;
}

}  // namespace

namespace {

std::string zip_text(const torv_test::zip_builder& zip) {
    std::vector<std::uint8_t> b = zip.build();
    return std::string(b.begin(), b.end());
}

// The archive with every entry's method (local and central) set to method.
std::string with_method(std::string zip, std::uint16_t method) {
    // Looks for both kinds of header at each byte of the archive. The method stands 8 bytes into a
    // local header and 10 into a central one, and the condition at + 12 <= size keeps both places
    // inside the string. Only the low byte is written, which is enough for methods below 256, such
    // as the 12 (bzip2) used below. Data that happened to hold such a signature would be changed
    // too, so the entries given to it are short plain text.
    for (std::size_t at = 0; at + 12 <= zip.size(); ++at) {
        if (zip.compare(at, 4, "PK\3\4") == 0) zip[at + 8] = static_cast<char>(method);
        if (zip.compare(at, 4, "PK\1\2") == 0) zip[at + 10] = static_cast<char>(method);
    }
    return zip;
}

// The eight bytes of the PNG signature and a few dots. There is no zero byte in it, so it can be
// passed as a C string without being cut.
const char png_bytes[] = "\x89PNG\r\n\x1A\n....";

// A content archive with one entry, payload.zip, which is the given archive. That is the shape the
// <extract>payload.zip</extract> rows need: the outer archive is the content, the inner one is
// what gets unpacked.
std::string nested(const torv_test::zip_builder& inner) {
    return zip_text(torv_test::zip_builder().add("payload.zip", zip_text(inner)));
}

// One meta.xml, with or without content, and how the pack must end. code 0 with a message means a
// warning, and code 0 without one looks at the exit code and the package alone.
struct input_row {
    const char* name;
    std::string meta;
    std::string content;  // empty: no --content
    int code;
    std::string message;  // the start of standard error after "torv-pack: "
};

}  // namespace

// What would fail on the user's machine fails the pack, with one line that
// names the file and the element or entry; what only surprises is a warning.
TEST_F(torv_pack_cli, inputs_that_the_stub_would_not_use_are_refused_before_anything_is_written) {
    const std::string marker = "<marker>m</marker>";
    const std::string meta_x = in_work("m.xml"), zip_x = in_work("c.zip");
    // A content archive that is fine in itself and has one entry. The rows that name payload.zip,
    // logo.png or catalog.xml use it, so what is missing is the entry and not the archive.
    torv_test::zip_builder with_splash;
    with_splash.add("splash.png", png_bytes);
    ASSERT_TRUE(std::ifstream(signed_stub()).good()) << signed_stub() << " is built by the cross build";
    const std::string signed_setup = slurp(signed_stub());
    // The counterpart to signed_setup: a setup.exe whose certificate table is gone from both the
    // directory and the file. The nested rows use it as setup.exe and as a plug-in.
    bytes unsigned_setup = stub();
    put32(unsigned_setup, pe_at + 0x98, 0);
    put32(unsigned_setup, pe_at + 0x9C, 0);
    unsigned_setup.resize(table_at);
    // The rows go from a bad meta.xml over bad content to warnings. The UTF-16 text is given with
    // its length, 2 + 7 * 2 = 16, because it holds zero bytes that would end a C string. Setup.EXE
    // and b.TORV pass with capitals in their names, and bin\x from plugins-dir is matched with the
    // entry bin/x/b.TORV. The typo and nsev rows carry config_link, so the package has something
    // to run and the warning is what remains.
    const input_row rows[] = {
        {"not_well_formed", "<meta><marker>m</meta>", "", 1, "error: " + meta_x + ": is not well-formed XML"},
        {"utf16_from_notepad", std::string("\xFF\xFE<\0m\0e\0t\0a\0/\0>\0", 16), "", 1,
         "error: " + meta_x + ": is UTF-16"},
        {"latin1_text", "<meta>" + marker + "<title>caf\xE9</title></meta>", "", 1,
         "error: " + meta_x + ": is not UTF-8"},
        {"other_root", "<package>" + marker + "</package>", "", 1,
         "error: " + meta_x + ": the root element is <package>, not <meta>"},
        {"doctype", "<!DOCTYPE meta [<!ENTITY e \"x\">]><meta>" + marker + "</meta>", "", 1,
         "error: " + meta_x + ": has a DOCTYPE"},
        {"extract_without_content", "<meta>" + marker + "<extract>payload.zip</extract></meta>", "", 1,
         "error: " + meta_x +
             ": <extract>payload.zip</extract> at line 1: the package has no content archive"},
        {"extract_missing", "<meta>" + marker + "<extract>payload.zip</extract></meta>",
         zip_text(with_splash), 1,
         "error: " + meta_x + ": <extract>payload.zip</extract> at line 1: the content archive " + zip_x +
             " has no entry payload.zip"},
        {"splash_missing", "<meta>" + marker + "<splash>logo.png</splash></meta>", zip_text(with_splash), 1,
         "error: " + meta_x + ": <splash>logo.png</splash> at line 1: the content archive"},
        {"localization_missing", "<meta>" + marker + "<localization>catalog.xml</localization></meta>",
         zip_text(with_splash), 1,
         "error: " + meta_x + ": <localization>catalog.xml</localization> at line 1"},
        {"splash_not_png", "<meta>" + marker + "<splash>s.bmp</splash></meta>",
         zip_text(torv_test::zip_builder().add("s.bmp", "BM....")), 1,
         "error: " + zip_x + ": s.bmp: is not a PNG picture"},
        {"catalog_not_xml", "<meta>" + marker + "<localization>c.xml</localization></meta>",
         zip_text(torv_test::zip_builder().add("c.xml", "<catalog locale='1033'>")), 1,
         "error: " + zip_x + ": c.xml: is not well-formed XML"},
        {"content_not_zip", "<meta>" + marker + "</meta>", "PK\5\6zipzip", 1,
         "error: " + zip_x + ": not a ZIP archive"},
        {"nested_bzip2_entry", "<meta>" + marker + "<extract>payload.zip</extract></meta>",
         zip_text(torv_test::zip_builder().add(
             "payload.zip", with_method(zip_text(torv_test::zip_builder().add("a.txt", "aaaa")), 12))),
         1, "error: " + zip_x + ": payload.zip: unsupported entry: a.txt uses compression method 12"},
        {"nested_climbing_name", "<meta>" + marker + "<extract>payload.zip</extract></meta>",
         nested(torv_test::zip_builder().add("../evil.txt", "x")), 1,
         "error: " + zip_x + ": payload.zip: unsafe path in archive (parent directory): ../evil.txt"},
        {"nested_device_name", "<meta>" + marker + "<extract>payload.zip</extract></meta>",
         nested(torv_test::zip_builder().add("bin/aux.txt", "x")), 1,
         "error: " + zip_x + ": payload.zip: unsafe path in archive (device name): bin/aux.txt"},
        {"nested_names_one_file", "<meta>" + marker + "<extract>payload.zip</extract></meta>",
         nested(torv_test::zip_builder().add("a.txt", "1").add("A.TXT", "2")), 1,
         "error: " + zip_x + ": payload.zip: damaged archive: the entries"},
        {"nested_not_zip", "<meta>" + marker + "<extract>payload.zip</extract></meta>",
         zip_text(torv_test::zip_builder().add("payload.zip", "not a zip")), 1,
         "error: " + zip_x + ": payload.zip: not a ZIP archive"},
        {"nested_unsigned_setup", "<meta>" + marker + "<extract>payload.zip</extract></meta>",
         nested(torv_test::zip_builder().add("setup.exe",
                                             std::string(unsigned_setup.begin(), unsigned_setup.end()))),
         1, "error: " + zip_x + ": payload.zip: setup.exe has no certificate table"},
        {"nested_signed_setup", "<meta>" + marker + "<extract>payload.zip</extract></meta>",
         nested(torv_test::zip_builder().add("Setup.EXE", signed_setup)), 0, ""},
        {"marker_unpacked_and_no_plugin",
         "<meta>" + marker + config_link + "<extract>payload.zip</extract></meta>",
         nested(torv_test::zip_builder().add("m", "marker")), 1,
         "error: " + meta_x +
             ": nothing to run: no nested archive delivers setup.exe or a plug-in "
             "(plugins/*.torv), and the marker m is unpacked, so the package's own copy finds it and runs no "
             "plug-in (a <content> link is then not used); put setup.exe in a --nest folder"},
        {"plugins_without_marker", "<meta>" + marker + "<extract>payload.zip</extract></meta>",
         nested(torv_test::zip_builder().add("plugins/a.torv", signed_setup)), 1,
         "error: " + meta_x +
             ": no nested archive delivers the marker m beside payload.zip: plugins/a.torv, and there is no "
             "<content> link"},
        {"plugins_and_marker", "<meta>" + marker + "<extract>payload.zip</extract></meta>",
         nested(torv_test::zip_builder().add("m/").add("plugins/a.torv", signed_setup)), 0, ""},
        {"plugins_elsewhere",
         "<meta>" + marker +
             "<getopt name='plugins-dir'>bin\\x</getopt><extract>payload.zip</extract></meta>",
         nested(torv_test::zip_builder()
                    .add("m")
                    .add("plugins/a.torv", "not even a PE")
                    .add("bin/x/b.TORV", signed_setup)),
         0, ""},
        {"unsigned_plugin", "<meta>" + marker + "<extract>payload.zip</extract></meta>",
         nested(torv_test::zip_builder().add("m").add(
             "plugins/a.torv", std::string(unsigned_setup.begin(), unsigned_setup.end()))),
         1,
         "error: " + zip_x +
             ": payload.zip: plugins/a.torv has no certificate table (it is not signed): "
             "the stub does not load it"},
        {"setup_below_the_top", "<meta>" + marker + "<extract>payload.zip</extract></meta>",
         nested(torv_test::zip_builder().add("bin/setup.exe", signed_setup)), 1,
         "error: " + meta_x +
             ": nothing to run: no nested archive delivers setup.exe or a plug-in "
             "(plugins/*.torv), and there is no <content> link (payload.zip: bin/setup.exe is "
             "not at the top of its nested archive, where the stub looks for it)"},
        {"missing_marker", "<meta/>", "", 0,
         "warning: " + meta_x +
             ": no <marker>: without administrator rights the package runs as a plug-in host and unpacks "
             "nothing; elevated, it unpacks and launches as with a marker, and its started copy hosts the "
             "plug-ins"},
        {"empty_marker", "<meta><marker/></meta>", "", 0,
         "warning: " + meta_x + ": <marker> is empty at line 1: it names the package's own directory"},
        {"typo", "<meta>" + marker + config_link + "\n<titel>Setup</titel></meta>", "", 0,
         "warning: " + meta_x +
             ": unknown element <titel> at line 2: the stub ignores it (did you mean <title>?)"},
        {"nsev_from_meta", "<meta>" + marker + config_link + "<getopt name=\"nsev\"/></meta>", "", 0,
         "warning: " + meta_x + ": <getopt name=\"nsev\"> at line 1: the stub ignores it"},
    };
    for (const input_row& row : rows) {
        spill(meta_x, row.meta);
        std::string args =
            "pack --stub " + in_work("stub.exe") + " --meta " + meta_x + " -o " + in_work("x.exe");
        // No text means no --content at all, which is another case than an archive without
        // entries.
        if (!row.content.empty()) {
            spill(zip_x, row.content);
            args += " --content " + zip_x;
        }
        // The rows share one output name, so an earlier row's package has to go before its
        // presence or absence can say something about this run.
        std::remove(in_work("x.exe").c_str());
        outcome o = run(args);
        EXPECT_EQ(o.code, row.code) << row.name << ": " << o.err;
        // The comparison covers only the start of standard error. For a row without a message
        // expected is empty, compare looks at zero characters and passes, so that row does not
        // judge what is printed.
        std::string expected = row.message.empty() ? std::string() : "torv-pack: " + row.message;
        EXPECT_EQ(o.err.compare(0, expected.size(), expected), 0) << row.name << ": " << o.err;
        if (row.code != 0) {
            // A refusal is one line. A second one would mean that the run went on after the first
            // error or explained itself twice.
            EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << row.name << ": " << o.err;
            EXPECT_FALSE(std::ifstream(in_work("x.exe")).good()) << row.name;
        } else {
            EXPECT_TRUE(std::ifstream(in_work("x.exe")).good()) << row.name;
            // A warning stops a strict pack.
            if (!expected.empty()) {
                // The same call with --strict has to fail because of the warning alone, since the
                // run just above succeeded with the same inputs.
                EXPECT_EQ(run(args + " --strict").code, 1) << row.name;
            }
        }
    }
}

namespace {

// Names of the scratch and temporary files that a run makes beside its
// output; none may stay behind.
std::vector<std::string> leftovers(const std::string& dir) {
    // Looks at the folder itself and not below it, because these files are made beside the output.
    // A name is recognised by a piece of it, as the rest varies from run to run. The callers
    // compare with an empty list, so a failure prints the names that stayed.
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name.find(".torv-pack-") != std::string::npos || name.find(".content-") != std::string::npos)
            found.push_back(name);
    }
    return found;
}

// A call and a text that standard error has to hold. The test below looks for it anywhere, while
// the verify test further down takes it as the start of the error line and puts its file name in
// arguments.
struct loss_row {
    const char* name;
    std::string arguments;
    std::string message;
};

}  // namespace

// The three ways a run used to destroy a file, and their kin: the output is
// an input under another spelling or through a link, or the run fails while
// a good package is in place.
TEST_F(torv_pack_cli, a_failing_run_leaves_every_file_that_was_there_as_it_was) {
    // Everything here lies in a folder of its own, emptied first, so that the search for leftovers
    // sees the files of this test alone.
    const std::string dir = in_work("loss");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The link gives the package something to run. Without it or a nested setup.exe a pack with a
    // marker is refused, and good.exe could not be made.
    spill(dir + "/meta.xml", "<meta><marker>m</marker>" + config_link + "</meta>");
    spill(dir + "/broken.xml", std::string("<meta><marker>m</meta>"));
    spill(dir + "/content.zip", zip_text(torv_test::zip_builder().add("a.txt", "a")));
    bytes bad_stub = stub();
    bad_stub.push_back(0);  // the table no longer ends the file
    spill(dir + "/bad-stub.exe", bad_stub);
    spill(dir + "/stub.exe", stub());
    // The good package that later rows aim their output at. It is made with the same stub,
    // meta.xml and content that they use, so they fail for the reason they name.
    ASSERT_EQ(run("pack --stub " + dir + "/stub.exe --meta " + dir + "/meta.xml --content " + dir +
                  "/content.zip -o " + dir + "/good.exe")
                  .code,
              0);
    // The target of the symbolic link is relative and therefore counts from the folder of the
    // link, not from the current directory of the test.
    std::filesystem::create_symlink("bad-stub.exe", dir + "/stub-link.exe");
    // A hard link has no target that could be followed: both names are equal. A comparison of
    // resolved paths would take them for two files, so this case needs a look at the file's
    // identity.
    std::filesystem::create_hard_link(dir + "/meta.xml", dir + "/meta-link.xml");
    // The two links are not listed, since their content is that of meta.xml and bad-stub.exe; a
    // write through a link shows there.
    const std::vector<std::string> files = {"meta.xml",     "broken.xml", "content.zip",
                                            "bad-stub.exe", "stub.exe",   "good.exe"};
    std::vector<std::string> before;
    for (const std::string& f : files) before.push_back(slurp(dir + "/" + f));

    const std::string meta = " --meta " + dir + "/meta.xml";
    // The first three rows name an input as the output, once by a detour through .. and ., once
    // through a symbolic link and once by a hard link. The next two fail while good.exe is the
    // output, and the last two are about extract, which must not write onto its own package and
    // must leave the target alone when the entry does not exist.
    const loss_row rows[] = {
        {"output_is_the_content_spelled_otherwise",
         "pack --stub " + dir + "/stub.exe" + meta + " --content " + dir + "/content.zip -o " + dir +
             "/../loss/./content.zip",
         "is the same file as --content"},
        {"output_is_the_invalid_stub_through_a_link",
         "pack --stub " + dir + "/bad-stub.exe" + meta + " -o " + dir + "/stub-link.exe",
         "is the same file as --stub"},
        {"output_is_the_meta_by_a_hard_link",
         "pack --stub " + dir + "/stub.exe" + meta + " -o " + dir + "/meta-link.xml",
         "is the same file as --meta"},
        {"invalid_stub_onto_a_good_package",
         "pack --stub " + dir + "/bad-stub.exe" + meta + " -o " + dir + "/good.exe", "does not end the file"},
        {"broken_meta_onto_a_good_package",
         "pack --stub " + dir + "/stub.exe --meta " + dir + "/broken.xml -o " + dir + "/good.exe",
         "error: " + dir + "/broken.xml: is not well-formed XML"},
        {"extract_onto_its_package", "extract " + dir + "/good.exe 1 " + dir + "/./good.exe",
         "is the same file as"},
        {"extract_of_a_missing_entry_onto_a_file", "extract " + dir + "/good.exe 7 " + dir + "/content.zip",
         "no entry 7"},
    };
    // The files are compared after each row and not at the end, so a failure names the call that
    // did the damage. They are not put back in between: once a file is changed, the rows after it
    // report it too.
    for (const loss_row& row : rows) {
        outcome o = run(row.arguments);
        EXPECT_EQ(o.code, 1) << row.name << ": " << o.err;
        EXPECT_NE(o.err.find(row.message), std::string::npos) << row.name << ": " << o.err;
        for (std::size_t i = 0; i < files.size(); ++i)
            EXPECT_TRUE(slurp(dir + "/" + files[i]) == before[i])
                << row.name << ": " << files[i] << " changed";
        EXPECT_EQ(leftovers(dir), std::vector<std::string>()) << row.name;
    }
}

// A full disk half-way through the package: the package that was there
// stays, and the part written is removed.
TEST_F(torv_pack_cli, a_full_disk_leaves_the_previous_package_in_place) {
    const std::string full = in_work("full-disk");
    std::filesystem::create_directories(full);
    // The builder has to meet a real end of space, so a file system of 1 MiB is mounted over the
    // folder. Without the right to mount, the test fails here and does not pass unseen.
    ASSERT_EQ(std::system(("mount -t tmpfs -o size=1m torv-pack-full " + full).c_str()), 0)
        << "mounting a small tmpfs needs root";
    // The destructor unmounts on each way out, including the ASSERTs below, which return from the
    // test. It is declared after the mount has succeeded, and it runs before the scratch directory
    // is removed at the end of the program.
    struct unmount {
        std::string path;
        ~unmount() { std::system(("umount " + path).c_str()); }
    } guard{full};
    spill(full + "/meta.xml", "<meta><marker>m</marker>" + config_link + "</meta>");
    // This package is small enough for the file system, so it is in place when the large one
    // fails.
    ASSERT_EQ(
        run("pack --stub " + in_work("stub.exe") + " --meta " + full + "/meta.xml -o " + full + "/setup.exe")
            .code,
        0);
    std::string before = slurp(full + "/setup.exe");
    // 1536 * 1024 bytes are 1.5 MiB, more than the whole file system holds, so the write has to
    // fail before the package is complete.
    std::string noise(1536 * 1024, '\0');
    std::uint32_t state = 12345;
    // A linear congruential generator whose unsigned arithmetic wraps by definition. Its high byte
    // is taken because the low bits of such a generator repeat after short periods. The data has
    // to look random so that compression could not bring it below 1 MiB, and the fixed start gives
    // the same bytes on each run.
    for (char& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
    // The large input lies outside the small file system, so the space runs out while the output
    // is written and not while the test prepares.
    spill(in_work("big.zip"), zip_text(torv_test::zip_builder().add("noise.bin", noise)));
    outcome o = run("pack --stub " + in_work("stub.exe") + " --meta " + full + "/meta.xml --content " +
                    in_work("big.zip") + " -o " + full + "/setup.exe");
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find("cannot write " + full + "/setup.exe"), std::string::npos) << o.err;
    EXPECT_TRUE(slurp(full + "/setup.exe") == before);
    EXPECT_EQ(leftovers(full), std::vector<std::string>());
}

// --opt=value and --opt value are the same; -o has the long name --output.
TEST_F(torv_pack_cli, options_take_their_value_after_an_equals_sign_too) {
    // Both packs get the same text and the same archive, so any difference between the files would
    // come from how the options were read.
    const std::string meta = "<meta><marker>m</marker>" + config_link + "</meta>";
    spill(in_work("m.xml"), meta);
    ASSERT_EQ(run("pack --stub " + in_work("stub.exe") + " --meta " + in_work("m.xml") + " --content " +
                  in_work("content.zip") + " -o " + in_work("spaced.exe"))
                  .code,
              0);
    outcome o = run("pack --stub=" + in_work("stub.exe") + " --meta=" + in_work("m.xml") +
                    " --content=" + in_work("content.zip") + " --output=" + in_work("equals.exe"));
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(o.err.empty()) << o.err;
    EXPECT_TRUE(slurp(in_work("spaced.exe")) == slurp(in_work("equals.exe")));
    // The JSON is compared whole, with its newline at the end: one object on one line, the entries
    // in their stored order, and 22 for the archive without entries. The size of meta.xml is taken
    // from the string, so the text above may change without this line.
    EXPECT_EQ(run("list --json " + in_work("equals.exe")).out,
              "{\"file\":\"" + in_work("equals.exe") +
                  "\",\"entries\":[{\"index\":0,\"size\":" + std::to_string(meta.size()) +
                  ",\"name\":\"meta.xml\"},{\"index\":1,\"size\":22,"
                  "\"name\":"
                  "\"content.zip\"}]}\n");
    outcome verbose = run("pack --verbose --stub=" + in_work("stub.exe") + " --meta=" + in_work("m.xml") +
                          " --output=" + in_work("verbose.exe"));
    EXPECT_EQ(verbose.code, 0);
    // find has to give 0, not just something other than npos: the line about the written file is
    // the first one, so no warning came before it.
    EXPECT_EQ(verbose.err.find("torv-pack: wrote " + in_work("verbose.exe") + ": "), 0u) << verbose.err;
    EXPECT_EQ(run("verify --quiet " + in_work("verbose.exe")).out, "");
    // --strict is a switch and takes no value, and --stub with nothing behind the sign has an
    // empty one. Both are usage errors, so they end with 2 and not with 1.
    EXPECT_EQ(run("pack --strict=yes").code, 2);
    EXPECT_EQ(run("pack --stub=").code, 2);
}

namespace {

// Flips one byte of the data stored as plain in the package (the storage
// holds it scrambled with the storage's byte).
bool damage(const std::string& path, const std::string& plain) {
    // Works on the file as it is stored: plain is scrambled in the same way and then searched for.
    // This finds data that lies uncompressed in the archive, and false tells the caller that it
    // does not or that the text is absent; the file is then left alone.
    std::string file = slurp(path);
    std::string scrambled = plain;
    for (char& c : scrambled) c = static_cast<char>(c ^ torv::storage::scramble_byte);
    std::size_t at = file.find(scrambled);
    if (at == std::string::npos) return false;
    // The middle byte of the text is hit, so the archive's headers stay whole. Scrambling is an
    // XOR, so a bit flipped in the stored byte is the same bit flipped in the plain one.
    file[at + plain.size() / 2] ^= 1;
    spill(path, file);
    return true;
}

}  // namespace

TEST_F(torv_pack_cli, verify_passes_a_good_package_and_names_a_re_signed_damaged_or_cut_one) {
    ASSERT_TRUE(std::ifstream(signed_stub()).good()) << signed_stub() << " is built by the cross build";
    ASSERT_TRUE(std::ifstream(signing_keys() + "/cs.key").good()) << "the build's test keys are missing";
    const std::string dir = in_work("verify");
    std::filesystem::create_directories(dir);
    spill(dir + "/meta.xml",
          "<meta><marker>m</marker>" + config_link + "<extract>payload.zip</extract></meta>");
    // damage searches the whole package and takes the first place found, so the text has to be
    // long enough to occur nowhere else.
    const std::string text = "a line that the package carries, long enough to be found again\n";
    // The text lies two archives deep, in a.txt inside payload.zip inside content.zip. Damage to
    // it can be seen by reading the nested archive and checking its entries.
    spill(dir + "/content.zip", nested(torv_test::zip_builder().add("a.txt", text)));
    // The real signed stub is used here, since the package is signed again below and a signing
    // tool has to accept the image.
    ASSERT_EQ(run("pack --stub " + signed_stub() + " --meta " + dir + "/meta.xml --content " + dir +
                  "/content.zip -o " + dir + "/good.exe")
                  .code,
              0);
    outcome good = run("verify " + dir + "/good.exe");
    EXPECT_EQ(good.code, 0) << good.err;
    EXPECT_EQ(good.out, dir + "/good.exe: ok\n");
    // A package without a seal gives false for both sealed and seal_matches, and ok is true all
    // the same: a seal is optional.
    EXPECT_EQ(run("verify --json " + dir + "/good.exe").out,
              "{\"file\":\"" + dir +
                  "/good.exe\",\"ok\":true,\"sealed\":false,\"seal_matches\":false,\"errors\":[],"
                  "\"warnings\":[]}\n");

    // Signing after packing: the normal last step of other installers' pipelines.
    ASSERT_EQ(std::system(("'" + std::string(TORV_TEST_SOURCE_DIR) + "/scripts/sign' " + dir + "/good.exe " +
                           dir + "/resigned.exe " + signing_keys())
                              .c_str()),
              0);
    std::filesystem::copy_file(dir + "/good.exe", dir + "/damaged.exe");
    ASSERT_TRUE(damage(dir + "/damaged.exe", text));
    // The headers still give the full length of the certificate table, so a file that lost its
    // last 100 bytes can be told from one without storage, and the message can name both sizes.
    std::string cut = slurp(dir + "/good.exe");
    spill(dir + "/cut.exe", cut.substr(0, cut.size() - 100));

    // For each row arguments is just the file to verify. Signing again replaces the certificate
    // table and with it the storage in it, which is why the re-signed file is reported like the
    // bare stub, as one without a package.
    const loss_row rows[] = {
        {"re_signed", dir + "/resigned.exe",
         "error: " + dir +
             "/resigned.exe: a stub without a package: no storage, only a signature (was the file signed "
             "after "
             "packing? Sign the stub, then pack)"},
        {"bare_stub", signed_stub(), "error: " + signed_stub() + ": a stub without a package"},
        {"damaged", dir + "/damaged.exe", "error: " + dir + "/good.exe"},
        {"cut_short", dir + "/cut.exe",
         "error: " + dir + "/cut.exe: cut short: " + std::to_string(cut.size() - 100) + " of " +
             std::to_string(cut.size()) + " bytes"},
    };
    for (const loss_row& row : rows) {
        outcome o = run("verify " + row.arguments);
        EXPECT_EQ(o.code, 1) << row.name;
        EXPECT_TRUE(o.out.empty()) << row.name << ": " << o.out;
        std::string expected = "torv-pack: " + row.message;
        // For the damaged file the line has to name the file itself and then the entry in which
        // the damage lies, content.zip, as the start of the message.
        if (std::string(row.name) == "damaged")
            expected = "torv-pack: error: " + dir + "/damaged.exe: content.zip";
        EXPECT_EQ(o.err.compare(0, expected.size(), expected), 0) << row.name << ": " << o.err;
    }
    // The reason behind the damaged row: the flipped bit leaves the archive readable, and the
    // checksum of the entry is what gives it away.
    EXPECT_NE(run("verify " + dir + "/damaged.exe").err.find("CRC error in"), std::string::npos);
}

// Two runs on one folder give the same bytes: entries in order, directories
// included, one time stamp, pictures and archives stored, text deflated.
TEST_F(torv_pack_cli, a_content_folder_becomes_the_same_archive_on_every_run) {
    const std::string dir = in_work("folder");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/content/docs/empty");
    std::filesystem::create_directories(dir + "/payload/bin");
    // 3000 equal bytes would compress well, so if this entry is stored it is because of its kind
    // and not because compressing failed to help.
    spill(dir + "/content/splash.png", std::string(png_bytes) + std::string(3000, 'p'));
    spill(dir + "/content/docs/read me.txt", std::string(3000, 'r'));
    // One byte cannot shrink by deflate. The list of entries below shows it as stored, while the
    // 3000 letters of read me.txt are deflated.
    spill(dir + "/content/B.txt", std::string("b"));
    spill(dir + "/payload/bin/tool.dat", std::string(4000, 't'));
    spill(dir + "/meta.xml", "<meta><marker>m</marker><splash>splash.png</splash>" + config_link + "</meta>");
    // The command ends with -o and a space, so each run only adds its output. --nest gives the
    // name of the nested archive and, behind the equals sign, the folder it is made from.
    const std::string pack = "pack --stub " + in_work("stub.exe") + " --meta " + dir +
                             "/meta.xml --content " + dir + "/content --nest payload.zip=" + dir +
                             "/payload -o ";
    ASSERT_EQ(run(pack + dir + "/one.exe").code, 0);
    // The time of one file is moved back by 50 hours between the runs. Equal packages then show
    // that the files' own times do not reach the archive.
    std::filesystem::last_write_time(
        dir + "/content/B.txt",
        std::filesystem::last_write_time(dir + "/content/B.txt") - std::chrono::hours(50));
    ASSERT_EQ(run(pack + dir + "/two.exe").code, 0);
    EXPECT_TRUE(slurp(dir + "/one.exe") == slurp(dir + "/two.exe"));
    // The same files in folders of other names: the same package.
    std::filesystem::copy(dir + "/content", dir + "/content2", std::filesystem::copy_options::recursive);
    // Both folders now have other names and new times. The name payload.zip comes from the option
    // and not from the folder, so the package can stay the same.
    std::filesystem::copy(dir + "/payload", dir + "/setup-files", std::filesystem::copy_options::recursive);
    ASSERT_EQ(run("pack --stub " + in_work("stub.exe") + " --meta " + dir + "/meta.xml --content " + dir +
                  "/content2 --nest payload.zip=" + dir + "/setup-files -o " + dir + "/three.exe")
                  .code,
              0);
    EXPECT_TRUE(slurp(dir + "/one.exe") == slurp(dir + "/three.exe"));
    EXPECT_EQ(run("list " + dir + "/three.exe").out.find("content.zip"),
              run("list " + dir + "/one.exe").out.find("content.zip"));

    EXPECT_EQ(run("list " + dir + "/one.exe").out.substr(0, 2), "0 ");
    ASSERT_EQ(run("extract " + dir + "/one.exe 1 " + dir + "/content.zip").code, 0);
    std::string zip = slurp(dir + "/content.zip");
    // The archive reads from source, and source from the string zip. All three are locals of this
    // test declared in that order, so the bytes outlive their readers.
    torv::memory_source source(zip.data(), zip.size());
    torv::zip::archive archive(source);
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < archive.count(); ++i) {
        const torv::zip::entry& e = archive.at(i);
        // Name and way of storing go into one string, so a single comparison below checks order,
        // presence and compression of all entries, and a failure prints the whole list.
        names.push_back(e.name + (e.is_stored() ? " stored" : " deflated"));
        // A DOS date holds the year since 1980 in the bits from 9, the month in the bits from 5
        // and the day below. 0x21 is 1 << 5 | 1, the first of January 1980, the earliest date the
        // format can express.
        EXPECT_EQ(e.dos_date, 0x21) << e.name;
        EXPECT_EQ(e.dos_time, 0) << e.name;
    }
    // The order is that of the bytes: capitals come before small letters, so B.txt leads, and a
    // folder stands before what it holds. The empty folder has an entry too, and payload.zip sits
    // among the files of the folder as if it had lain there.
    EXPECT_EQ(names, (std::vector<std::string>{"B.txt stored", "docs/ stored", "docs/empty/ stored",
                                               "docs/read me.txt deflated", "payload.zip stored",
                                               "splash.png stored"}));
    // An output inside a packed folder would be packed by the next run: refused.
    EXPECT_EQ(run(pack + dir + "/payload/inside.exe").code, 1);
    EXPECT_FALSE(std::filesystem::exists(dir + "/payload/inside.exe"));
    // meta.xml gained the nested archive's line.
    ASSERT_EQ(run("extract " + dir + "/one.exe 0 " + dir + "/meta-back.xml").code, 0);
    // The element is put in as the last one before </meta>, and the rest of the text stays as it
    // was. The stub would not unpack the nested archive without this line.
    EXPECT_EQ(slurp(dir + "/meta-back.xml"), "<meta><marker>m</marker><splash>splash.png</splash>" +
                                                 config_link + "<extract>payload.zip</extract></meta>");
}

// Every method and level writes entries that the reader gives back byte for
// byte: compressible files with the method (zstd entries need version 63),
// what does not shrink and already-compressed formats stored, a file too
// large to compress whole streamed; the same archive on every run.
TEST_F(torv_pack_cli, every_method_writes_what_the_reader_gives_back) {
    const std::string dir = in_work("methods");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/content/sub");
    // text repeats itself after 97 lines and compresses well; noise does not compress at all. The
    // two stand for the two outcomes that each method has to handle.
    std::string text, noise(70000, '\0'), big;
    for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i % 97) + " of the text\n";
    std::uint32_t state = 7;
    for (char& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
    // 17u << 20 is 17 MiB or 17,825,792 bytes; the loop stops with the first line that reaches it.
    // This is the file too large to be compressed whole in memory, and it still repeats enough to
    // shrink.
    for (int i = 0; big.size() < (17u << 20); ++i) big += "big " + std::to_string(i % 1009) + "\n";
    // picture.png holds the same text as text.txt. One is compressed and the other is not, so the
    // name decides there. The empty file covers the smallest case.
    const std::vector<std::pair<std::string, std::string>> files = {{"sub/text.txt", text},
                                                                    {"noise.bin", noise},
                                                                    {"picture.png", text},
                                                                    {"empty.txt", ""},
                                                                    {"big.txt", big}};
    for (const auto& f : files) spill(dir + "/content/" + f.first, f.second);
    spill(dir + "/meta.xml", "<meta><marker>m</marker>" + config_link + "</meta>");
    // Without options the method is deflate, number 8 in a ZIP archive; 93 is zstd and 0 is
    // stored. The levels change the size and not the method, so both ends of a range expect the
    // same number.
    struct {
        const char* options;
        std::uint16_t compressed;  // the method of text.txt and big.txt
    } cases[] = {
        {"", 8},
        {"--method deflate --level 1", 8},
        {"--method=deflate --level=9", 8},
        {"--method zstd", 93},
        {"--method zstd --level 3", 93},
        {"--method store", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        // The text ends with the folder right after -o, so the two runs add /one.exe and /two.exe
        // to it.
        const std::string pack = "pack --quiet --stub " + in_work("stub.exe") + " --meta " + dir +
                                 "/meta.xml --content " + dir + "/content " + c.options + " -o " + dir;
        outcome packed = run(pack + "/one.exe");
        ASSERT_EQ(packed.code, 0) << packed.err;
        ASSERT_EQ(run(pack + "/two.exe").code, 0);
        EXPECT_TRUE(slurp(dir + "/one.exe") == slurp(dir + "/two.exe"));
        const std::string zip = verified_content(dir + "/one.exe", dir);
        torv::memory_source source(zip.data(), zip.size());
        torv::zip::archive archive(source);
        for (const auto& f : files) {
            SCOPED_TRACE(f.first);
            std::uint32_t index = 0;
            ASSERT_TRUE(archive.find(f.first, index));
            const torv::zip::entry& e = archive.at(index);
            // These two files are expected to carry the method of the row. The others stay at 0
            // whatever was asked: noise because it does not shrink, the picture because of its
            // name, the empty file because there is nothing to compress.
            const bool compressible = f.first == "sub/text.txt" || f.first == "big.txt";
            EXPECT_EQ(e.method, compressible ? c.compressed : 0);
            // The version needed to extract is the 16-bit number 4 bytes into the local header,
            // low byte first. The casts to unsigned matter, since a char above 127 would be
            // negative and fill the upper bits with ones.
            const std::uint16_t needed = static_cast<std::uint8_t>(zip[e.local_header_offset + 4]) |
                                         static_cast<std::uint8_t>(zip[e.local_header_offset + 5]) << 8;
            EXPECT_EQ(needed, e.method == 93 ? 63 : 20);
            // A new sink for each entry, because the bytes collected in it are compared with one
            // file as a whole.
            torv::zip::memory_sink out;
            archive.extract(index, out);
            EXPECT_TRUE(std::string(out.bytes().begin(), out.bytes().end()) == f.second);
        }
    }
}

// A solid nested archive stores its files and is itself one zstd entry of
// the content: files that repeat each other (here twenty copies of random
// bytes, which per-file compression cannot shrink) take the room of one.
// The reader gives every file back, verify passes, every run is the same.
TEST_F(torv_pack_cli, solid_nests_store_their_files_in_one_zstd_entry) {
    const std::string dir = in_work("solid");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/nest/sub");
    // 100,000 bytes that no method can shrink alone. What the solid package saves below can then
    // only come from finding the same bytes again in another file.
    std::string noise(100000, '\0');
    std::uint32_t state = 11;
    for (char& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
    // setup.exe is the real signed program, because the package has no link and needs something to
    // run. The empty file checks that an entry without data has its place in the solid archive
    // too.
    std::vector<std::pair<std::string, std::string>> files = {{"setup.exe", slurp(signed_stub())},
                                                              {"sub/empty.txt", ""}};
    for (int i = 0; i < 20; ++i) files.push_back({"sub/copy" + std::to_string(i) + ".dll", noise});
    for (const auto& f : files) spill(dir + "/nest/" + f.first, f.second);
    spill(dir + "/meta.xml", "<meta/>");
    // The command stops after the folder, so each run appends its output and its own options.
    // <meta/> has no marker, and --quiet keeps the warning about that away.
    const std::string pack = "pack --quiet --stub " + signed_stub() + " --meta " + dir +
                             "/meta.xml --nest payload.zip=" + dir + "/nest -o " + dir;
    // The package to measure against: the same files with zstd, each compressed for itself, so the
    // twenty copies take their full room twenty times. The comparison of sizes leaves 400,000 of
    // the 1,900,000 bytes saved as a margin for headers and tables.
    ASSERT_EQ(run(pack + "/apart.exe --method zstd").code, 0);
    outcome packed = run(pack + "/solid.exe --solid");
    ASSERT_EQ(packed.code, 0) << packed.err;
    // --solid alone and --solid with --method zstd are the same request, so this second run checks
    // that rule and the equal output of repeated runs at once.
    ASSERT_EQ(run(pack + "/again.exe --solid --method zstd").code, 0);
    EXPECT_TRUE(slurp(dir + "/solid.exe") == slurp(dir + "/again.exe"));
    // Nineteen copies of 100,000 bytes are not packed again.
    EXPECT_LT(std::filesystem::file_size(dir + "/solid.exe") + 1500000,
              std::filesystem::file_size(dir + "/apart.exe"));
    const std::string zip = verified_content(dir + "/solid.exe", dir);
    torv::memory_source source(zip.data(), zip.size());
    torv::zip::archive content(source);
    std::uint32_t index = 0;
    ASSERT_TRUE(content.find("payload.zip", index));
    // The nested archive is compressed as one entry of the content. Inside it each file is merely
    // stored, which the loop below checks, so that one zstd stream sees them all.
    EXPECT_EQ(content.at(index).method, 93);
    torv::zip::memory_sink nested_bytes;
    content.extract(index, nested_bytes);
    // The nested archive is read from the bytes in the sink, without another copy being named
    // here; the sink stays in scope until the test ends.
    torv::memory_source nested_source(nested_bytes.bytes().data(), nested_bytes.bytes().size());
    torv::zip::archive nested(nested_source);
    // files has 2 + 20 = 22 members, and the folder sub/ is an entry of its own, which makes 23.
    EXPECT_EQ(nested.count(), files.size() + 1);  // and the folder sub/
    // index is used for the nested archive in this loop and then no longer points at payload.zip
    // in the content, so it is looked up once more behind the loop.
    for (const auto& f : files) {
        SCOPED_TRACE(f.first);
        ASSERT_TRUE(nested.find(f.first, index));
        EXPECT_EQ(nested.at(index).method, 0);
        torv::zip::memory_sink out;
        nested.extract(index, out);
        EXPECT_TRUE(std::string(out.bytes().begin(), out.bytes().end()) == f.second);
    }
    // The stub's one pass reads it too; verify reads it that way as well,
    // and refuses it when its block table (behind the tag, scrambled in
    // the storage) is changed.
    ASSERT_TRUE(content.find("payload.zip", index));
    // The check gets the raw place of the entry in the content archive, its data start and its
    // compressed size, and not the unpacked bytes, since it has to read the frames as they lie
    // there.
    EXPECT_NO_THROW(
        torv::zip::check_solid_archive(source, content.data_start(index), content.at(index).compressed_size));
    std::string package = slurp(dir + "/solid.exe"), tag = torv::zip::solid_frame_tag;
    // The package holds the storage scrambled, so the tag is scrambled in the same way before the
    // search. Eight bytes behind the tag lies the number that is changed; as scrambling is an XOR,
    // flipping its lowest bit in the file flips the same bit of the plain value.
    for (char& c : tag) c = static_cast<char>(c ^ 0xA7);
    const std::size_t at = package.find(tag);
    ASSERT_NE(at, std::string::npos);
    package[at + tag.size() + 4 + 4] ^= 0x01;  // the first block's decoded size
    spill(dir + "/table.exe", package);
    outcome refused = run("verify " + dir + "/table.exe");
    EXPECT_NE(refused.code, 0);
    // Both streams are searched together, since the point is that the reason is given and not on
    // which of the two.
    EXPECT_NE((refused.out + refused.err).find("bad block table in the solid archive"), std::string::npos)
        << refused.out << refused.err;
}

TEST_F(torv_pack_cli, methods_and_levels_that_do_not_exist_are_usage_errors) {
    // One output name for all rows and nothing that removes it: no row may create the file, so its
    // absence after each one is enough.
    const std::string pack = "pack --stub " + in_work("stub.exe") + " --meta " + in_work("meta.xml") +
                             " -o " + in_work("never.exe") + " ";
    // The range of --level depends on the method: 1 to 9 for deflate, which also counts when no
    // method is given, and 1 to 22 for zstd. 10 is therefore refused here without a method, 23
    // even with zstd, and store takes no level at all. A number with something behind it, such as
    // 6x, is no number.
    struct {
        const char* options;
        const char* says;
    } cases[] = {
        {"--method lzma", "--method is store, deflate or zstd, not lzma"},
        {"--level 0", "--level 0 is outside 1 to 9 for deflate"},
        {"--level 6x", "--level needs a number, not 6x"},
        {"--level 10", "--level 10 is outside 1 to 9 for deflate"},
        {"--method zstd --level 23", "--level 23 is outside 1 to 22 for zstd"},
        {"--method store --level 1", "--level needs --method deflate or zstd: store does not compress"},
        {"--method zstd --method deflate", "--method given twice"},
        {"--solid --method deflate", "--solid compresses with zstd: give --method zstd or no --method"},
        {"--solid", "--solid needs a --nest folder: its nested archive is what is solid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        outcome o = run(pack + c.options);
        // These mistakes lie in the options alone, so they end with 2, the code for wrong usage,
        // and not with the 1 that a bad input gives.
        EXPECT_EQ(o.code, 2);
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        EXPECT_FALSE(std::filesystem::exists(in_work("never.exe")));
    }
}

// Past 64 MiB of certificate table the copy that the stub checks fails
// under Wine; a nested setup.exe is checked instead, and then all is well.
TEST_F(torv_pack_cli, a_table_past_64_mib_is_a_warning_unless_a_nested_archive_delivers_setup) {
    const std::string dir = in_work("large");
    std::filesystem::create_directories(dir);
    // 65u << 20 is 68,157,440 bytes, 1 MiB past the limit of 67,108,864. The filler goes into the
    // archives ahead of time, and an archive given with --content is taken as the content, so the
    // table grows beyond the limit.
    const std::string filler(65u << 20, 'f');
    ASSERT_TRUE(std::ifstream(signed_stub()).good()) << signed_stub() << " is built by the cross build";
    const std::string setup = slurp(signed_stub());
    spill(dir + "/meta.xml", "<meta><marker>m</marker>" + config_link + "</meta>");
    // This one has no <content> link. What it can run is the setup.exe in payload.zip, the very
    // thing that makes the warning needless.
    spill(dir + "/nested.xml", std::string("<meta><marker>m</marker><extract>payload.zip</extract></meta>"));
    spill(dir + "/alone.zip", zip_text(torv_test::zip_builder().add("filler.bin", filler)));
    // Just as large as the other archive, with payload.zip added. The two packs then differ in
    // whether a nested setup.exe exists and not in whether the limit is passed.
    spill(dir + "/with-setup.zip",
          zip_text(torv_test::zip_builder()
                       .add("filler.bin", filler)
                       .add("payload.zip", zip_text(torv_test::zip_builder().add("setup.exe", setup)))));
    const std::string pack = "pack --stub " + in_work("stub.exe") + " --meta ";
    outcome alone = run(pack + dir + "/meta.xml --content " + dir + "/alone.zip -o " + dir + "/alone.exe");
    EXPECT_EQ(alone.code, 0) << alone.err;
    // The warning names the output and not an input, as the size is a property of the finished
    // package. It has to be the first thing on standard error.
    EXPECT_EQ(alone.err.find("torv-pack: warning: " + dir +
                             "/alone.exe: the certificate table (signature and storage) is "),
              0u)
        << alone.err;
    EXPECT_NE(alone.err.find("more than 64 MiB, and no nested archive delivers a setup.exe"),
              std::string::npos);
    // The same rule is applied to a package that already exists: a warning with exit code 0, and 1
    // under --strict.
    outcome verified = run("verify " + dir + "/alone.exe");
    EXPECT_EQ(verified.code, 0);
    EXPECT_NE(verified.err.find("more than 64 MiB"), std::string::npos) << verified.err;
    EXPECT_EQ(run("verify --strict " + dir + "/alone.exe").code, 1);
    // The package of the first run has to go, or the check after the strict run would find it and
    // not show whether that run wrote one.
    std::filesystem::remove(dir + "/alone.exe");
    EXPECT_EQ(
        run(pack + dir + "/meta.xml --content " + dir + "/alone.zip --strict -o " + dir + "/alone.exe").code,
        1);
    EXPECT_FALSE(std::filesystem::exists(dir + "/alone.exe"));

    outcome nested_setup =
        run(pack + dir + "/nested.xml --content " + dir + "/with-setup.zip -o " + dir + "/setup.exe");
    EXPECT_EQ(nested_setup.code, 0) << nested_setup.err;
    // Nothing at all on standard error: this package is past the limit too, and still there is no
    // warning.
    EXPECT_TRUE(nested_setup.err.empty()) << nested_setup.err;
    // The two archives and the package take some 65 MiB each. They are removed now and not at the
    // end of the program, so the tests after this one do not need that room as well.
    std::filesystem::remove_all(dir);
}

namespace {

// The fixture stub, unsigned, with a seal block in a ".tvseal" section.
// A command that must fail with its exit code and message, writing no -o.
struct refusal {
    const char* name;
    std::string arguments;
    int code;
    // Some rows point this at the text of a local string through c_str(). Such a string has to be
    // declared before the rows and live until expect_refused has returned.
    const char* message;
};

// The number of rows is taken from the array's type, so a test can pass its table without counting
// it.
template <std::size_t n>
void expect_refused(const refusal (&refused)[n]) {
    for (const refusal& r : refused) {
        std::remove(in_work("refused.exe").c_str());
        // The output is added here and must not be in a row's arguments. Since the name is always
        // the same one, a single check afterwards tells whether the refused command wrote
        // something.
        outcome o = run(r.arguments + " -o " + in_work("refused.exe"));
        EXPECT_EQ(o.code, r.code) << r.name << ": " << o.err;
        EXPECT_NE(o.err.find(r.message), std::string::npos) << r.name << ": " << o.err;
        EXPECT_FALSE(std::filesystem::exists(in_work("refused.exe"))) << r.name;
    }
}

// Turns the fixture into what seal expects: no certificate table, and one section with a seal
// block that has not been filled in. Only the header fields set below are given values; branding
// refuses this image, as the last row of the brand test shows.
bytes sealable_stub() {
    bytes file = stub();
    put32(file, pe_at + 0x98, 0);
    put32(file, pe_at + 0x9C, 0);
    file.resize(table_at);
    // The section table follows the optional header, which has 0xE0 = 224 bytes in a PE32 image:
    // 96 and sixteen data directories of 8. One section header takes 40 bytes, so the block is put
    // right behind the only one.
    const std::uint32_t section_table = pe_at + 24 + 0xE0, block_at = section_table + 40;
    // The number of sections stands 6 bytes past the PE signature. With 1 a reader looks at the
    // header written below and at no other.
    put16(file, pe_at + 6, 1);
    std::copy(std::begin(torv::seal::section_name), std::end(torv::seal::section_name),
              file.begin() + section_table);
    // Offsets 16 and 20 of a section header are the size and the place of its data in the file.
    // They are how the block is found, so they have to agree with where magic is copied below.
    put32(file, section_table + 16, torv::seal::block_size);
    put32(file, section_table + 20, block_at);
    std::copy(std::begin(torv::seal::magic), std::end(torv::seal::magic), file.begin() + block_at);
    // The version follows the eight bytes of magic. What comes behind it in the block is for seal
    // to write.
    put32(file, block_at + 8, torv::seal::version);
    return file;
}

// A stand-in for the maker's signing tool: a fake certificate table at the
// end, named by the security directory, as a real signature would be.
const char fake_signer[] = R"(import struct, sys
data = bytearray(open(sys.argv[1], 'rb').read())
while len(data) % 8: data.append(0)
pe = struct.unpack_from('<I', data, 0x3C)[0]
struct.pack_into('<II', data, pe + 0x98, len(data), 0x40)
data += struct.pack('<IHH', 0x40, 0x0200, 2) + b'0' * 0x38
open(sys.argv[2], 'wb').write(data)
)";

}  // namespace

TEST_F(torv_pack_cli, seal_sign_attach_and_the_one_command_form) {
    spill(in_work("sealable.exe"), sealable_stub());
    spill(in_work("fake_sign.py"), std::string(fake_signer));
    spill(in_work("other-meta.xml"), std::string("<meta><title>other</title></meta>"));
    // Both ways use this one piece, as sealing and attaching must see the same inputs: the seal
    // binds the stub to one storage, and other inputs make another.
    const std::string inputs = " --meta " + in_work("meta.xml") + " --content " + in_work("content.zip");
    // The builder puts its own file names in place of {in} and {out}. The whole command is one
    // argument of the builder, hence the quotes around it, which the shell of run takes away.
    const std::string signer = "--sign-command \"python3 " + in_work("fake_sign.py") + " {in} {out}\"";

    // Two steps: seal, sign, attach the same inputs.
    ASSERT_EQ(run("seal --stub " + in_work("sealable.exe") + inputs + " -o " + in_work("sealed.exe")).code,
              0);
    // The signing step is done by hand here, outside the builder, as a maker with a separate
    // signing machine would do it. The fake signer adds zeros to a multiple of 8 and then a table
    // of 0x40 bytes, and enters both in the security directory.
    ASSERT_EQ(std::system(("python3 " + in_work("fake_sign.py") + " " + in_work("sealed.exe") + " " +
                           in_work("sealed-signed.exe"))
                              .c_str()),
              0);
    // attach has to come to the same payload that seal had. It gets the same two files and works
    // out the storage again, and the seal tells whether it is the same.
    outcome attached =
        run("attach --stub " + in_work("sealed-signed.exe") + inputs + " -o " + in_work("two.exe"));
    ASSERT_EQ(attached.code, 0) << attached.err;
    outcome verified = run("verify " + in_work("two.exe"));
    EXPECT_EQ(verified.code, 0) << verified.err;
    EXPECT_NE(verified.out.find("sealed, the seal matches"), std::string::npos) << verified.out;

    // One command.
    outcome one = run("pack --seal " + signer + " --stub " + in_work("sealable.exe") + inputs + " -o " +
                      in_work("one.exe"));
    ASSERT_EQ(one.code, 0) << one.err;
    // The JSON form is asked for here, the plain one above, so both ways of reporting a matching
    // seal are covered.
    outcome json = run("verify --json " + in_work("one.exe"));
    EXPECT_NE(json.out.find("\"sealed\":true,\"seal_matches\":true"), std::string::npos) << json.out;
    // The two forms can agree byte for byte because the fake signer adds no time or random value:
    // the same sealed stub gives the same signed one.
    EXPECT_EQ(slurp(in_work("one.exe")), slurp(in_work("two.exe"))) << "both forms make the same package";

    // Another storage on the sealed stub: made with the library (torv-pack
    // refuses it), found by verify.
    std::string error;
    std::string other_meta = "<meta><title>other</title></meta>";
    bytes payload =
        torv::storage::compose_payload({{u"meta.xml", bytes(other_meta.begin(), other_meta.end())}}, error);
    // From here on the name means this string and hides the function signed_stub() of the same
    // name for the rest of the test.
    std::string signed_stub = slurp(in_work("sealed-signed.exe"));
    spill(in_work("tampered.exe"),
          torv::storage::pack(bytes(signed_stub.begin(), signed_stub.end()), payload, error));
    outcome tampered = run("verify " + in_work("tampered.exe"));
    EXPECT_EQ(tampered.code, 1);
    EXPECT_NE(tampered.err.find("sealed for another storage"), std::string::npos) << tampered.err;

    // A signing command fails in two ways. false ends with an error, which the exit code shows. cp
    // ends well and hands back the stub unchanged, so the builder has to look for a signature
    // itself. The last row leaves out the command altogether, which is wrong usage and ends with
    // 2.
    const refusal refused[] = {
        {"attach another storage",
         "attach --stub " + in_work("sealed-signed.exe") + " --meta " + in_work("other-meta.xml"), 1,
         "the stub is sealed for another storage"},
        {"signing command fails",
         "pack --seal --sign-command \"false {in} {out}\" --stub " + in_work("sealable.exe") + inputs, 1,
         "the signing command failed"},
        {"signing command signs nothing",
         "pack --seal --sign-command \"cp {in} {out}\" --stub " + in_work("sealable.exe") + inputs, 1,
         "the signing command left the stub unsigned"},
        {"seal a signed stub", "seal --stub " + in_work("sealed-signed.exe") + inputs, 1,
         "the stub is signed"},
        {"seal a stub without a seal block", "seal --stub " + in_work("stub.exe") + inputs, 1,
         "no seal block"},
        {"seal without signing", "pack --seal --stub " + in_work("sealable.exe") + inputs, 2,
         "--seal and --sign-command go together"},
    };
    expect_refused(refused);
}

TEST_F(torv_pack_cli, brand_sets_the_makers_values_and_refuses_what_it_cannot_brand) {
    const std::string manifest = "<assembly><assemblyIdentity name=\"torv.setup\"/></assembly>";
    // Resource type 24 is the manifest and 1 its number. The image has no icon and no version
    // resource, so what --show prints about them below comes from the branding or is none.
    spill(in_work("unsigned.exe"),
          build_image(stub_sections(), {resource_of(24, 1, bytes(manifest.begin(), manifest.end()))}));
    std::remove(in_work("branded.exe").c_str());
    // The two options are written in both styles, and the product name has a space, which the
    // single quotes bring through the shell as one value.
    outcome made = run("brand --stub " + in_work("unsigned.exe") +
                       " --product-name 'Widget Pro' --file-version=2.3.4.5 -o " + in_work("branded.exe"));
    ASSERT_EQ(made.code, 0) << made.err;
    outcome shown = run("brand --show " + in_work("branded.exe"));
    EXPECT_EQ(shown.code, 0) << shown.err;
    // The version is shown twice, as text and, in brackets, as the four numbers. The name in the
    // manifest is made from the product name with the space turned into a dot, as it replaces
    // torv.setup there. No icon was given, and the image had none.
    for (const char* line : {"product-name: Widget Pro\n", "file-version: 2.3.4.5 (2.3.4.5)\n",
                             "manifest-name: Widget.Pro\n", "icon: none\n"})
        EXPECT_NE(shown.out.find(line), std::string::npos) << line << shown.out;

    spill(in_work("sealable.exe"), sealable_stub());
    const std::string inputs = " --meta " + in_work("meta.xml") + " --content " + in_work("content.zip");
    // Kept in a variable because the row below holds only a pointer to its text, which has to stay
    // valid while the rows are run.
    const std::string meta_icon_message = "--icon " + in_work("meta.xml") + ": not an icon file";
    // 65535 is the largest value of the 16 bits that each part of a version number has, so 65536
    // is one too many. The rows with code 2 are calls that make no sense as such, branding without
    // a value to set or onto a stub that is already signed; the others fail on a file or a value.
    const refusal refused[] = {
        {"a signed stub", "brand --stub " + in_work("stub.exe") + " --company X", 1, "the stub is signed"},
        {"three numbers", "brand --stub " + in_work("unsigned.exe") + " --file-version 1.2.3", 1,
         "four numbers of at most 65535"},
        {"a number past 65535", "brand --stub " + in_work("unsigned.exe") + " --product-version 1.2.3.65536",
         1, "four numbers of at most 65535"},
        {"no branding option", "brand --stub " + in_work("unsigned.exe"), 2, "at least one branding option"},
        {"an icon that is not there",
         "brand --stub " + in_work("unsigned.exe") + " --icon " + in_work("no.ico"), 1,
         "cannot read the icon"},
        {"an icon file that is not one",
         "brand --stub " + in_work("unsigned.exe") + " --icon " + in_work("meta.xml"), 1,
         meta_icon_message.c_str()},
        {"branding on a plain pack", "pack --stub " + in_work("stub.exe") + inputs + " --company X", 2,
         "branding needs the unsigned stub"},
        {"seal with branding, a stub no linker made",
         "seal --stub " + in_work("sealable.exe") + inputs + " --company X", 1,
         "sealable.exe: the image's alignments are not valid"},
    };
    expect_refused(refused);
}

// Three levels sharing one directory each: 9.6 KB that name 64 million
// resources. Refused at once, in little memory, with the usual error line;
// the maker's file stays as it was, and the real stub still reads.
TEST_F(torv_pack_cli, brand_refuses_a_tree_whose_levels_share_their_directories_at_once) {
    ASSERT_TRUE(std::ifstream(signed_stub()).good()) << signed_stub() << " is built by the cross build";
    // 400 entries on each of three levels lead to 400 * 400 * 400 = 64,000,000 resources, although
    // the file has only three directories. A reader that follows each entry without noticing the
    // sharing would visit them all.
    const bytes shared = image_with_tree(shared_levels(400));
    const std::string path = in_work("shared.exe");
    spill(path, shared);
    // Read whole, the tree would take some 20 GB; refused, a few MB.
    const std::string limit = "ulimit -v 262144; ";
    // The limit above is in units of 1024 bytes, so the builder gets 256 MiB of address space. The
    // error has to be the builder's own line and not a failed allocation, which is why the whole
    // of standard error is compared.
    const std::string line =
        "torv-pack: error: " + path + ": a resource directory is reached twice: two entries share it\n";

    outcome shown = run("brand --show " + path, limit);
    EXPECT_EQ(shown.code, 1) << shown.err;
    EXPECT_EQ(shown.err, line);
    EXPECT_EQ(shown.out, "");
    std::remove(in_work("branded.exe").c_str());
    // brand reads the tree as --show does and has to stop at the same point with the same line. As
    // it would also write a file, the output is looked for as well.
    outcome branded = run("brand --stub " + path + " --company X -o " + in_work("branded.exe"), limit);
    EXPECT_EQ(branded.code, 1) << branded.err;
    EXPECT_EQ(branded.err, line);
    EXPECT_FALSE(std::filesystem::exists(in_work("branded.exe")));
    EXPECT_EQ(slurp(path), std::string(shared.begin(), shared.end()));

    // The real stub is read under the same limit, which shows that 256 MiB are enough for an
    // ordinary file and that the check does not refuse a proper tree.
    outcome real = run("brand --show " + signed_stub(), limit);
    EXPECT_EQ(real.code, 0) << real.err;
    for (const char* value :
         {"manifest-name: torv.setup\n", "icon: 16x16 32-bit, 32x32 32-bit, 48x48 32-bit\n"})
        EXPECT_NE(real.out.find(value), std::string::npos) << value << real.out;
}

// Branding a branded file again the same way gives the same bytes: the real
// stub, and a file whose first branding once numbered the icons around a
// group that the rebuilt file no longer has.
TEST_F(torv_pack_cli, brand_again_with_the_same_options_gives_the_same_bytes) {
    const std::string sources = TORV_TEST_SOURCE_DIR;
    // Product, version and icon are all set, so both the numbering of new resources and the
    // replacing of old ones are part of the second run.
    const std::string options = " --product-name 'Fuzz Product' --file-version 1.2.3.4 --icon " + sources +
                                "/src/ui/pictures/torv.ico";
    const std::pair<const char*, std::string> stubs[] = {
        {"the stub", std::string(TORV_TEST_BINARY_DIR) + "/../win32/torv.exe"},
        {"a group hidden by another of its place",
         sources + "/tests/package/corpus/fuzz_pe_resources/shadowed-icon-group"}};
    // The first branding changes the stub, and the second gets its result with the same options.
    // What it replaces then already has the wanted values, so the file must not change: equal
    // bytes mean no second copy, no gap and no new numbers.
    for (const auto& [name, path] : stubs) {
        ASSERT_TRUE(std::ifstream(path).good()) << path;
        std::remove(in_work("once.exe").c_str());
        std::remove(in_work("twice.exe").c_str());
        const outcome once = run("brand --stub " + path + options + " -o " + in_work("once.exe"));
        ASSERT_EQ(once.code, 0) << name << ": " << once.err;
        const outcome twice =
            run("brand --stub " + in_work("once.exe") + options + " -o " + in_work("twice.exe"));
        ASSERT_EQ(twice.code, 0) << name << ": " << twice.err;
        EXPECT_TRUE(slurp(in_work("once.exe")) == slurp(in_work("twice.exe"))) << name;
        const outcome shown = run("brand --show " + in_work("twice.exe"));
        EXPECT_EQ(shown.code, 0) << name << ": " << shown.err;
        // Equal files could both be wrong, so the values are read back too. The three icon sizes
        // come from the one icon file in the options.
        for (const char* line : {"product-name: Fuzz Product\n", "file-version: 1.2.3.4 (1.2.3.4)\n",
                                 "icon: 16x16 32-bit, 32x32 32-bit, 48x48 32-bit\n"})
            EXPECT_NE(shown.out.find(line), std::string::npos) << name << ": " << line << shown.out;
    }
}

namespace {

// Every file under dir with its bytes; a file too large to read in a test
// (the sparse one) by its size.
std::vector<std::pair<std::string, std::string>> snapshot(const std::string& dir) {
    // Taken before and after a run, two of these can be compared as a whole: a file that is added,
    // removed, renamed or changed makes them differ.
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        const std::string path = e.path().string();
        // The limit is 64 MiB. For a larger file a text with the size stands in the place of the
        // bytes, so a change that kept the size would not be seen there; the one file this is
        // meant for is the 5 GB one.
        files.push_back(
            {path, e.file_size() > (64u << 20) ? "size " + std::to_string(e.file_size()) : slurp(path)});
    }
    // The order in which a directory is read is not defined and may change between two calls, so
    // the list is sorted by path before it can be compared.
    std::sort(files.begin(), files.end());
    return files;
}

// One mistake and all that may be seen of it: the code and both streams. Empty text is a demand
// here, not a gap in the row, as the loop then requires that stream to be empty.
struct mistake_row {
    const char* name;
    std::string arguments;
    int code;
    std::string err;  // found on standard error ("" : it must be empty)
    std::string out;  // found on standard output ("" : it must be empty)
};

// The run loads the plug-ins of the archive the link brings: a link that
// anybody can answer needs the archive's digest beside it.
// Packs meta with the options extra: the exit code, a package written only
// on success, and the finding on standard error (empty: no finding at all).
void expect_pack(const char* name, const std::string& meta, const std::string& extra, int code,
                 const std::string& finding) {
    spill(in_work("meta.xml"), meta);
    std::remove(in_work("out.exe").c_str());
    // extra goes right behind the output name, so it is either empty or begins with a space.
    outcome o = run("pack --stub " + in_work("stub.exe") + " --meta " + in_work("meta.xml") + " -o " +
                    in_work("out.exe") + extra);
    EXPECT_EQ(o.code, code) << name << ": " << o.err;
    // Both directions are checked in one line: a package after success, and none after a failure.
    // The removal above makes sure that the file is this run's.
    EXPECT_EQ(std::filesystem::exists(in_work("out.exe")), code == 0) << name;
    if (finding.empty())
        EXPECT_EQ(o.err, "") << name;
    else
        EXPECT_NE(o.err.find(finding), std::string::npos) << name << ": " << o.err;
}

TEST_F(torv_pack_cli, a_plain_http_link_needs_a_pin_or_allow_http) {
    // 64 letters a are a well-formed digest, since a is a hexadecimal digit. No archive is fetched
    // in a pack, so it does not have to match anything.
    const std::string pin = "<content-sha256>" + std::string(64, 'a') + "</content-sha256>";
    const std::string danger =
        ": a plain http:// link without a pin lets whoever answers it, or anybody on the way, choose the "
        "configuration archive and with it the plug-ins that the elevated run loads";
    struct {
        const char* name;
        std::string links;
        const char* extra;
        int code;
        std::string finding;  // empty: none at all
    } cases[] = {
        {"http", "<content>http://127.0.0.1/c.zip</content>", "", 1,
         "error: " + in_work("meta.xml") + ": <content>http://127.0.0.1/c.zip</content> at line 1" + danger +
             "; use an https:// link, pin the archive (--content-archive FILE), or pass --allow-http"},
        {"allowed", "<content>http://127.0.0.1/c.zip</content>", " --allow-http", 0,
         "warning: " + in_work("meta.xml") + ": <content>http://127.0.0.1/c.zip</content> at line 1" +
             danger + " (allowed by --allow-http)"},
        {"option", "<getopt name=\"config-link\">HTTP://127.0.0.1/c.zip</getopt>", "", 1,
         "<getopt name=\"config-link\">HTTP://127.0.0.1/c.zip</getopt> at line 1" + danger},
        {"option_over_https",
         "<content>https://x/c.zip</content><getopt name=\"config-link\">http://x/c.zip</getopt>", "", 1,
         "<getopt name=\"config-link\">http://x/c.zip</getopt> at line 1" + danger},
        {"https", "<content>https://127.0.0.1/c.zip</content>", "", 0, ""},
        {"pinned", "<content>http://127.0.0.1/c.zip</content>" + pin, "", 0, ""},
        {"malformed_pin", "<content>https://127.0.0.1/c.zip</content><content-sha256>abc</content-sha256>",
         "", 1,
         "<content-sha256>abc</content-sha256> at line 1: not a SHA-256 digest (64 hexadecimal digits): the "
         "stub "
         "would refuse every configuration archive"},
        {"malformed_pin_over_http",
         "<content>http://x/c.zip</content><content-sha256>" + std::string(64, 'x') + "</content-sha256>",
         " --allow-http", 1, "not a SHA-256 digest"},
    };
    for (const auto& c : cases)
        expect_pack(c.name, "<meta><marker>m</marker>" + c.links + "</meta>", c.extra, c.code, c.finding);
    // verify speaks the same rule.
    spill(in_work("meta.xml"), "<meta><marker>m</marker><content>http://127.0.0.1/c.zip</content></meta>");
    // The package has to be made with the option, since the same meta.xml is refused without it.
    // verify then gets no hint of how the package was made and judges the link anew.
    ASSERT_EQ(run("pack --allow-http --stub " + in_work("stub.exe") + " --meta " + in_work("meta.xml") +
                  " -o " + in_work("out.exe"))
                  .code,
              0);
    outcome refused = run("verify " + in_work("out.exe"));
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("or pass --allow-http"), std::string::npos) << refused.err;
    outcome allowed = run("verify --allow-http " + in_work("out.exe"));
    EXPECT_EQ(allowed.code, 0) << allowed.err;
    EXPECT_NE(allowed.err.find("(allowed by --allow-http)"), std::string::npos) << allowed.err;
}

TEST_F(torv_pack_cli, content_archive_writes_the_pin_that_a_hand_written_one_must_match) {
    torv_test::zip_builder zip;
    // The entry has the name of a plug-in and the content of none, and the pack still succeeds:
    // what is looked at is the archive, its form and its digest.
    zip.add("plugins/master.torv", "not really a plug-in");
    bytes archive = zip.build();
    spill(in_work("config.zip"), archive);
    // The expected digest is worked out here from the same bytes that were written to config.zip,
    // so it can be compared with what the builder enters.
    const std::string hex = torv::to_hex(torv::sha256_of(archive.data(), archive.size()));
    // The closing tag is left out, so that each part of the test can add a pin, or none, before
    // it.
    const std::string meta =
        "<meta>\n  <marker>m</marker>\n  <content>http://127.0.0.1/config.zip</content>\n";
    const std::string pack = "pack --stub " + in_work("stub.exe") + " --meta " + in_work("meta.xml") +
                             " --content-archive " + in_work("config.zip") + " -o " + in_work("out.exe");

    // Written before </meta>; the pinned http:// link then needs no --allow-http.
    spill(in_work("meta.xml"), meta + "</meta>\n");
    outcome pinned = run(pack);
    ASSERT_EQ(pinned.code, 0) << pinned.err;
    EXPECT_EQ(pinned.err, "");
    ASSERT_EQ(run("extract " + in_work("out.exe") + " 0 " + in_work("back.xml")).code, 0);
    // The new element gets a line of its own before </meta> with the two spaces that its
    // neighbours have, and nothing else in the text moves.
    EXPECT_EQ(slurp(in_work("back.xml")), meta + "  <content-sha256>" + hex + "</content-sha256>\n</meta>\n");
    outcome verified = run("verify " + in_work("out.exe"));
    EXPECT_EQ(verified.code, 0) << verified.err;

    // A pin by hand that agrees (in upper case too) is kept as it is.
    std::string upper = hex;
    // toupper is defined for the values of an unsigned char, so the character is converted before
    // the call and the result converted back.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string by_hand = meta + "  <content-sha256>" + upper + "</content-sha256>\n</meta>\n";
    spill(in_work("meta.xml"), by_hand);
    outcome agreed = run(pack);
    ASSERT_EQ(agreed.code, 0) << agreed.err;
    ASSERT_EQ(run("extract " + in_work("out.exe") + " 0 " + in_work("back.xml")).code, 0);
    // The comparison of digests ignores case, but the text is left as the maker wrote it: neither
    // a second element nor small letters in place of the capitals.
    EXPECT_EQ(slurp(in_work("back.xml")), by_hand);

    // 63 zeros and a 1 make a proper digest of the right length, so the pin is refused for naming
    // another archive and not for its form.
    const std::string other = std::string(63, '0') + "1";
    spill(in_work("meta.xml"), meta + "  <content-sha256>" + other + "</content-sha256>\n</meta>\n");
    spill(in_work("not-a-zip.zip"), std::string("this is no archive"));
    torv_test::zip_builder unsafe;
    unsafe.add("../escape.txt", "x");
    spill(in_work("unsafe.zip"), unsafe.build());
    // No -o at the end, since expect_refused adds its own. meta.xml keeps the pin that does not
    // match for all the rows below.
    const std::string base = "pack --stub " + in_work("stub.exe") + " --meta " + in_work("meta.xml");
    const std::string disagrees = "<content-sha256> at line 4 names " + other + ", but " +
                                  in_work("config.zip") + " has the SHA-256 " + hex +
                                  ": the stub would refuse the archive you serve";
    const std::string not_a_zip = "--content-archive " + in_work("not-a-zip.zip") + ": not a ZIP archive";
    const refusal refused[] = {
        {"disagrees", base + " --content-archive " + in_work("config.zip"), 1, disagrees.c_str()},
        {"not a zip", base + " --content-archive " + in_work("not-a-zip.zip"), 1, not_a_zip.c_str()},
        {"unsafe", base + " --content-archive " + in_work("unsafe.zip"), 1,
         "unsafe path in archive (parent directory): ../escape.txt"},
        {"missing", base + " --content-archive " + in_work("none.zip"), 1, "cannot be read"},
    };
    expect_refused(refused);
}

// The pin lies in meta.xml, which the seal covers: a package whose pin was
// changed after sealing is another storage.
TEST_F(torv_pack_cli, a_sealed_package_seals_its_pin) {
    spill(in_work("sealable.exe"), sealable_stub());
    spill(in_work("fake_sign.py"), std::string(fake_signer));
    torv_test::zip_builder zip;
    zip.add("a.txt", "a");
    spill(in_work("config.zip"), zip.build());
    spill(in_work("meta.xml"),
          std::string("<meta><marker>m</marker><content>http://x/config.zip</content></meta>"));
    // seal works out the pin from the archive and puts it into meta.xml before it takes the digest
    // of the storage. The meta.xml on disk stays without the pin, so attach has to be given the
    // archive again.
    ASSERT_EQ(run("seal --stub " + in_work("sealable.exe") + " --meta " + in_work("meta.xml") +
                  " --content-archive " + in_work("config.zip") + " -o " + in_work("sealed.exe"))
                  .code,
              0);
    ASSERT_EQ(std::system(("python3 " + in_work("fake_sign.py") + " " + in_work("sealed.exe") + " " +
                           in_work("sealed-signed.exe"))
                              .c_str()),
              0);
    const std::string attach =
        "attach --stub " + in_work("sealed-signed.exe") + " --meta " + in_work("meta.xml");
    // The same archive gives the same pin, the same meta.xml in the storage and so the digest that
    // is in the seal.
    outcome same =
        run(attach + " --content-archive " + in_work("config.zip") + " -o " + in_work("pinned.exe"));
    ASSERT_EQ(same.code, 0) << same.err;
    EXPECT_NE(run("verify " + in_work("pinned.exe")).out.find("sealed, the seal matches"), std::string::npos);
    // The same meta.xml with another archive's pin (the attacker's archive).
    torv_test::zip_builder other;
    // One letter in the archive is different. That is enough for another digest, another pin and
    // another storage, while the stub, meta.xml and the link are the same.
    other.add("a.txt", "b");
    spill(in_work("other.zip"), other.build());
    // The second row passes --allow-http so that the plain link is let through; what then stops it
    // is the seal, because a storage without the pin is another one too.
    const refusal refused[] = {
        {"another pin", attach + " --content-archive " + in_work("other.zip"), 1,
         "the stub is sealed for another storage"},
        {"no pin", attach + " --allow-http", 1, "the stub is sealed for another storage"},
    };
    expect_refused(refused);
}

}  // namespace

// A new maker's first mistakes: each one, which would exit 1 or 3 on the
// user's machine without a word or overwrite the maker's installer, is
// refused at once with what to do, and no file of the maker's changes.
TEST_F(torv_pack_cli, a_new_maker_s_mistakes_are_refused_with_what_to_do_and_change_nothing) {
    ASSERT_TRUE(std::ifstream(signed_stub()).good()) << signed_stub() << " is built by the cross build";
    const std::string sealable = std::string(TORV_TEST_BINARY_DIR) + "/../win32/torv.exe";
    ASSERT_TRUE(std::ifstream(sealable).good()) << sealable << " is built by the cross build";
    // Inputs and outputs have a folder each. The inputs are compared before and after each run,
    // and the outputs are searched for leftovers, which would not work in one folder.
    const std::string dir = in_work("mistakes"), made = in_work("mistakes-made");
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(made);
    std::filesystem::create_directories(made);
    for (const char* folder : {"readme-only", "payload", "tampered", "other", "content", "big", "keys",
                               "misnamed", "msi", "signed-msi"})
        std::filesystem::create_directories(dir + "/" + folder);
    const std::string setup = slurp(signed_stub());
    // No link here: the package can run nothing unless a nested archive brings it. That is what
    // the first rows depend on.
    spill(dir + "/meta.xml", std::string("<meta><marker>m</marker><title>Widget Pro</title></meta>"));
    // extrakt is on the second line on purpose, so the message has to count lines to name it.
    spill(dir + "/typo.xml", std::string("<meta><marker>m</marker>\n<extrakt>payload.zip</extrakt></meta>"));
    // <same-signer/> asks for a nested setup.exe signed by the certificate of the package itself;
    // the row with another certificate needs it.
    spill(dir + "/same.xml",
          std::string("<meta><marker>m</marker><title>Widget Pro</title><same-signer/></meta>"));
    spill(dir + "/readme-only/readme.txt", std::string("read me"));
    spill(dir + "/payload/setup.exe", setup);
    spill(dir + "/misnamed/installer.exe", setup);
    // An MSI beside the launcher, as wixl makes it and signed.
    spill(
        dir + "/keys/product.wxs",
        std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                    "<Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\"><Product Id=\"*\" Name=\"M\" "
                    "Language=\"1033\" Version=\"1.0.0\" Manufacturer=\"M\" "
                    "UpgradeCode=\"12345678-1234-1234-1234-123456789012\"><Package InstallerVersion=\"200\" "
                    "Compressed=\"yes\"/><Media Id=\"1\" Cabinet=\"m.cab\" EmbedCab=\"yes\"/><Directory "
                    "Id=\"TARGETDIR\" Name=\"SourceDir\"><Directory Id=\"ProgramFilesFolder\"><Directory "
                    "Id=\"D\" Name=\"M\"><Component Id=\"C\" Guid=\"12345678-1234-1234-1234-123456789013\">"
                    "<File Id=\"F\" Source=\"product.wxs\"/></Component></Directory></Directory></Directory>"
                    "<Feature Id=\"A\" Level=\"1\"><ComponentRef Id=\"C\"/></Feature></Product></Wix>\n"));
    spill(dir + "/msi/setup.exe", setup);
    spill(dir + "/signed-msi/setup.exe", setup);
    // The package source names product.wxs as the file to install, by a relative path, so wixl has
    // to run in the folder where it lies. The second tool signs a copy, which leaves one folder
    // with an unsigned MSI and one with a signed one. The commands are joined by &&, so a failure
    // of any of them reaches the check.
    ASSERT_EQ(std::system(("cd " + dir + "/keys && wixl -o " + dir +
                           "/msi/product.msi product.wxs && osslsigncode sign -certs " + signing_keys() +
                           "/chain.crt -key " + signing_keys() + "/cs.key -h sha256 -in " + dir +
                           "/msi/product.msi -out " + dir + "/signed-msi/product.msi >/dev/null")
                              .c_str()),
              0)
        << "wixl and osslsigncode make the MSI";
    std::string tampered = setup;
    // The change lies a third of the way into the file. The certificate table is still whole and
    // still says who signed, but the digest in it no longer fits the bytes.
    tampered[tampered.size() / 3] ^= 1;  // one byte of the code, after signing
    spill(dir + "/tampered/setup.exe", tampered);
    spill(dir + "/content/setup.exe", setup);
    spill(dir + "/big/setup.exe", setup);
    // 5 GB without writing them: the sizes must come from the listing.
    spill(dir + "/big/huge.bin", std::string());
    // 5ll << 30 is 5,368,709,120 bytes, past the 4 GB that 32-bit sizes can express; the ll is
    // needed because an int could not hold it. truncate extends the file without storing data, so
    // it takes hardly any room on the disk.
    ASSERT_EQ(truncate((dir + "/big/huge.bin").c_str(), 5ll << 30), 0) << "sparse files are needed";
    // The same installer signed by a certificate of another maker.
    const std::string keys = dir + "/keys";
    // A certificate is made on the spot that may sign code, the signature of the stub is taken
    // off, and the result is signed with the new key. The program is the same as in payload and
    // its signature is whole; the signer is what differs.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -subj /CN=another "
                           "-addext extendedKeyUsage=codeSigning -keyout " +
                           keys + "/o.key -out " + keys +
                           "/o.crt 2>/dev/null && osslsigncode remove-signature -in " + signed_stub() +
                           " -out " + keys + "/plain.exe >/dev/null && osslsigncode sign -certs " + keys +
                           "/o.crt -key " + keys + "/o.key -h sha256 -in " + keys + "/plain.exe -out " + dir +
                           "/other/setup.exe >/dev/null")
                              .c_str()),
              0);

    const std::string pack = "pack --stub " + signed_stub() + " --meta " + dir + "/meta.xml ";
    // The signing command goes through two shells, so the script's path has single quotes inside
    // the double ones around the command. The echo at its end prints something after signing, and
    // rows below follow where that text goes: with --json it must not get into the JSON on
    // standard output.
    const std::string sign = "pack --seal --sign-command \"'" + std::string(TORV_TEST_SOURCE_DIR) +
                             "/scripts/sign' {in} {out} " + signing_keys() + "; echo signer-noise\" --stub " +
                             sealable + " --meta " + dir + "/same.xml ";
    const std::string to = " -o " + made + "/out.exe";
    // The rows cover an installer that is missing, misnamed, misplaced, altered or signed by
    // another certificate, outputs that lie among the inputs or in a folder that does not exist,
    // and wrong options. Three of them also ask for --json, where a failure is reported on
    // standard output as one line and standard error is empty, save for a usage error, which is
    // told on both. The two signing rows with --json succeed, with and without the noise of the
    // signing command.
    const mistake_row rows[] = {
        {"nothing_to_run", pack + "--nest payload.zip=" + dir + "/readme-only" + to, 1,
         "torv-pack: error: " + dir +
             "/meta.xml: nothing to run: no nested archive delivers setup.exe or "
             "a plug-in (plugins/*.torv), and there is no <content> link: the package "
             "would unpack, start its own copy and exit 1; put setup.exe in a --nest "
             "folder\n",
         ""},
        {"unsigned_msi_beside_the_launcher", pack + "--nest payload.zip=" + dir + "/msi" + to, 0,
         "torv-pack: warning: the content: payload.zip: product.msi is not signed: the MSI launcher "
         "(msi-setup.exe) refuses it at the user's with 1619",
         ""},
        {"signed_msi_says_nothing", pack + "--nest payload.zip=" + dir + "/signed-msi" + to, 0, "", ""},
        {"installer_not_named_setup", pack + "--nest payload.zip=" + dir + "/misnamed" + to, 1,
         "torv-pack: error: " + dir +
             "/meta.xml: nothing to run: no nested archive delivers setup.exe or a plug-in (plugins/*.torv), "
             "and "
             "there is no <content> link (found payload.zip: installer.exe: name it setup.exe, the one name "
             "the "
             "stub starts): the package would unpack, start its own copy and exit 1; put setup.exe in a "
             "--nest "
             "folder\n",
         ""},
        {"setup_in_the_content_folder", pack + "--content " + dir + "/content" + to, 1,
         "torv-pack: error: " + dir +
             "/content: setup.exe lies in the content archive itself, which the "
             "stub does not unpack: it never runs; put setup.exe in a --nest folder",
         ""},
        {"misspelt_extract", "pack --stub " + signed_stub() + " --meta " + dir + "/typo.xml" + to, 1,
         "torv-pack: error: " + dir +
             "/typo.xml: unknown element <extrakt> at line 2: did you mean "
             "<extract>?",
         ""},
        {"signature_broken_after_signing", pack + "--nest payload.zip=" + dir + "/tampered" + to, 1,
         "payload.zip: setup.exe: its signature does not match its bytes (was the file changed after it was "
         "signed?): the stub refuses to start it (exit 3)",
         ""},
        {"same_signer_and_another_certificate", sign + "--nest payload.zip=" + dir + "/other" + to, 1,
         "payload.zip: setup.exe is signed by another certificate than the package", ""},
        {"output_onto_the_signed_installer",
         pack + "--nest payload.zip=" + dir + "/payload -o " + dir + "/payload/setup.exe", 1,
         "torv-pack: error: -o " + dir + "/payload/setup.exe lies inside the folder of --nest payload.zip=" +
             dir + "/payload: the package would be written among the files it packs",
         ""},
        {"output_inside_the_content_folder",
         pack + "--content " + dir + "/content --nest payload.zip=" + dir + "/payload -o " + dir +
             "/content/out.exe",
         1,
         "torv-pack: error: -o " + dir + "/content/out.exe lies inside the folder of --content " + dir +
             "/content",
         ""},
        {"five_gigabytes", pack + "--nest payload.zip=" + dir + "/big" + to, 1,
         " bytes: the content passes the 4 GB of a package", ""},
        {"json_failure", pack + "--json --nest payload.zip=" + dir + "/tampered" + to, 1, "",
         "{\"file\":\"" + made +
             "/out.exe\",\"ok\":false,\"sealed\":false,\"seal_matches\":false,\"errors\":"
             "[{\"where\":\"the content: payload.zip\",\"message\":\"setup.exe: its signature does not "
             "match"},
        {"json_quiet_signing", sign + "--json --quiet --nest payload.zip=" + dir + "/payload" + to, 0, "",
         "{\"file\":\"" + made +
             "/out.exe\",\"ok\":true,\"sealed\":true,\"seal_matches\":true,\"errors\":[],"
             "\"warnings\":[]}\n"},
        {"signing_output_on_standard_error", sign + "--json --nest payload.zip=" + dir + "/payload" + to, 0,
         "signer-noise\n", "\"ok\":true"},
        {"misspelt_content_folder",
         pack + "--content " + dir + "/contnet --nest payload.zip=" + dir + "/payload" + to, 1,
         "torv-pack: error: cannot read " + dir + "/contnet\n", ""},
        {"output_folder_missing",
         pack + "--nest payload.zip=" + dir + "/payload -o " + made + "/dist/out.exe", 1,
         "torv-pack: error: folder " + made + "/dist does not exist", ""},
        {"brand_output_folder_missing", "brand --product-name W -o " + made + "/dist/b.exe", 1,
         "torv-pack: error: folder " + made + "/dist does not exist", ""},
        // Refused before it runs: the command would leave its mark in the output folder.
        {"sign_command_without_out",
         "pack --seal --sign-command \"touch " + made + "/ran {in}\" --stub " + sealable + " --meta " + dir +
             "/same.xml --nest payload.zip=" + dir + "/payload" + to,
         2, "torv-pack: error: --sign-command has no {out}", ""},
        {"sign_command_without_in",
         "pack --seal --sign-command \"touch " + made + "/ran {out}\" --stub " + sealable + " --meta " + dir +
             "/same.xml --nest payload.zip=" + dir + "/payload" + to,
         2, "torv-pack: error: --sign-command has no {in}", ""},
        // A usage error is two lines, the second where the help is; under --json also a JSON line.
        {"usage_error_names_the_help", pack + "--zip " + dir + "/payload" + to, 2,
         "torv-pack: error: unknown argument: --zip\nsee torv-pack help pack\n", ""},
        {"usage_error_under_json", pack + "--json --zip " + dir + "/payload" + to, 2,
         "torv-pack: error: unknown argument: --zip\nsee torv-pack help pack\n",
         "{\"ok\":false,\"errors\":[{\"where\":\"usage\",\"message\":\"unknown argument: --zip\"}],"
         "\"warnings\":[]}\n"},
        {"brand_error_line", "brand --stub " + sealable + " --icon " + dir + "/readme-only/readme.txt" + to,
         1, "torv-pack: error: --icon " + dir + "/readme-only/readme.txt: not an icon file", ""},
    };
    // Taken once, before the first row. A change by any row would therefore be seen in that row
    // and in those after it.
    const auto before = snapshot(dir);
    for (const mistake_row& row : rows) {
        // A missing file is no error for remove, so this also works after a row that wrote
        // nothing.
        std::filesystem::remove(made + "/out.exe");
        outcome o = run(row.arguments);
        EXPECT_EQ(o.code, row.code) << row.name << ": " << o.err << o.out;
        if (row.err.empty())
            EXPECT_EQ(o.err, "") << row.name;
        else
            EXPECT_NE(o.err.find(row.err), std::string::npos) << row.name << ": " << o.err;
        if (row.out.empty())
            EXPECT_EQ(o.out, "") << row.name;
        else
            EXPECT_NE(o.out.find(row.out), std::string::npos) << row.name << ": " << o.out;
        // Standard output is either empty or a single line, which a script can read as one JSON
        // value. With newlines counted, text printed before or after the JSON would be noticed.
        EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), row.out.empty() ? 0 : 1) << row.name;
        // Each row is held to the rule in both directions: a package for code 0, and none for any
        // other. Rows with another output name are covered too, since they must fail and leave
        // out.exe absent.
        EXPECT_EQ(std::filesystem::exists(made + "/out.exe"), row.code == 0) << row.name;
        EXPECT_TRUE(snapshot(dir) == before) << row.name << ": a file of the maker's changed";
        EXPECT_EQ(leftovers(made), std::vector<std::string>()) << row.name;
    }

    // A package made otherwise (here with the library) fails verify alike.
    std::string error;
    // The same meta.xml as in the first mistake, in short: a marker and nothing to run. pack would
    // refuse it, so the package is put together with the library, which does not judge the
    // content.
    const std::string idle_meta = "<meta><marker>m</marker></meta>";
    const bytes payload =
        torv::storage::compose_payload({{u"meta.xml", bytes(idle_meta.begin(), idle_meta.end())}}, error);
    spill(made + "/idle.exe", torv::storage::pack(bytes(setup.begin(), setup.end()), payload, error));
    // With --json a failed verification is reported on standard output, so the reason is looked
    // for there and not on standard error.
    outcome idle = run("verify --json " + made + "/idle.exe");
    EXPECT_EQ(idle.code, 1);
    EXPECT_NE(idle.out.find("\"ok\":false"), std::string::npos) << idle.out;
    EXPECT_NE(idle.out.find("nothing to run: no nested archive delivers setup.exe"), std::string::npos)
        << idle.out;
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(made);
}

// The online mode's meta description, with parts left out or changed.
std::string online_meta(const std::string& alien, const std::string& beside = "") {
    return "<meta>" + beside + "<alien>" + alien + "</alien></meta>";
}

// The four parts of a complete description, each in a constant of its own so that a case can leave
// one out or put another in its place. The path is empty and not absent: both attributes are
// needed, and an empty one means the top of the base URL.
const std::string product_element = "<download><product name=\"product.xml\" path=\"\"/></download>";
const std::string module_element = "<launch><module>app\\setup.exe</module><params>/S</params></launch>";
const std::string request_element = "<wex-request><soap:Envelope xmlns:soap=\"s\"/></wex-request>";
// The variable stays as text in the package, since its value is known only on the user's machine;
// verify prints it unexpanded as well.
const std::string target_element = "<target>%ProgramFiles%\\Example</target>";

TEST_F(torv_pack_cli, the_online_mode_needs_a_product_a_module_and_a_request_or_a_base_url) {
    const std::string all = target_element + product_element + request_element + module_element;
    struct {
        const char* name;
        std::string meta;
        const char* extra;
        int code;
        std::string finding;  // empty: none at all
    } cases[] = {
        {"complete", online_meta(all), "", 0, ""},
        {"no_product", online_meta(target_element + request_element + module_element), "", 1,
         "error: " + in_work("meta.xml") +
             ": <alien> has no <download><product name=\"product.xml\" path=\"\"/></download>: the stub "
             "fetches "
             "no product description and ends with 2 (\"No product specified\")"},
        {"product_without_path",
         online_meta(target_element + "<download><product name=\"product.xml\"/></download>" +
                     request_element + module_element),
         "", 1,
         "<product> at line 1 needs both attributes name and path (path=\"\" for the top of the base URL): "
         "without them the stub fetches nothing and ends with 2"},
        {"product_elsewhere",
         online_meta(target_element + "<download><product name=\"p.xml\" path=\"cfg\"/></download>" +
                     request_element + module_element),
         "", 1,
         "<product name=\"p.xml\" path=\"cfg\"> at line 1: the stub downloads it to TARGET\\cfg/p.xml but "
         "reads "
         "the product description from TARGET\\product.xml; name it product.xml with path=\"\""},
        {"product_in_capitals",
         online_meta(target_element + "<download><product name=\"Product.XML\" path=\"\"/></download>" +
                     request_element + module_element),
         "", 0, ""},
        {"no_module", online_meta(target_element + product_element + request_element), "", 1,
         "<alien> has no <launch><module>: the stub fetches the product and then starts nothing (\"No file "
         "to "
         "launch specified\", exit 2); name the program to start, relative to the target, for example "
         "<launch><module>app\\setup.exe</module></launch>"},
        {"module_not_a_program",
         online_meta(target_element + product_element + request_element +
                     "<launch><module>app\\setup.cmd</module></launch>"),
         "", 1,
         "<module>app\\setup.cmd</module> at line 1: not a program named .exe: the stub starts only a signed "
         ".exe as the module (\"The module is not a program (.exe) - not started\", exit 2)"},
        {"module_absolute",
         online_meta(target_element + product_element + request_element +
                     "<launch><module>C:\\app\\setup.exe</module></launch>"),
         "", 1,
         "<module>C:\\app\\setup.exe</module> at line 1: not a path below the target: the stub starts TARGET "
         "followed by this text, which names no file"},
        {"no_request", online_meta(target_element + product_element + "<wex-request/>" + module_element), "",
         1,
         "<alien> has no element inside <wex-request>: the stub has no request for the registration service "
         "and ends with 2 (\"No request node\") unless the user gives -base-url; put the service's SOAP "
         "request inside <wex-request>, or skip the service with <getopt "
         "name=\"base-url\">https://.../</getopt>"},
        {"base_url_instead",
         online_meta(target_element + product_element + module_element,
                     "<getopt name=\"base-url\">https://127.0.0.1/p/</getopt>"),
         "", 0, ""},
        {"base_url_and_request", online_meta(all, "<getopt name=\"base-url\">https://127.0.0.1/p/</getopt>"),
         "", 0,
         "warning: " + in_work("meta.xml") +
             ": <wex-request> at line 1: <getopt name=\"base-url\"> is given, so the stub never asks the "
             "registration service"},
        {"two_requests",
         online_meta(target_element + product_element + "<wex-request><a/><b/></wex-request>" +
                     module_element),
         "", 0, "<wex-request> at line 1 holds more than one element: the stub sends only the first, <a>"},
        {"plain_http_base_url",
         online_meta(target_element + product_element + module_element,
                     "<getopt name=\"base-url\">http://127.0.0.1/p/</getopt>"),
         "", 1,
         "<getopt name=\"base-url\">http://127.0.0.1/p/</getopt> at line 1: over plain http:// whoever "
         "answers, "
         "or anybody on the way, chooses the product description and every file that is not a program "
         "(programs and libraries must still be signed); use an https:// base URL, or pass --allow-http"},
        {"plain_http_allowed",
         online_meta(target_element + product_element + module_element,
                     "<getopt name=\"base-url\">http://127.0.0.1/p/</getopt>"),
         " --allow-http", 0, "(programs and libraries must still be signed) (allowed by --allow-http)"},
        {"base_url_without_slash",
         online_meta(target_element + product_element + module_element,
                     "<getopt name=\"base-url\">https://127.0.0.1/p</getopt>"),
         "", 0,
         "<getopt name=\"base-url\">https://127.0.0.1/p</getopt> at line 1: does not end with \"/\": the "
         "stub "
         "puts each file's path right after it (a file in app/ is fetched from https://127.0.0.1/papp/...)"},
        {"no_target", online_meta(product_element + request_element + module_element), "", 0,
         "warning: " + in_work("meta.xml") +
             ": <alien> has no <target>: the product's files go into the run's working directory, which the "
             "stub removes when the module ends (unless -do-not-clean)"},
        {"marker_beside", online_meta(all, "<marker>m</marker>"), "", 0,
         "<marker> at line 1: the online mode (<alien>) does not use it"},
        {"extract_beside", online_meta(all, "<extract>payload.zip</extract>"), "", 0,
         "warning: " + in_work("meta.xml") +
             ": <extract> at line 1: the online mode (<alien>) does not use it"},
    };
    // The shared helper checks code, output and finding. A case with an empty finding has to leave
    // standard error empty, so complete descriptions may not draw a warning either.
    for (const auto& c : cases) expect_pack(c.name, c.meta, c.extra, c.code, c.finding);
}

TEST_F(torv_pack_cli, unknown_elements_inside_alien_are_named_with_the_one_meant) {
    const std::string all = target_element + product_element + request_element + module_element;
    // inside: the element that gets the added one as its last child.
    struct {
        // The text is put into a description that is otherwise complete, so what is reported is
        // this element and nothing else.
        std::string element;
        std::string finding;
        // The closing tag before which the element goes. Rows that leave it out get </alien>; the
        // two others put theirs into <launch> and <download>, where other names are expected.
        const char* inside = "</alien>";
    } cases[] = {
        {"<lanch/>",
         "unknown element <lanch> in <alien> at line 1: the stub ignores it (did you mean <launch>?)"},
        {"<targt/>",
         "unknown element <targt> in <alien> at line 1: the stub ignores it (did you mean <target>?)"},
        {"<module>x.exe</module>",
         "unknown element <module> in <alien> at line 1: the stub ignores it (the stub reads <module> only "
         "inside <launch>)"},
        {"<parms/>",
         "unknown element <parms> in <launch> at line 1: the stub ignores it (did you mean <params>?)",
         "</launch>"},
        {"<products/>",
         "unknown element <products> in <download> at line 1: the stub ignores it (did you mean <product>?)",
         "</download>"},
        {"<version>2</version>", "unknown element <version> in <alien> at line 1: the stub ignores it\n"},
    };
    for (const auto& c : cases) {
        std::string meta = online_meta(all);
        // find gives the start of the closing tag, so the element lands just before it, as the
        // last child. The tag has to occur in the description: without it the place would be npos
        // and insert would throw.
        meta.insert(meta.find(c.inside), c.element);
        spill(in_work("meta.xml"), meta);
        outcome o = run("pack --stub " + in_work("stub.exe") + " --meta " + in_work("meta.xml") + " -o " +
                        in_work("out.exe"));
        EXPECT_EQ(o.code, 0) << c.element << ": " << o.err;
        // The last case ends with a newline in its finding, which shows that no advice follows:
        // version is like no name that is known there. For <module> the advice is not about
        // spelling but about the place, because the name is right elsewhere.
        EXPECT_NE(o.err.find("warning: " + in_work("meta.xml") + ": " + c.finding), std::string::npos)
            << c.element << ": " << o.err;
        // Under --strict a warning stops the pack.
        EXPECT_EQ(run("pack --strict --stub " + in_work("stub.exe") + " --meta " + in_work("meta.xml") +
                      " -o " + in_work("out.exe"))
                      .code,
                  1)
            << c.element;
    }
}

TEST_F(torv_pack_cli, verify_prints_what_the_online_mode_fetches_and_starts) {
    const std::string all = target_element + product_element + request_element + module_element;
    // wex-host changes the host of the registration service, which the address in the expected
    // text then has to show.
    spill(in_work("meta.xml"), online_meta(all, "<getopt name=\"wex-host\">register.example.com</getopt>"));
    ASSERT_EQ(run("pack --stub " + in_work("stub.exe") + " --meta " + in_work("meta.xml") + " -o " +
                  in_work("online.exe"))
                  .code,
              0);
    outcome o = run("verify " + in_work("online.exe"));
    EXPECT_EQ(o.code, 0) << o.err;
    const std::string p = in_work("online.exe");
    // The whole output is compared, so each line counts, including the order and the ok at the
    // end. Nothing is fetched: BASE stands for the address that only the service's answer can
    // give. TARGET and the path are joined with backslashes as on the user's machine, while the
    // addresses keep their slashes.
    EXPECT_EQ(
        o.out,
        p +
            ": online mode (<alien>):\n"
            "  target: %ProgramFiles%\\Example\\\n"
            "  base URL: the answer of the registration service, POST "
            "https://register.example.com/wsvexhubtools/wsvexhub.asmx, without its first four characters\n"
            "  request: <soap:Envelope> as it stands in <wex-request>\n"
            "  product description: BASE/product.xml\n"
            "  start-up files: each <file name=NAME path=PATH startup=\"true\"> of product.xml, from BASE + "
            "PATH/NAME to %ProgramFiles%\\Example\\PATH\\NAME\n"
            "  module: \"%ProgramFiles%\\Example\\app\\setup.exe\" /S --fileserver=BASE\n"
            "  exit code: the module's\n" +
            p + ": ok\n");
    // A given base URL, and no target: the working directory.
    spill(in_work("meta.xml"), online_meta(product_element + module_element,
                                           "<getopt name=\"base-url\">https://127.0.0.1/p/</getopt>"));
    ASSERT_EQ(run("pack --stub " + in_work("stub.exe") + " --meta " + in_work("meta.xml") + " -o " +
                  in_work("online.exe"))
                  .code,
              0);
    o = run("verify " + in_work("online.exe"));
    // The product description is the base URL followed by /product.xml. A base that already ends
    // with a slash therefore gives two of them, and the text is printed as the stub would ask for
    // it.
    EXPECT_NE(
        o.out.find("  target: the run's working directory (removed when the module ends)\n"
                   "  base URL: https://127.0.0.1/p/ (from <getopt name=\"base-url\">; the service is not "
                   "asked)\n"
                   "  product description: https://127.0.0.1/p//product.xml\n"),
        std::string::npos)
        << o.out;
    // Without a target the module starts from the working directory, whose name is not known
    // before the run, so WORKDIR stands in the line. The base URL is known here and is handed to
    // the module as given.
    EXPECT_NE(o.out.find("  module: \"WORKDIR\\app\\setup.exe\" /S --fileserver=https://127.0.0.1/p/\n"),
              std::string::npos)
        << o.out;
    // Quiet prints neither the settings nor ok; a package without <alien> has none.
    EXPECT_EQ(run("verify --quiet " + in_work("online.exe")).out, "");
    // The same check for a package of the usual kind: with no <alien> the output is the single ok
    // line, without any heading of the online mode.
    spill(in_work("meta.xml"), "<meta><marker>m</marker>" + config_link + "</meta>");
    ASSERT_EQ(run("pack --stub " + in_work("stub.exe") + " --meta " + in_work("meta.xml") + " -o " +
                  in_work("plain.exe"))
                  .code,
              0);
    EXPECT_EQ(run("verify " + in_work("plain.exe")).out, in_work("plain.exe") + ": ok\n");
}

// For translators: the template holds every key the stub shows, with its
// English text; verify names per locale the keys a shipped catalog lacks,
// and pack warns when the window would be called after the stub's own name.
TEST_F(torv_pack_cli, the_catalog_template_and_the_warnings_about_words) {
    outcome made = run("catalog --template --locale 1031");
    ASSERT_EQ(made.code, 0) << made.err;
    EXPECT_NE(made.out.find("<catalog locale=\"1031\">"), std::string::npos) << made.out;
    std::size_t count = 0;
    const torv::builtin_text_entry* texts = torv::builtin_texts(&count);
    // A lower bound and not the exact number, so a new text does not break the test, while an
    // empty or cut table does. Without it the loop could pass over nothing.
    ASSERT_GT(count, 30u);
    std::string full;  // every key, for a catalog that lacks nothing
    for (std::size_t i = 0; i < count; ++i) {
        // The table has wide strings and the output is bytes. Copying character by character is
        // right as long as the texts are plain ASCII, where both have the same values.
        const std::string key(texts[i].key, texts[i].key + std::wcslen(texts[i].key));
        const std::string english(texts[i].english, texts[i].english + std::wcslen(texts[i].english));
        std::string escaped;
        // An ampersand has to be written as &amp; in XML, and the template is a file that a
        // translator will load, so the expected line is escaped in the same way.
        for (char c : english) escaped += c == '&' ? std::string("&amp;") : std::string(1, c);
        EXPECT_NE(made.out.find("<msg name=\"" + key + "\">" + escaped + "</msg>"), std::string::npos) << key;
        // For the second half of the test a translation just has to exist, so each key gets an x.
        full += "<msg name=\"" + key + "\">x</msg>";
    }
    // --template is required and the locale has to be a number such as 1031; a language code is
    // wrong usage. Both end with 2.
    EXPECT_EQ(run("catalog").code, 2);
    EXPECT_EQ(run("catalog --template --locale en").code, 2);

    ASSERT_TRUE(std::ifstream(signed_stub()).good()) << signed_stub() << " is built by the cross build";
    const std::string dir = in_work("words");
    std::filesystem::create_directories(dir);
    // Both files name the same catalog and the same link, and one has a title more. The difference
    // between the two packs is then the warning about the window's name.
    spill(dir + "/untitled.xml",
          "<meta><marker>m</marker><localization>c.xml</localization>" + config_link + "</meta>");
    spill(dir + "/titled.xml",
          "<meta><marker>m</marker><title>Widget Pro</title><localization>c.xml</localization>" +
              config_link + "</meta>");
    // The catalog for locale 1033 has each key, the one for 1031 has press_retry alone. The first
    // must not be mentioned, and the second lacks count - 1 keys.
    spill(dir + "/c.zip", zip_text(torv_test::zip_builder().add(
                              "c.xml", "<c><catalog locale='1033'>" + full +
                                           "</catalog><catalog locale='1031'><msg name='press_retry'>"
                                           "Wiederholen</msg></catalog></c>")));
    const std::string pack = "pack --stub " + signed_stub() + " --content " + dir + "/c.zip --meta ";
    outcome untitled = run(pack + dir + "/untitled.xml -o " + dir + "/untitled.exe");
    EXPECT_EQ(untitled.code, 0) << untitled.err;
    EXPECT_NE(
        untitled.err.find("no <title>, and the stub carries no product name of yours: the window and its "
                          "boxes are called \"torv\""),
        std::string::npos)
        << untitled.err;
    outcome titled = run(pack + dir + "/titled.xml -o " + dir + "/titled.exe");
    EXPECT_EQ(titled.code, 0) << titled.err;
    EXPECT_EQ(titled.err.find("no <title>"), std::string::npos) << titled.err;
    // Missing translations are no finding of pack, although it has read the same catalog: they are
    // reported by verify, below.
    EXPECT_EQ(titled.err.find("lacks"), std::string::npos)
        << "pack does not judge translations: " << titled.err;

    outcome verified = run("verify " + dir + "/titled.exe");
    EXPECT_EQ(verified.code, 0) << verified.err;
    // The number follows from the table that was read above, so it stays right when texts are
    // added. The key that is there, press_retry, is the one taken off.
    EXPECT_NE(verified.err.find(": c.xml: locale 1031 lacks " + std::to_string(count - 1) +
                                " of the stub's keys, shown in English there"),
              std::string::npos)
        << verified.err;
    // The missing keys are also named, not just counted, so a translator knows what to add.
    EXPECT_NE(verified.err.find("default_title, extracting_configuration_files"), std::string::npos)
        << verified.err;
    // A complete catalog is passed over in silence, so the line about 1031 is not simply printed
    // for each locale.
    EXPECT_EQ(verified.err.find("locale 1033 lacks"), std::string::npos) << verified.err;
    std::filesystem::remove_all(dir);
}
