// The builder's command line, as release checks use it (native build).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "package/storage_writer.h"
#include "pe_fixture.h"

using namespace torv_fixture;

namespace {

struct outcome {
    int code;
    std::string out;
    std::string err;
};

// A scratch directory for the whole program, removed when it ends.
struct scratch {
    std::string path;
    scratch() {
        char pattern[] = "/tmp/torv-pack-cli-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~scratch() { std::filesystem::remove_all(path); }
};

std::string work_dir() {
    static scratch dir;
    return dir.path;
}

std::string in_work(const std::string& name) { return work_dir() + "/" + name; }

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spill(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}
void spill(const std::string& path, const bytes& b) { spill(path, std::string(b.begin(), b.end())); }

outcome run(const std::string& arguments) {
    std::string out = in_work("stdout"), err = in_work("stderr");
    std::string command = std::string(TORV_PACK_BINARY) + " " + arguments + " >" + out + " 2>" + err;
    int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

bytes stub() {
    pe_layout layout;
    layout.with_storage = false;
    return build_pe(layout);
}

class torv_pack_cli : public ::testing::Test {
protected:
    void SetUp() override {
        spill(in_work("stub.exe"), stub());
        spill(in_work("meta.xml"), std::string("<meta/>"));
        spill(in_work("content.zip"), std::string("PK\5\6zipzip"));
    }
};

TEST_F(torv_pack_cli, packs_lists_and_extracts) {
    outcome packed = run("pack --stub " + in_work("stub.exe") + " --meta " + in_work("meta.xml") +
                         " --content " + in_work("content.zip") + " -o " + in_work("out.exe"));
    ASSERT_EQ(packed.code, 0) << packed.err;
    EXPECT_TRUE(packed.err.empty());

    outcome listed = run("list " + in_work("out.exe"));
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.out, "0 7 meta.xml\n1 10 content.zip\n");

    ASSERT_EQ(run("extract " + in_work("out.exe") + " 1 " + in_work("back.zip")).code, 0);
    EXPECT_EQ(slurp(in_work("back.zip")), slurp(in_work("content.zip")));
    ASSERT_EQ(run("extract " + in_work("out.exe") + " 0 " + in_work("back.xml")).code, 0);
    EXPECT_EQ(slurp(in_work("back.xml")), "<meta/>");
}

TEST_F(torv_pack_cli, content_is_optional_and_packing_a_packed_file_replaces_its_storage) {
    ASSERT_EQ(run("pack --content " + in_work("content.zip") + " --stub " + in_work("stub.exe") + " -o " +
                  in_work("one.exe") + " --meta " + in_work("meta.xml"))
                  .code,
              0);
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
    EXPECT_NE(
        help.out.find("torv-pack pack --stub STUB.exe --meta META.xml [--content CONTENT.zip] -o OUT.exe"),
        std::string::npos);
    EXPECT_NE(help.out.find("torv-pack list PACKED.exe"), std::string::npos);
    EXPECT_NE(help.out.find("torv-pack extract PACKED.exe INDEX FILE"), std::string::npos);
}

struct failing_call {
    const char* name;
    std::string arguments;
    const char* message;
};

TEST_F(torv_pack_cli, errors_go_to_standard_error_with_a_non_zero_exit) {
    bytes amd64 = stub();
    put16(amd64, pe_at + 4, 0x8664);
    put16(amd64, pe_at + 24, 0x20B);
    spill(in_work("amd64.exe"), amd64);
    bytes unsigned_stub = stub();
    put32(unsigned_stub, pe_at + 0x98, 0);
    put32(unsigned_stub, pe_at + 0x9C, 0);
    unsigned_stub.resize(table_at);
    spill(in_work("unsigned.exe"), unsigned_stub);
    bytes trailing = stub();
    trailing.push_back(0);
    spill(in_work("trailing.exe"), trailing);
    spill(in_work("empty.xml"), std::string());
    std::string meta = " --meta " + in_work("meta.xml") + " -o " + in_work("x.exe");

    const failing_call calls[] = {
        {"no_command", "", "no command given"},
        {"unknown_command", "unpack x", "unknown command"},
        {"pack_without_output", "pack --stub " + in_work("stub.exe") + " --meta " + in_work("meta.xml"),
         "needs --stub, --meta and -o"},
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
        {"list_without_storage", "list " + in_work("stub.exe"), "has no storage"},
        {"list_two_files", "list a b", "exactly one file"},
        {"extract_bad_index", "extract " + in_work("stub.exe") + " -1 " + in_work("x"), "not an index"},
    };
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
    outcome o = run("extract " + in_work("one.exe") + " 1 " + in_work("out.bin"));
    EXPECT_NE(o.code, 0);
    EXPECT_NE(o.err.find("no entry 1"), std::string::npos) << o.err;
}

}  // namespace
