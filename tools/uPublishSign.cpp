/*
 * Runs the keygen, sign and verify commands and supplies helpers that other commands share, such
 * as ReadPassphraseFile, which make's --passphrase-file also calls. RunSigningCommand dispatches
 * on the first argument. Each command reads its arguments through Parse, which knows no option but
 * --passphrase-file, and reports failures as TPublishError. sign signs a list's exact bytes, but
 * only once the list names its market. verify checks the .sig beside the list, then judges the
 * list and its Forms lines as updaters would; it returns 0 only when nothing is found.
 */
#include "uPublishSign.h"

#include <ctime>
#include <optional>
#include <sstream>

#include "platform/ini.h"
#include "platform/signature.h"
#include "uAtomicFile.h"
#include "uFormsCheck.h"
#include "uKeyFile.h"
#include "uListTrust.h"
#include "uNameCodec.h"
#include "uPublishError.h"
#include "uReleaseScan.h"
#include "uToolPlatform.h"
#include "uUpdaterVerdict.h"

// Printed right after kPublishHelp by RunPublishCli's help.
const char* const kSigningHelp =
    "\n"
    "Signed lists:\n"
    "  update-publish keygen KEY_FILE [--passphrase-file FILE]\n"
    "  update-publish sign LIST_FILE KEY_FILE [--passphrase-file FILE]\n"
    "  update-publish verify LIST_FILE PUBLIC_KEY\n"
    "\n"
    "keygen: writes a new ECDSA P-256 private key to KEY_FILE (PEM, readable by\n"
    "its owner only; never over an existing file) and prints the line\n"
    "PublicKey=... for the [Config] section of the clients' Update.ini. With\n"
    "--passphrase-file the key is encrypted with the first line of FILE.\n"
    "sign: writes LIST_FILE.sig, the DER ECDSA signature (SHA-256) of the list's\n"
    "exact bytes; the same file as\n"
    "  openssl dgst -sha256 -sign KEY_FILE -out LIST_FILE.sig LIST_FILE\n"
    "so a key made by openssl (P-256) works too. Upload the .sig beside the list.\n"
    "The list must name its market in [System] (Market=, which make --sign\n"
    "writes): sign refuses a list without it.\n"
    "verify: checks LIST_FILE.sig against LIST_FILE with PUBLIC_KEY: a PEM file\n"
    "(openssl ec -in KEY_FILE -pubout), or the base64 line of Update.ini; then\n"
    "judges the list as updaters holding the key do, each refusal with the\n"
    "updater's reason: Market= missing or not the market of the file's name\n"
    "(MARKET.dat, either case), Serial= missing, Expires= passed (today, UTC),\n"
    "and each entry without its SHA-256 or byte count (updaters skip it); and\n"
    "each line of section Forms that updaters cannot read or whose form is not\n"
    "in _forms beside the list with its byte count (updaters fall back to\n"
    "another form or the whole file).\n"
    "Exit code: 0 good, 1 the signature is missing or bad, updaters refuse\n"
    "the list or an entry, or a form is unusable, 2 an error.\n"
    "keygen and sign are in the build server's tool (Linux); verify is in both.\n";

namespace {

// Passphrase holds the text of the last --passphrase-file given.
struct TSigningArgs {
    std::vector<std::string> Positional;
    std::optional<std::string> Passphrase;
};

// Accepts positional values and, when APassphrase is set, --passphrase-file in its spaced or '='
// form. Any other argument starting with '-' and longer than one character is an error. Exactly
// ACount positional values are required, or the usage text is thrown.
TSigningArgs Parse(const std::vector<std::string>& AArgs, bool APassphrase, std::size_t ACount, const char* AUsage)
{
    TSigningArgs out;
    for (std::size_t i = 1; i < AArgs.size(); ++i) {
        const std::string& arg = AArgs[i];
        std::optional<std::string> file;
        // A --passphrase-file with nothing after it fails this test and the next one, so it ends
        // in the unknown-option branch.
        if (APassphrase && arg == "--passphrase-file" && i + 1 < AArgs.size()) {
            file = AArgs[++i];
        } else if (APassphrase && arg.rfind("--passphrase-file=", 0) == 0) {
            // 18 is the length of "--passphrase-file=".
            file = arg.substr(18);
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw TPublishError("unknown option " + arg + " (" + AUsage + ")");
        } else {
            out.Positional.push_back(arg);
            continue;
        }
        // Reached only from the two passphrase branches, because the others throw or continue. The
        // file is read at once, so a repeated option reads each file and keeps the last.
        out.Passphrase = ReadPassphraseFile(*file);
    }
    if (out.Positional.size() != ACount) {
        throw TPublishError(std::string("usage: ") + AUsage);
    }
    return out;
}

int RunKeygen(const std::vector<std::string>& AArgs, std::ostream& AOut)
{
    const TSigningArgs args = Parse(AArgs, true, 1, "update-publish keygen KEY_FILE [--passphrase-file FILE]");
    RequireSigningKeys("keygen");
    // GenerateKeyFile returns the base64 public key, printed as the line for Update.ini.
    const std::string line = GenerateKeyFile(PathFromUtf8(args.Positional[0]), args.Passphrase);
    AOut << "wrote " << args.Positional[0] << (args.Passphrase ? " (passphrase-protected)" : "")
         << "; keep it secret. For the [Config] section of Update.ini:\n"
         << "PublicKey=" << line << "\n";
    return 0;
}

int RunSign(const std::vector<std::string>& AArgs, std::ostream& AOut)
{
    const TSigningArgs args =
        Parse(AArgs, true, 2, "update-publish sign LIST_FILE KEY_FILE [--passphrase-file FILE]");
    RequireSigningKeys("sign");
    const std::filesystem::path list = PathFromUtf8(args.Positional[0]);
    // The same bytes are checked for Market= and then signed, so the signature covers exactly what
    // was checked.
    const std::string data = ReadWholeFile(list);
    if (ReadListClaims(platform::IniFile::FromText(data)).Market.empty()) {
        throw TPublishError(Utf8Of(list) + " has no Market= in [System]: updaters refuse a signed list that does"
                            " not name its market. Add Market=" + MarketOfListFile(list).value_or("MARKET_CODE") +
                            " there (make --sign writes it), then sign the list");
    }
    const std::vector<std::uint8_t> signature =
        SignWithKeyFile(PathFromUtf8(args.Positional[1]), args.Passphrase, data);
    // The suffix is appended to the whole name: 360.dat gives 360.dat.sig.
    std::filesystem::path target = list;
    target += ".sig";
    WriteFileAtomically(target, std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
    AOut << "wrote " << Utf8Of(target) << ": signature of " << data.size() << " bytes, SHA-256 "
         << platform::HexOf(platform::Sha256Of(data)) << "\n";
    return 0;
}

int RunVerify(const std::vector<std::string>& AArgs, std::ostream& AOut)
{
    const TSigningArgs args = Parse(AArgs, false, 2, "update-publish verify LIST_FILE PUBLIC_KEY");
    const std::string& keyArg = args.Positional[1];
    std::error_code ec;
    const std::filesystem::path keyPath = PathFromUtf8(keyArg);
    // If the argument names a regular file, its contents are the key text. Otherwise the argument
    // itself is the text, so a pasted base64 line works. ec keeps an unreadable path from
    // throwing; such a path is then treated as text.
    const std::string keyText = std::filesystem::is_regular_file(keyPath, ec) ? ReadWholeFile(keyPath) : keyArg;
    std::optional<platform::EcdsaP256PublicKey> key;
    // The key library's error is reported as TPublishError with the argument in front.
    try {
        key.emplace(platform::EcdsaP256PublicKey::FromBase64(PublicKeyLineOf(keyText)));
    } catch (const platform::PublicKeyError& e) {
        throw TPublishError(keyArg + ": " + e.what());
    }
    const std::filesystem::path list = PathFromUtf8(args.Positional[0]);
    const std::string data = ReadWholeFile(list);
    std::filesystem::path sigPath = list;
    sigPath += ".sig";
    // A missing signature is a verdict (exit 1), not an error. exists() with ec also gives false
    // when the check itself fails.
    if (!std::filesystem::exists(sigPath, ec)) {
        AOut << "bad: " << Utf8Of(sigPath) << " is missing\n";
        return 1;
    }
    const std::string signature = ReadWholeFile(sigPath);
    const platform::SignatureCheck check =
        key->Verify(data.data(), data.size(), signature.data(), signature.size());
    // A bad signature ends the check before the list's contents are judged.
    if (check != platform::SignatureCheck::Good) {
        AOut << "bad: " << Utf8Of(sigPath) << ": " << platform::SignatureCheckText(check) << "\n";
        return 1;
    }
    // Judged against the current UTC time and the market taken from the file name. Names are
    // always decoded as GB2312 here; verify has no --encoding.
    const std::vector<TUpdaterFinding> findings = SignedListFindings(
        data, MarketOfListFile(list), static_cast<std::int64_t>(std::time(nullptr)), MakeCodec("GB2312"));
    const std::vector<std::string> forms =
        FormsFindings(data, list.has_parent_path() ? list.parent_path() : std::filesystem::path("."));
    if (findings.empty() && forms.empty()) {
        AOut << "good: " << Utf8Of(list) << " is signed by the key (" << data.size() << " bytes, SHA-256 "
             << platform::HexOf(platform::Sha256Of(data)) << ")\n";
        return 0;
    }
    for (const TUpdaterFinding& finding : findings) {
        AOut << "refused: " << finding.Text << "\n";
        if (!finding.UpdaterLog.empty()) {
            AOut << "  the updater's reason: " << finding.UpdaterLog << "\n";
        }
    }
    for (const std::string& finding : forms) {
        AOut << "unusable: " << finding << "\n";
    }
    // Updater refusals take precedence in the final line; forms problems alone get their own
    // wording. Both cases return 1.
    if (!findings.empty()) {
        AOut << "bad: " << Utf8Of(list) << " is signed by the key, but updaters holding it refuse the above\n";
    } else {
        AOut << "bad: " << Utf8Of(list) << " is signed by the key, but has unusable forms lines (" << forms.size()
             << "): updaters fall back to other forms or whole files\n";
    }
    return 1;
}

// Only space, tab, CR and LF count as whitespace here.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Returns the first line of the file. A trailing CR is dropped, so "secret\r\nother" gives
// "secret". Other spaces are kept as part of the passphrase. An empty first line is an error.
std::string ReadPassphraseFile(const std::string& AFile)
{
    // As openssl's -passin file: reads it: the first line.
    std::string text = ReadWholeFile(PathFromUtf8(AFile));
    if (const std::size_t eol = text.find('\n'); eol != std::string::npos) {
        text.resize(eol);
    }
    if (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    if (text.empty()) {
        throw TPublishError(AFile + ": the passphrase is empty");
    }
    return text;
}

// Accepts a PEM public key, an Update.ini line "PublicKey=...", or a bare base64 text, and returns
// the base64 part.
std::string PublicKeyLineOf(const std::string& AText)
{
    std::istringstream lines(AText);
    std::string line;
    std::string body;
    bool inPem = false;
    bool sawPem = false;
    // Trailing whitespace, including the CR of CRLF files, is stripped from every line before the
    // tests below.
    while (std::getline(lines, line)) {
        while (!line.empty() && IsSpace(line.back())) {
            line.pop_back();
        }
        // Any other PEM block, such as a private key, is refused at once rather than decoded.
        if (line.rfind("-----BEGIN ", 0) == 0) {
            if (line != "-----BEGIN PUBLIC KEY-----") {
                throw TPublishError("not a public key (" + line + "): give the PEM file of the public key "
                                    "(openssl ec -in KEY_FILE -pubout) or its base64 line");
            }
            inPem = sawPem = true;
        } else if (line.rfind("-----END ", 0) == 0) {
            // Lines after an END marker are no longer collected.
            inPem = false;
        } else if (inPem) {
            body += line;
        }
    }
    // When a PEM block was seen, its lines are returned joined with no separators. The result is
    // empty if the block held no lines.
    if (sawPem) {
        return body;
    }
    // Without PEM, only trailing whitespace is trimmed and a leading "PublicKey=" (10 characters)
    // is removed, so keygen's printed line can be pasted as it is. Leading spaces are kept.
    std::string text = AText;
    while (!text.empty() && IsSpace(text.back())) {
        text.pop_back();
    }
    if (text.rfind("PublicKey=", 0) == 0) {
        text.erase(0, 10);
    }
    return text;
}

bool IsSigningCommand(const std::string& ACommand)
{
    return ACommand == "keygen" || ACommand == "sign" || ACommand == "verify";
}

// Any command other than keygen or sign runs verify, so callers must ask IsSigningCommand first.
// at(0) throws std::out_of_range on empty AArgs.
int RunSigningCommand(const std::vector<std::string>& AArgs, std::ostream& AOut)
{
    const std::string& command = AArgs.at(0);
    if (command == "keygen") {
        return RunKeygen(AArgs, AOut);
    }
    if (command == "sign") {
        return RunSign(AArgs, AOut);
    }
    return RunVerify(AArgs, AOut);
}
