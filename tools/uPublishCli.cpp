/*
 * Turns update-publish's command line into calls. RunPublishCli looks at the first argument and
 * prints both help texts for --help, -h or help. It hands make to RunMake, check to RunCheck, and
 * keygen, sign and verify to RunSigningCommand. RunMake and RunCheck parse their options with
 * TArgs, check numbers with Number, fill the options of MakeUpdateList or CheckInstalled and print
 * a summary. Errors travel as exceptions up to RunPublishCli, which prints them and returns exit
 * code 2.
 */
#include "uPublishCli.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "uInstallCheck.h"
#include "uListTrust.h"
#include "uPublish.h"
#include "uPublishError.h"
#include "uPublishSign.h"
#include "uReleaseScan.h"
#include "uToolPlatform.h"

// Texts of this tool stay ASCII: the build turns string literals into GB2312.
const char* const kPublishHelp =
    "update-publish: makes the update list that Update.exe reads, and checks an\n"
    "installed program against a list.\n"
    "\n"
    "Usage:\n"
    "  update-publish make RELEASE_FOLDER MARKET_CODE [options]\n"
    "  update-publish check LIST_FILE PROGRAM_FOLDER [options]\n"
    "  update-publish --help\n"
    "\n"
    "make: lists every file below RELEASE_FOLDER (following symbolic links) with\n"
    "its path, size, file version (from the version resource of an .exe or .dll)\n"
    "and MD5, sorted by path, and writes MARKET_CODE.dat, the code upper-cased as\n"
    "the updater asks for it. Publish that file and the release's files (same\n"
    "relative paths) below the URL that DownUrl in the clients' Update.ini names,\n"
    "together with Note.txt (the change notes the wizard shows).\n"
    "  -k, --kind N          0 normal (default), 1 silent, 2 mandatory\n"
    "  -o, --output FILE     where to write the list; default: MARKET_CODE.dat in\n"
    "                        the release folder's parent (never inside the release)\n"
    "  -x, --exclude PATTERN leave out matching files and folders; repeatable.\n"
    "                        '*' matches within a name, '**' across folders, '?'\n"
    "                        one character, letters in either case. A pattern\n"
    "                        with '/' is matched against the path below the\n"
    "                        release folder, any other against each name.\n"
    "  -e, --encoding NAME   code page of the names in the list: the ANSI code page\n"
    "                        of the clients' Windows (default GB2312; GBK or CP936\n"
    "                        for all of code page 936, CP1252 for Western Windows)\n"
    "  -j, --jobs N          files digested (and compressed) at once (default 2)\n"
    "  -s, --sign KEY_FILE   sign the list (see below): every entry gets its SHA-256,\n"
    "                        [System] gets Market (MARKET_CODE upper-cased: updaters\n"
    "                        holding the key take the list for that market only),\n"
    "                        Serial (and Expires), and the list's signature is\n"
    "                        written beside it as LIST.sig\n"
    "      --passphrase-file FILE  the key's passphrase (first line of FILE)\n"
    "      --serial N        the list's serial; default: the replaced list's + 1,\n"
    "                        or the UTC time in seconds when that is higher.\n"
    "                        Updaters refuse a list older than the last one\n"
    "      --expires DATE    YYYY-MM-DD (UTC): updaters refuse the list after it.\n"
    "                        Without it a warning: the list stays valid for ever\n"
    "      --notes FILE      the change notes: listed with their SHA-256 and\n"
    "                        copied to the upload folder as Note.txt; without it a\n"
    "                        signed update shows no notes\n"
    "  -u, --upload DIR      also lay out DIR as the download server must serve it:\n"
    "                        every file at its path, named in the list's code page\n"
    "                        (the updater asks for GB2312 names as %-escaped\n"
    "                        GB2312 bytes, which a Linux server looks up as such\n"
    "                        bytes), each copy digested again, and the list\n"
    "                        written last. Add Note.txt there yourself.\n"
    "      --compress        also a zstd-compressed copy of each file that it makes\n"
    "                        at least a tenth smaller, into the upload folder's\n"
    "                        _forms (named by its SHA-256), listed in section\n"
    "                        Forms: updaters that read it fetch the smallest form\n"
    "                        they can check, older ones ignore it\n"
    "      --delta-from DIR  also a patch (zstd --patch-from, long-distance\n"
    "                        matching) of each changed file from its version in\n"
    "                        DIR, kept where smaller than the compressed copy (or\n"
    "                        the file). DIR: an earlier release's program folder,\n"
    "                        or its upload folder (holding MARKET_CODE.dat; its\n"
    "                        files are those its list names). Repeatable: a patch\n"
    "                        from each distinct earlier version. A patch from a\n"
    "                        base over 64 MiB or of a file over 64 MiB (the\n"
    "                        updater's bounds) is skipped with a warning\n"
    "      --level N         zstd level of both, 1 to 22 (default 19)\n"
    "                        With them every entry that has forms carries its\n"
    "                        SHA-256, in an unsigned list too. They need --upload,\n"
    "                        and the build server's tool (Linux): update-publish.exe\n"
    "                        has no zstd encoder\n"
    "The list is written to a temporary file and renamed into place, so a failed\n"
    "run leaves an existing list untouched. It refuses, naming each file, what\n"
    "the updater would reject or mishandle: ':' and other characters Windows does\n"
    "not allow, '%' and '#' (they would change the download URL), names it\n"
    "cannot write in the code page, names that differ only in case, Windows\n"
    "device names, entries longer than the 2047 bytes it reads, a top folder Temp\n"
    "(the updater's) or _forms (the server's forms), and files that change while\n"
    "they are read.\n"
    "Exit code: 0 the list was written, 2 it was not.\n"
    "\n"
    "check: compares every file of LIST_FILE with the one below PROGRAM_FOLDER and\n"
    "prints 'matches', 'differs' or 'missing' (or 'error') with its path.\n"
    "  -e, --encoding NAME   as for make\n"
    "  -j, --jobs N          as for make\n"
    "Exit code: 0 every file matches, 1 some differ or are missing, 2 an error.\n"
    "\n"
    "Example: a build server publishing release 2.1 for market code 360 as a\n"
    "mandatory update, leaving out debug symbols and the logs folder. The list\n"
    "goes to build/360.dat, and upload/ gets the files, the list and the notes:\n"
    "  update-publish make build/release-2.1 360 --kind 2 \\\n"
    "      --exclude '*.pdb' --exclude Logs --upload upload\n"
    "  cp notes/Note.txt upload/\n"
    "  rsync -a upload/ www@downloads:/srv/www/client/   (DownUrl's folder)\n"
    "Then, on a Windows machine that took the update:\n"
    "  update-publish.exe check 360.dat \"C:\\Program Files\\Client\"\n"
    "  (exit code 0: the program folder is exactly release 2.1's files)\n";

namespace {

// Thrown for a wrong command line. Only RunPublishCli catches it, and only its message gets the
// hint to read the help.
class TUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Options after the command's positional values; each takes one value.
class TArgs {
public:
    // Keeps a reference to AArgs, so the vector must outlive Parse. Element 0, the command, is
    // never parsed.
    explicit TArgs(const std::vector<std::string>& AArgs) : FArgs(AArgs) {}

    // Values in the order given, including every argument after a lone "--".
    std::vector<std::string> Positional;
    // Pairs of (long name, value) in command-line order. A repeated option stays as separate
    // pairs, which lets --exclude and --delta-from collect several values while later pairs of
    // other options overwrite earlier ones.
    std::vector<std::pair<std::string, std::string>> Options;

    // AFlags: long options that take no value (their value is "").
    void Parse(std::initializer_list<std::pair<const char*, const char*>> AKnown,
               std::initializer_list<const char*> AFlags = {})
    {
        for (std::size_t i = 1; i < FArgs.size(); ++i) {
            std::string arg = FArgs[i];
            // A lone "-" or any text not starting with '-' is a positional value.
            if (arg.size() < 2 || arg[0] != '-') {
                Positional.push_back(arg);
                continue;
            }
            // A lone "--" ends the options: everything after it is positional, even text starting
            // with '-'.
            if (arg == "--") {
                Positional.insert(Positional.end(), FArgs.begin() + static_cast<std::ptrdiff_t>(i) + 1, FArgs.end());
                break;
            }
            std::optional<std::string> value;
            // Only long options split at '=': "--kind=2" gives "--kind" with value "2". "-k=2" is
            // not split, matches nothing and is refused as unknown.
            if (const std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg.resize(eq);
            }
            std::string name;
            // Both spellings map to the long name, so RunMake and RunCheck compare long names
            // only.
            for (const auto& [shortName, longName] : AKnown) {
                if (arg == shortName || arg == longName) {
                    name = longName;
                }
            }
            // Flags are matched as given and stored under that spelling. A flag with "=value" is
            // refused, because a flag takes no value.
            if (std::find(AFlags.begin(), AFlags.end(), arg) != AFlags.end()) {
                if (value) {
                    throw TUsageError(arg + " takes no value");
                }
                Options.emplace_back(arg, "");
                continue;
            }
            if (name.empty()) {
                throw TUsageError("unknown option " + arg);
            }
            // Without '=', the next argument is the value even if it starts with '-': "-o -x"
            // writes the list to a file named "-x".
            if (!value) {
                if (i + 1 >= FArgs.size()) {
                    throw TUsageError(arg + " needs a value");
                }
                value = FArgs[++i];
            }
            Options.emplace_back(name, *value);
        }
    }

private:
    // A reference, not a copy; see the constructor.
    const std::vector<std::string>& FArgs;
};

// Accepts only a whole decimal int from AMin to AMax. from_chars takes no leading spaces or '+',
// and the end check refuses trailing text. So for --kind, "3x", "+2", " 2" and "3" all raise
// TUsageError naming the option.
int Number(const std::string& AText, const std::string& AOption, int AMin, int AMax)
{
    int value = 0;
    const auto [end, ec] = std::from_chars(AText.data(), AText.data() + AText.size(), value);
    if (ec != std::errc() || end != AText.data() + AText.size() || value < AMin || value > AMax) {
        throw TUsageError(AOption + " takes a number from " + std::to_string(AMin) + " to " +
                          std::to_string(AMax) + ", not '" + AText + "'");
    }
    return value;
}

// Parses make's arguments into TMakeOptions, runs MakeUpdateList and prints its warnings to AErr
// and the summary to AOut. It returns 0 only on success. Every failure leaves as an exception for
// RunPublishCli.
int RunMake(const std::vector<std::string>& AArgs, std::ostream& AOut, std::ostream& AErr)
{
    TArgs args(AArgs);
    args.Parse({{"-k", "--kind"},
                {"-o", "--output"},
                {"-x", "--exclude"},
                {"-e", "--encoding"},
                {"-j", "--jobs"},
                {"-u", "--upload"},
                {"-s", "--sign"},
                {"--passphrase-file", "--passphrase-file"},
                {"--serial", "--serial"},
                {"--expires", "--expires"},
                {"--notes", "--notes"},
                {"--delta-from", "--delta-from"},
                {"--level", "--level"}},
               {"--compress"});
    if (args.Positional.size() != 2) {
        throw TUsageError("make takes a release folder and a market code");
    }
    TMakeOptions options;
    // Arguments arrive as UTF-8 and are turned into paths here, so names outside ASCII survive on
    // every platform.
    options.Release = PathFromUtf8(args.Positional[0]);
    options.MarketCode = args.Positional[1];
    // Records whether --level was given at all. Forms.Level has a default, so its value alone
    // cannot tell.
    bool level = false;
    for (const auto& [name, value] : args.Options) {
        if (name == "--kind") {
            options.Kind = Number(value, name, 0, 2);
        } else if (name == "--output") {
            options.Output = PathFromUtf8(value);
        } else if (name == "--exclude") {
            options.Excludes.push_back(value);
        } else if (name == "--encoding") {
            options.Encoding = value;
        } else if (name == "--jobs") {
            options.Hash.Threads = static_cast<unsigned>(Number(value, name, 1, 64));
        } else if (name == "--upload") {
            options.Upload = PathFromUtf8(value);
        } else if (name == "--sign") {
            options.SignKey = PathFromUtf8(value);
        } else if (name == "--passphrase-file") {
            // The passphrase file is read as soon as the option is met. A missing or empty file
            // fails the run before any scan starts.
            options.Passphrase = ReadPassphraseFile(value);
        } else if (name == "--serial") {
            // ParseSerial gives an empty optional for text it refuses. That is reported here as a
            // usage error.
            options.Serial = ParseSerial(value);
            if (!options.Serial) {
                throw TUsageError("--serial takes a decimal number below 2^64, not '" + value + "'");
            }
        } else if (name == "--expires") {
            options.Expires = value;
        } else if (name == "--notes") {
            options.Notes = PathFromUtf8(value);
        } else if (name == "--compress") {
            RequireFormEncoder(name);
            options.Forms.Compress = true;
        } else if (name == "--delta-from") {
            RequireFormEncoder(name);
            options.Forms.DeltaFrom.push_back(PathFromUtf8(value));
        } else if (name == "--level") {
            options.Forms.Level = Number(value, name, 1, kMaxFormLevel);
            level = true;
        }
    }
    // Checked after the loop, because --level may come before --compress or --delta-from.
    if (level && !options.Forms.Wanted()) {
        throw TUsageError("--level goes with --compress or --delta-from");
    }
    // Progress lines appear only on a terminal, so redirected output holds just the summary. The
    // lambda captures AOut by reference and runs only within MakeUpdateList below.
    if (StdoutIsTerminal()) {
        options.Forms.Progress = [&AOut](const std::string& ALine) { AOut << ALine << std::endl; };
    }
    // Also checked after the loop, so the order of --passphrase-file and --sign does not matter.
    if (options.Passphrase && options.SignKey.empty()) {
        throw TUsageError("--passphrase-file goes with --sign");
    }
    // On failure this throws, so the warnings and the summary are printed only for a written list.
    const TMakeResult result = MakeUpdateList(options);
    for (const std::string& warning : result.Warnings) {
        AErr << "update-publish: warning: " << warning << "\n";
    }
    AOut << "wrote " << Utf8Of(result.Output) << ": " << result.Files << " files, " << result.Bytes
         << " bytes, update kind " << options.Kind << "\n";
    // Signature is empty for an unsigned list, so the serial line appears only after signing.
    if (!result.Signature.empty()) {
        AOut << "signed: serial " << result.Serial << ", signature " << Utf8Of(result.Signature) << "\n";
    }
    if (options.Forms.Wanted()) {
        AOut << "forms: compressed copies " << result.Forms.Compressed << ", patches " << result.Forms.Patches
             << ", " << result.Forms.Bytes << " bytes in " << Utf8Of(options.Upload / kFormsFolder) << "\n";
    }
    return 0;
}

// Parses check's arguments, runs CheckInstalled and prints one line per file, then the counts. The
// default encoding is GB2312, as for make. The return value is the result's own exit code.
int RunCheck(const std::vector<std::string>& AArgs, std::ostream& AOut)
{
    TArgs args(AArgs);
    args.Parse({{"-e", "--encoding"}, {"-j", "--jobs"}});
    if (args.Positional.size() != 2) {
        throw TUsageError("check takes a list file and a program folder");
    }
    std::string encoding = "GB2312";
    THashOptions hash;
    for (const auto& [name, value] : args.Options) {
        if (name == "--encoding") {
            encoding = value;
        } else if (name == "--jobs") {
            hash.Threads = static_cast<unsigned>(Number(value, name, 1, 64));
        }
    }
    const TCheckResult result =
        CheckInstalled(PathFromUtf8(args.Positional[0]), PathFromUtf8(args.Positional[1]), encoding, hash);
    // Indexed by the numeric value of State. The summary reads index 0 as match, 1 differ, 2
    // missing and 3 errors, so the values of State must keep that order.
    std::size_t counts[4] = {};
    for (const TCheckLine& line : result.Lines) {
        ++counts[static_cast<int>(line.State)];
        AOut << CheckStateText(line.State) << "  " << line.Path;
        if (!line.Detail.empty()) {
            // A line with an empty Path prints its Detail alone, with no ": " before it.
            AOut << (line.Path.empty() ? "" : ": ") << line.Detail;
        }
        AOut << "\n";
    }
    AOut << counts[0] << " match, " << counts[1] << " differ, " << counts[2] << " missing, " << counts[3]
         << " errors\n";
    return result.ExitCode();
}

}  // namespace

// Dispatches on AArgs[0]. Every exception derived from std::exception that reaches this point
// becomes one line on AErr and exit code 2.
int RunPublishCli(const std::vector<std::string>& AArgs, std::ostream& AOut, std::ostream& AErr)
{
    try {
        if (AArgs.empty()) {
            throw TUsageError("no command given");
        }
        const std::string& command = AArgs[0];
        if (command == "--help" || command == "-h" || command == "help") {
            AOut << kPublishHelp << kSigningHelp;
            return 0;
        }
        if (command == "make") {
            return RunMake(AArgs, AOut, AErr);
        }
        if (command == "check") {
            return RunCheck(AArgs, AOut);
        }
        if (IsSigningCommand(command)) {
            return RunSigningCommand(AArgs, AOut);
        }
        throw TUsageError("unknown command '" + command + "'");
    } catch (const TUsageError& e) {
        AErr << "update-publish: " << e.what() << "\n(update-publish --help tells how to use it)\n";
    } catch (const TPublishError& e) {
        AErr << "update-publish: " << e.what() << "\n";
    } catch (const std::exception& e) {
        AErr << "update-publish: " << e.what() << "\n";
    }
    // Reached only after a caught exception.
    return 2;
}
