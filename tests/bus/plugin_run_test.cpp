#include "bus/plugin_run.h"

#include <cstdlib>
#include <functional>

#include "bus_fixture.h"
#include "files/file_system.h"
#include "options/options.h"
#include "trace/trace.h"
#include "work/work_directory.h"

using namespace torv_test;

namespace {

// A plug-in directory for this process: one copy of the test plug-in as a
// ".torv" file, a directory whose name ends in ".torv", and a file of
// another kind. It lies in a working directory held as a run holds its own,
// the one place an elevated run (every run under Wine) loads plug-ins from.
const std::wstring& plugin_dir() {
    static const std::wstring dir = [] {
        static torv::work_directory* work = new torv::work_directory();
        work->make();
        std::wstring d = work->path() + L"\\plugins";
        CreateDirectoryW(d.c_str(), nullptr);
        CopyFileW(wine_path(TORV_RECORDER_DLL).c_str(), (d + L"\\a.torv").c_str(), FALSE);
        CreateDirectoryW((d + L"\\sub.torv").c_str(), nullptr);
        write_file(d + L"\\b.txt", "b", 1);
        // Removed at exit, when no copy of the plug-in is loaded any more.
        static const std::wstring* to_remove = new std::wstring(d);
        std::atexit([] {
            RemoveDirectoryW((*to_remove + L"\\sub.torv").c_str());
            remove_flat_directory(*to_remove);
            const std::wstring held = work->path();
            work->keep();
            RemoveDirectoryW(held.c_str());
        });
        return d;
    }();
    return dir;
}

std::wstring plugin_file() { return plugin_dir() + L"\\a.torv"; }

std::wstring path_variable() {
    wchar_t buffer[32768];
    DWORD n = GetEnvironmentVariableW(L"PATH", buffer, 32768);
    return std::wstring(buffer, n < 32768 ? n : 0);
}

// The trace lines written while f runs (the trace goes to one file for the
// whole test program).
lines traced_by(const std::function<void()>& f) {
    static const std::wstring file = [] {
        std::wstring path = fresh_directory(L"torv-bus-trace") + L"\\trace.txt";
        torv::open_trace(path.c_str());
        return path;
    }();
    size_t before = read_shared_utf16_file(file).size();
    f();
    std::wstring text = read_shared_utf16_file(file).substr(before);
    lines result;
    size_t start = 0;
    for (size_t end; (end = text.find(L'\n', start)) != std::wstring::npos; start = end + 1)
        result.push_back(text.substr(start, end - start));
    return result;
}

bool nsev() { return torv::is_option_defined(L"nsev"); }

}  // namespace

// Also run by the "bus_nsev" test, with -nsev on the command line.
class plugin_files : public bus_test {
protected:
    void SetUp() override {
        bus_test::SetUp();
        torv::register_getopt_plugin();  // the loader asks "getopt" for "nsev"
    }
};

TEST_F(plugin_files, directory_names_are_absolute_or_beside_the_program) {
    const std::wstring beside = torv::directory_of(nullptr);
    struct {
        const wchar_t* name;
        std::wstring expected;
    } rows[] = {{L"C:\\x", L"C:\\x"},           {L"\\\\server\\share", L"\\\\server\\share"},
                {L"C:", beside + L"C:"},        {L"plugins", beside + L"plugins"},
                {L"..\\p", beside + L"..\\p"}, {L"", beside}};
    for (const auto& row : rows) EXPECT_EQ(torv::resolve_plugin_dir(row.name), row.expected);
}

TEST_F(plugin_files, discovery_finds_torv_files_but_no_directories) {
    const std::set<std::wstring> expected{plugin_file()};
    EXPECT_EQ(torv::find_plugin_files(plugin_dir().c_str()), expected);
    EXPECT_EQ(torv::find_plugin_files((plugin_dir() + L"\\").c_str()), expected);
    EXPECT_TRUE(torv::find_plugin_files((plugin_dir() + L"\\none").c_str()).empty());
}

TEST_F(plugin_files, files_load_only_with_nsev_and_their_entry_gets_call) {
    const std::wstring path_before = path_variable();
    torv::module_list modules;
    torv::load_plugin_files(modules, {plugin_file(), L""});
    ASSERT_EQ(modules.records().size(), 2u);
    EXPECT_EQ(modules.records()[0].path, L"");
    EXPECT_FALSE(modules.records()[0].loaded);
    EXPECT_EQ(modules.records()[1].loaded, nsev());
    EXPECT_EQ(path_variable(), path_before);
    if (!nsev()) return;

    EXPECT_EQ(modules.records()[1].saved_path, path_before);
    torv::call_plugin_entries(modules);
    recorder copy(modules.records()[1].module);
    ASSERT_TRUE(copy.ok());
    EXPECT_EQ(copy.journal(), lines{L"TORVInit:call"});
    EXPECT_EQ(send_void(L"recorder/file", L"hello"), 0);
    EXPECT_EQ(copy.journal(), (lines{L"TORVInit:call", L"recorder/file:startup", L"recorder/file:hello"}));
    torv::unload_plugin_files(modules);
    EXPECT_TRUE(modules.records().empty());
}

TEST_F(plugin_files, load_plugins_adds_files_only_during_the_preinit_pass_without_entries) {
    torv::module_list modules;
    manager()->set_module_list(&modules);
    manager()->set_plugins_dir(plugin_dir().c_str());
    manager()->load_plugins(plugin_dir().c_str());
    EXPECT_TRUE(modules.records().empty());

    ASSERT_EQ(rec.add(L"rec/a"), 0);
    manager()->add_preinit_command(L"rec/a", L"load plugins");
    manager()->preinit_pass();
    manager()->set_module_list(nullptr);
    ASSERT_EQ(modules.records().size(), 1u);
    EXPECT_EQ(modules.records()[0].loaded, nsev());
    if (nsev()) {
        EXPECT_EQ(recorder(modules.records()[0].module).journal(), lines{});
    }
}

TEST_F(plugin_files, a_run_loads_and_enters_the_files_before_the_passes) {
    torv::set_predefined_option(L"plugins-dir", plugin_dir().c_str());
    // Held by the test too, so that its journal can be read after the run.
    HMODULE held = LoadLibraryW(plugin_file().c_str());
    ASSERT_NE(held, nullptr);
    recorder copy(held);
    copy.clear();
    torv::module_list modules;
    torv::progress* progress = nullptr;
    int code = 0;
    lines trace = traced_by([&] { code = torv::run_plugins(modules, progress); });
    EXPECT_EQ(code, 0);
    if (nsev()) {
        EXPECT_EQ(trace, (lines{L"Loading:", plugin_file(), L"Pre-Init:", L"Init:", L"Plugin:", L"recorder/file"}));
        EXPECT_EQ(copy.journal(), (lines{L"TORVInit:call", L"recorder/file:startup", L"recorder/file:shutdown"}));
    } else {
        EXPECT_EQ(trace, (lines{L"Pre-Init:", L"Init:"}));
        EXPECT_EQ(copy.journal(), lines{});
    }
    FreeLibrary(held);
}

class plugin_run : public bus_test {
protected:
    void SetUp() override {
        bus_test::SetUp();
        torv::set_predefined_option(L"plugins-dir", plugin_dir().c_str());
        torv::register_getopt_plugin();
        ASSERT_EQ(rec.add(L"master"), 0);
    }

    int run(lines& trace) {
        torv::module_list modules;
        torv::progress* progress = nullptr;
        int code = -1;
        trace = traced_by([&] { code = torv::run_plugins(modules, progress); });
        return code;
    }
};

TEST_F(plugin_run, starts_sends_go_to_master_and_shuts_down_with_the_code_stored_before) {
    rec.exit_code_on(L"go", 5);
    lines trace;
    EXPECT_EQ(run(trace), 5);
    EXPECT_EQ(trace, (lines{L"Pre-Init:", L"Init:", L"Plugin:", L"master"}));
    EXPECT_EQ(rec.journal(), (lines{L"master:startup", L"master:go", L"master:shutdown"}));
    EXPECT_EQ(torv::message_processor::instance(), nullptr);  // destroyed by its clean-up
}

TEST_F(plugin_run, a_code_stored_during_shutdown_does_not_count) {
    rec.exit_code_on(L"shutdown", 9);
    lines trace;
    EXPECT_EQ(run(trace), 0);
}

TEST_F(plugin_run, a_missing_requested_plugin_ends_the_run_with_4_after_the_preinit_shutdown) {
    auto request = torv::make_message<const wchar_t*>(L"core/core", L"add plugin request");
    request.data = L"absent";
    ASSERT_EQ(torv::send(request), 0);
    manager()->add_preinit_command(L"master", L"prep");
    lines trace;
    EXPECT_EQ(run(trace), 4);
    EXPECT_EQ(trace, (lines{L"Pre-Init:", L"Plugin:", L"master", L"Command:", L"prep", L"Init:",
                            L"Startup command: plugin:", L"master", L"Pre-Init-Shutdown:", L"Plugin:", L"master"}));
    EXPECT_EQ(rec.journal(), (lines{L"master:startup", L"master:prep", L"master:shutdown"}));
    EXPECT_NE(torv::message_processor::instance(), nullptr);
}

// A signed plug-in file goes through the hold and the check (trusted_file)
// before it is loaded: one that somebody else has open for writing could
// change after its check and is not loaded; held, the same file loads.
class plugin_holds : public bus_test {
protected:
    void SetUp() override {
        bus_test::SetUp();
        torv::register_getopt_plugin();
    }
};

TEST_F(plugin_holds, a_signed_file_open_for_writing_elsewhere_is_not_loaded) {
    ASSERT_FALSE(nsev()) << "runs with the signature check";
    const std::wstring dir = fresh_directory(L"torv-held-plugins");
    const std::wstring file = dir + L"\\signed.torv";
    ASSERT_TRUE(CopyFileW(wine_path(TORV_SIGNED_RECORDER_DLL).c_str(), file.c_str(), FALSE));
    {
        HANDLE writer = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(writer, INVALID_HANDLE_VALUE);
        torv::module_list modules;
        torv::load_plugin_files(modules, {file});
        CloseHandle(writer);
        ASSERT_EQ(modules.records().size(), 1u);
        EXPECT_FALSE(modules.records()[0].loaded) << "loaded while somebody could still write it";
    }
    {
        torv::module_list modules;
        torv::load_plugin_files(modules, {file});
        ASSERT_EQ(modules.records().size(), 1u);
        EXPECT_TRUE(modules.records()[0].loaded) << "the same file, checked and held, loads";
    }
    DeleteFileW(file.c_str());
    RemoveDirectoryW(dir.c_str());
}

// A plug-in in a folder the user can write (here the user's TEMP; the run is
// elevated, as every process under Wine) is copied into the protected base
// through its hold, then checked and loaded from the copy: whatever the
// user's folder holds afterwards (another file, a link put in its place),
// what runs is the copy that was checked. The copy goes with the list.
TEST_F(plugin_holds, a_plugin_from_the_users_folder_loads_from_its_checked_copy) {
    ASSERT_FALSE(nsev()) << "runs with the signature check";
    const std::wstring dir = fresh_directory(L"torv-user-plugins");
    const std::wstring file = dir + L"\\signed.torv";
    ASSERT_TRUE(CopyFileW(wine_path(TORV_SIGNED_RECORDER_DLL).c_str(), file.c_str(), FALSE));
    std::wstring loaded_from;
    {
        torv::module_list modules;
        torv::load_plugin_files(modules, {file});
        ASSERT_EQ(modules.records().size(), 1u);
        ASSERT_TRUE(modules.records()[0].loaded);
        wchar_t name[MAX_PATH + 1] = L"";
        DWORD n = GetModuleFileNameW(modules.records()[0].module, name, MAX_PATH);
        loaded_from.assign(name, n);
        EXPECT_EQ(loaded_from.rfind(torv::work_base(), 0), 0u) << std::string(loaded_from.begin(), loaded_from.end());
        // The user's file may change now: it is not the one that runs.
        EXPECT_TRUE(DeleteFileW(file.c_str())) << "the user's file stays held after its copy was made";
    }
    EXPECT_FALSE(torv::file_exists(loaded_from)) << "the copy outlived its list";
    RemoveDirectoryW(dir.c_str());
}
