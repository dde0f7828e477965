// torv-pack: writes the embedded storage (meta.xml and a content archive,
// from a ZIP or a folder) into the certificate table of a signed torv stub
// after checking what the stub will do with it; lists, extracts and
// verifies packed files. Every file it writes is made beside its place and
// renamed into it only when complete. One file per command (pack.cpp,
// list.cpp, extract.cpp, verify.cpp, brand_command.cpp, catalog.cpp); the parser and the
// output they share in cli.cpp.

#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "own_stub.h"
#include "package/storage_writer.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace torv_pack {

// Defined in the commands' own source files. pack also gets the command word, as it serves pack,
// attach and seal; the others get only the arguments after theirs.
int pack(const args_t& args, const std::string& command);
int list(const args_t& args);
int extract(const args_t& args);
int verify(const args_t& args);
int brand(const args_t& args);
int catalog(const args_t& args);

// A const at namespace scope is private to its source file in C++. This declaration before the
// definition gives usage external linkage, so that other sources can declare and print it.
extern const char usage[];
// The --level ranges and defaults quoted here repeat those in folder_zip (1 to 9 and 6 for
// deflate, 1 to 22 and 19 for zstd), so a change there has to be made here as well.
const char usage[] =
    "usage:\n"
    "  torv-pack pack --stub STUB.exe --meta META.xml [--content CONTENT.zip|FOLDER]\n"
    "                 [--nest NAME.zip=FOLDER]... [--method deflate|zstd|store] [--level N]\n"
    "                 [--solid] [--content-archive CONFIG.zip] [--allow-http] [--strict] [--json]\n"
    "                 -o OUT.exe\n"
    "  torv-pack pack --seal --sign-command \"SIGNER ... {in} ... {out}\" --stub UNSIGNED.exe\n"
    "                 --meta META.xml [--content ...] [--nest ...] -o OUT.exe\n"
    "  torv-pack seal --stub UNSIGNED.exe --meta META.xml [--content ...] [--nest ...] -o SEALED.exe\n"
    "  torv-pack brand --stub UNSIGNED.exe [BRANDING] -o BRANDED.exe\n"
    "  torv-pack brand --show FILE.exe\n"
    "  torv-pack catalog --template [--locale N] [-o CATALOG.xml]\n"
    "  torv-pack attach --stub SIGNED.exe --meta META.xml [--content ...] [--nest ...] -o OUT.exe\n"
    "  torv-pack verify [--strict] [--json] [--allow-http] PACKED.exe\n"
    "  torv-pack list [--json] PACKED.exe\n"
    "  torv-pack extract PACKED.exe INDEX FILE\n"
    "  torv-pack --help | -h | --version | help COMMAND | COMMAND --help\n"
    "\n"
    "pack     checks meta.xml and the content as the stub will read them, then writes\n"
    "         meta.xml (entry 0) and the content archive (entry 1) into the certificate\n"
    "         table of the signed stub; the signature stays valid. A storage already in\n"
    "         the stub is replaced. A content FOLDER is written as a ZIP archive that\n"
    "         depends only on its files; --nest makes a folder a nested archive NAME.zip\n"
    "         of the content (and adds <extract>NAME.zip</extract> to meta.xml when it\n"
    "         has none). --method says how folders' files are written: deflate (the\n"
    "         default, --level 1 to 9, default 6), zstd (smaller and as fast to unpack,\n"
    "         --level 1 to 22, default 19) or store; files that do not shrink are\n"
    "         stored. --solid stores the files of each --nest folder and compresses\n"
    "         its whole nested archive as one zstd entry (8 MiB window): smaller for\n"
    "         many similar files. Seal and attach take the same options. Sign the\n"
    "         stub first, then pack: signing afterwards drops the storage.\n"
    "         A sealed stub (see seal) takes only the storage it was sealed for: any\n"
    "         other is refused.\n"
    "         Refused as well: a package with nothing to run (no setup.exe or plug-in\n"
    "         in a nested archive, no <content> link), a setup.exe in the content\n"
    "         archive itself, a setup.exe or plug-in whose signature does not match its\n"
    "         bytes (or, with <same-signer/> when sealed, is by another certificate),\n"
    "         and an -o inside a --content or --nest folder.\n"
    "         A plain http:// configuration link (<content>, or <getopt\n"
    "         name=\"config-link\">) is refused unless the archive is pinned: whoever\n"
    "         answers it would choose the plug-ins that the elevated run loads.\n"
    "         --content-archive FILE is the configuration archive that the link\n"
    "         serves: it is checked as the stub unpacks it and its SHA-256 is written\n"
    "         into meta.xml as <content-sha256> (a pin there already must agree).\n"
    "         The stub then unpacks only that archive, and an elevated run takes\n"
    "         another link from its command line (-config-link) only then.\n"
    "         --allow-http makes an unpinned http:// link a warning (pack, verify).\n"
    "seal     writes the digest of the storage that pack would write into the seal of\n"
    "         an unsigned stub; sign the result, then attach the same inputs to it.\n"
    "         A sealed package runs only with exactly that storage.\n"
    "attach   pack onto a sealed, signed stub (pack does the same).\n"
    "brand    sets the maker's names, versions and icon in an unsigned stub (sign it\n"
    "         afterwards); --show prints what a file carries. seal and pack --seal\n"
    "         take the same BRANDING options and brand the stub before sealing it.\n"
    "--seal   pack seals the unsigned stub, runs --sign-command with {in} and {out}\n"
    "         replaced by the quoted paths of the sealed stub and of the signed file to\n"
    "         make, and packs onto what it signed: seal, sign and attach in one call.\n"
    "         The command's output goes to standard error (under --quiet: only when it\n"
    "         fails).\n"
    "verify   runs the same checks on a packed file, and reads every entry of its\n"
    "         archives with their CRC-32; for the online mode (<alien>) it prints what\n"
    "         the run will fetch and start.\n"
    "list     prints one line per entry: index, size, name.\n"
    "catalog  --template writes a message catalog (locale N, default 1033) with every\n"
    "         key the stub shows and its built-in English text, for translating.\n"
    "extract  writes the data of entry INDEX to FILE.\n"
    "\n"
    "BRANDING (any of them; those not given keep the stub's values):\n"
    "  --product-name NAME --company NAME --description TEXT --copyright TEXT\n"
    "  --file-version A.B.C.D --product-version A.B.C.D --original-filename NAME\n"
    "  --icon FILE.ico (all its sizes)\n"
    "\n"
    "options: --opt VALUE and --opt=VALUE are the same.\n"
    "  --stub       pack, seal and brand take the unsigned stub that came with\n"
    "               torv-pack when it is not given (--version names it)\n"
    "  --strict     warnings stop the command as errors do\n"
    "  --quiet      print errors only\n"
    "  --verbose    also say what was written\n"
    "  --json       list, verify and pack print JSON on standard output\n"
    "\n"
    "exit codes: 0 done; 1 the inputs or the package are wrong (one line each on\n"
    "standard error, naming the file and the element or entry); 2 usage error.\n"
    "Nothing that existed before a run is changed when it fails.\n";

}  // namespace torv_pack

namespace {

using namespace torv_pack;

// Chooses the command and returns the process's exit code. Help and version requests are answered
// first, before a command checks its arguments, so "pack --help" works without the options that
// pack needs. For "list --json X.exe" the scan notes the JSON wish, finds no request, and list
// gets "--json" and "X.exe".
int run(const args_t& args) {
    const std::string named = args.empty() ? std::string() : args[0];
    // Only a word that has a help text is kept as the command. This and the json field are set
    // before the first usage_error call below.
    if (!command_help(named).empty()) usage_of_run.command = named;
    for (const std::string& arg : args) {
        // What follows "--" is left to the command, so a file named "--help" can still be given
        // after it.
        if (arg == "--") break;
        // Once seen it stays set. The argument is not taken out: the command parses it again for
        // itself.
        usage_of_run.json = usage_of_run.json || arg == "--json";
        if (arg == "--help" || arg == "-h") {
            // The general text when the first word is no known command, as in "torv-pack --help",
            // else that command's own. The string behind c_str() lives until fputs has returned.
            std::fputs(usage_of_run.command.empty() ? usage : command_help(named).c_str(), stdout);
            return 0;
        }
        // The first of --help, -h and --version on the line wins, since each returns at once.
        if (arg == "--version") {
            std::fputs(version_text().c_str(), stdout);
            return 0;
        }
    }
    // Must come before args[0] and args.begin() + 1 below, which need at least one argument. It
    // stands after the loop, which does nothing for an empty list.
    if (args.empty()) return usage_error("no command given");
    const std::string& command = args[0];
    args_t rest(args.begin() + 1, args.end());
    // Three words, one function: the word is passed on because rest no longer holds it.
    if (command == "pack" || command == "attach" || command == "seal") return pack(rest, command);
    if (command == "brand") return brand(rest);
    if (command == "catalog") return catalog(rest);
    if (command == "list") return list(rest);
    if (command == "extract") return extract(rest);
    if (command == "verify") return verify(rest);
    if (command == "help") {
        // "help" alone prints the same text as --help, on standard output and with exit code 0, as
        // it was asked for.
        if (rest.empty()) {
            std::fputs(usage, stdout);
            return 0;
        }
        std::string help = command_help(rest[0]);
        // "help nonsense" has no text and "help pack list" has a word too many; both are usage
        // errors that name the first word.
        if (help.empty() || rest.size() > 1) return usage_error("help takes one command: " + rest[0]);
        std::fputs(help.c_str(), stdout);
        return 0;
    }
    // Words are compared exactly, so "Pack" ends here too, and so does an option put before the
    // command, such as "--json list".
    return usage_error("unknown command: " + command);
}

}  // namespace

#ifdef _WIN32
// Wide arguments: a path outside the ANSI code page reaches the program
// intact, as UTF-8 inside and as a wide name when a file is opened.
int wmain(int argc, wchar_t** argv) {
    // The messages are UTF-8, paths outside the ANSI code page included.
    SetConsoleOutputCP(CP_UTF8);
    // Filled from index 1, as argv[0] is the program itself; run expects the command first.
    args_t args;
    for (int i = 1; i < argc; ++i) {
        std::wstring wide(argv[i]);
        // wchar_t has 16 bits on Windows and holds UTF-16, so copying unit by unit into a
        // u16string loses nothing, and surrogate pairs stay together for the conversion.
        args.push_back(torv::storage::utf8_from_utf16(std::u16string(wide.begin(), wide.end())));
    }
    return run(args);
}
#else
// Elsewhere the arguments are passed on byte for byte, without conversion, and the rest of the
// program treats them as UTF-8.
int main(int argc, char** argv) { return run(args_t(argv + 1, argv + argc)); }
#endif
