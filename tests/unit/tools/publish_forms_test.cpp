// The smaller forms of a release's files that make writes (--compress,
// --delta-from), read as the updater reads the list and decoded by the
// updater's own zstd sink; and the options where the tool has no encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ini.h"
#include "platform/sha256.h"
#include "tools_fixture.h"
#include "uFileForms.h"
#include "uFileRcd.h"
#include "uListRecords.h"
#include "uNameCodec.h"
#include "uPublish.h"
#include "uReleaseScan.h"

#ifndef _WIN32
#include "uHttpClient.h"
#include "uZstdSink.h"
#endif

namespace fs = std::filesystem;

namespace {

bool Contains(const std::string& AText, const std::string& APart) { return AText.find(APart) != std::string::npos; }

// Lines of text as a release's files have them; AVersion changes a few.
std::string Text(int AVersion, std::uint32_t ASeed = 1)
{
    std::string text;
    for (std::uint32_t i = 0; i < 4000; ++i) {
        const std::uint32_t x = (i * 2654435761u) ^ ASeed;
        text += "line " + std::to_string(i) + ": value " + std::to_string(x % 9973) + " of " +
                std::to_string(x % 13) + (i % 997 == static_cast<std::uint32_t>(AVersion) ? " changed" : "") + "\n";
    }
    return text + "version " + std::to_string(AVersion) + "\n";
}

}  // namespace

#ifndef _WIN32

namespace {

std::string Sha(const std::string& ABytes) { return platform::HexOf(platform::Sha256Of(ABytes)); }

// What a list made with forms holds, as the updater reads it.
struct TListed {
    std::map<std::string, std::vector<TFileForm>> Forms;
    std::map<std::string, TFileRcd> Entries;  // by path, in the list's code page
};

TListed ReadListed(const fs::path& AList)
{
    const platform::IniFile list = platform::IniFile::FromText(ReadBytes(AList));
    TListed listed;
    listed.Forms = ReadFileForms(list);
    for (const TListEntry& entry : ReadDownFiles(list)) {
        EXPECT_TRUE(entry.Rcd) << entry.Reason;
        if (entry.Rcd) {
            listed.Entries[entry.Rcd->Path] = *entry.Rcd;
        }
    }
    return listed;
}

// The form's file below AUpload, checked against its line, decoded from
// ABase by the updater's sink into AContentSize bytes.
std::string Decoded(const fs::path& AUpload, const TFileForm& AForm, std::int64_t AContentSize,
                    const std::string& ABase = {})
{
    const std::string frame = ReadBytes(AUpload / kFormsFolder / (AForm.Sha256 + ".zst"));
    EXPECT_EQ(static_cast<std::int64_t>(frame.size()), AForm.Bytes);
    EXPECT_EQ(Sha(frame), AForm.Sha256);
    TMemorySink out;
    try {
        TZstdSink zstd(out, AContentSize, ABase);
        zstd.Write(frame.data(), frame.size());
        zstd.Finish();
    } catch (const EZstdError& e) {
        ADD_FAILURE() << "the updater refuses the form: " << e.what();
    }
    return out.Data;
}

// A file of ASize zero bytes that takes no room on disk.
void WriteZeros(const fs::path& AFile, std::uintmax_t ASize)
{
    fs::create_directories(AFile.parent_path());
    std::ofstream(AFile, std::ios::binary).close();
    fs::resize_file(AFile, ASize);
}

}  // namespace

// A copy for each file that it makes a tenth smaller, shared by files of the
// same content, each decoding to its file; the others come whole, and their
// entries stay as an unsigned list always had them.
TEST(PublishForms, CompressedCopiesWhereTheySaveATenth)
{
    const std::string random = PseudoRandomBytes(50000, 3);
    const struct {
        const char* Rel;
        std::string Content;
        bool Compressed;
    } files[] = {
        {"text.txt", Text(1), true},
        {"copy/text.txt", Text(1), true},
        {"tiny.txt", std::string(40, 'a'), true},
        {"saves a fifth.bin", PseudoRandomBytes(8000, 4) + std::string(2000, '\0'), true},
        {"saves a twentieth.bin", PseudoRandomBytes(9500, 5) + std::string(500, '\0'), false},
        {"random.bin", random, false},
        {"empty.txt", "", false},
    };
    TScratchDir scratch;
    for (const auto& f : files) {
        scratch.Write("release/" + std::string(f.Rel), f.Content);
    }
    TMakeOptions options;
    options.Release = scratch.At("release");
    options.MarketCode = "360";
    options.Upload = scratch.At("upload");
    options.Forms.Compress = true;
    std::vector<std::string> progress;
    options.Forms.Progress = [&](const std::string& ALine) { progress.push_back(ALine); };
    const TMakeResult result = MakeUpdateList(options);

    const TListed listed = ReadListed(scratch.At("upload/360.dat"));
    std::set<std::string> contents;
    for (const auto& f : files) {
        SCOPED_TRACE(f.Rel);
        std::string path = f.Rel;
        std::replace(path.begin(), path.end(), '/', '\\');
        ASSERT_TRUE(listed.Entries.count(path));
        const TFileRcd& rcd = listed.Entries.at(path);
        EXPECT_EQ(rcd.Bytes, static_cast<std::int64_t>(f.Content.size()));
        // The forms are found by the entry's SHA-256: only entries with forms name it.
        EXPECT_EQ(rcd.SHA256, f.Compressed ? Sha(f.Content) : "");
        const auto forms = listed.Forms.find(Sha(f.Content));
        ASSERT_EQ(forms != listed.Forms.end(), f.Compressed);
        if (!f.Compressed) {
            continue;
        }
        contents.insert(rcd.SHA256);
        ASSERT_EQ(forms->second.size(), 1u);
        const TFileForm& zst = forms->second[0];
        EXPECT_EQ(zst.Kind, TFormKind::Compressed);
        EXPECT_LE(zst.Bytes * 10, rcd.Bytes * 9);
        EXPECT_EQ(Decoded(scratch.At("upload"), zst, rcd.Bytes), f.Content);
    }
    EXPECT_EQ(listed.Forms.size(), contents.size());
    EXPECT_EQ(result.Forms.Compressed, contents.size());
    EXPECT_EQ(result.Forms.Patches, 0u);
    // Nothing else in the forms' folder: no temporaries, no copies that were not kept.
    std::size_t held = 0;
    for (const auto& entry : fs::directory_iterator(scratch.At("upload") / kFormsFolder)) {
        EXPECT_EQ(entry.path().extension(), ".zst") << entry.path();
        ++held;
    }
    EXPECT_EQ(held, contents.size());
    // A line per content that is not empty, counted as the files are done.
    ASSERT_EQ(progress.size(), 5u);
    std::sort(progress.begin(), progress.end());
    for (std::size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i].rfind("[" + std::to_string(i + 1) + "/5] ", 0), 0u) << progress[i];
    }
    const std::string text = "copy/text.txt, " + SizeText(Text(1).size()) + " (and 1 file alike): compressed to ";
    EXPECT_EQ(std::count_if(progress.begin(), progress.end(), [&](const std::string& l) { return Contains(l, text); }),
              1)
        << progress[0];

    // check compares installed files whole, whatever forms the list names.
    const TRun same = RunCli({"check", Utf8Of(scratch.At("upload/360.dat")), Utf8Of(scratch.At("release"))});
    EXPECT_EQ(same.Code, 0) << same.Out << same.Err;
    EXPECT_TRUE(Contains(same.Out, "7 match, 0 differ, 0 missing, 0 errors")) << same.Out;
    scratch.Write("release/copy/text.txt", Text(2));
    const TRun changed = RunCli({"check", Utf8Of(scratch.At("upload/360.dat")), Utf8Of(scratch.At("release"))});
    EXPECT_EQ(changed.Code, 1) << changed.Out << changed.Err;
    EXPECT_TRUE(Contains(changed.Out, "differs  copy\\text.txt")) << changed.Out;
}

namespace {

// An earlier release given to --delta-from: a program folder, or the upload
// folder that make wrote for it.
struct TEarlier {
    bool Upload = false;
    std::string App;      // content of bin/app.dat
    std::string Report;   // content of 插件/报表.dll
    bool Spoiled = false; // the upload's copy of 报表.dll replaced after its list was made
};

}  // namespace

// A patch for each changed file from each distinct earlier version, kept
// where smaller than what would come otherwise, decoding from its base.
TEST(PublishForms, PatchesFromEachDistinctEarlierVersion)
{
    const std::string app1 = Text(1), app2 = Text(2), app3 = Text(3);
    const std::string report1 = Text(1, 7), report2 = Text(2, 7), report3 = Text(3, 7);
    const std::string report = Utf8(u8"插件/报表.dll");
    const std::string reportPath = "\xB2\xE5\xBC\xFE\\\xB1\xA8\xB1\xED.dll";
    const struct {
        const char* What;
        std::vector<TEarlier> Earlier;
        bool Compress;
        std::vector<std::string> AppBases;     // contents, in the order of the patches
        std::vector<std::string> ReportBases;
        std::string Warning;                   // part of the one warning, "" none
    } cases[] = {
        {"a program folder", {{false, app1, report1}}, false, {app1}, {report1}, ""},
        {"an upload folder", {{true, app2, report2}}, false, {app2}, {report2}, ""},
        {"two earlier versions: two patches after the compressed copy",
         {{false, app1, report1}, {true, app2, report2}}, true, {app1, app2}, {report1, report2}, ""},
        {"the same earlier version twice: one patch",
         {{false, app1, report1}, {true, app1, report1}}, false, {app1}, {report1}, ""},
        {"an unchanged file: no patch", {{false, app3, report1}}, false, {}, {report1}, ""},
        {"an upload folder's copy that is not its list's",
         {{true, app2, report1, true}}, false, {app2}, {}, Utf8(u8"报表.dll: not the file its list names")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TScratchDir scratch;
        scratch.Write("release/bin/app.dat", app3);
        scratch.Write("release/" + report, report3);
        // Another version of it never patches into less than the file.
        scratch.Write("release/data.bin", PseudoRandomBytes(30000, 1));
        std::vector<std::string> args = {"make", Utf8Of(scratch.At("release")), "360", "-u",
                                         Utf8Of(scratch.At("upload"))};
        for (std::size_t i = 0; i < c.Earlier.size(); ++i) {
            const TEarlier& e = c.Earlier[i];
            const std::string dir = "earlier" + std::to_string(i);
            scratch.Write(dir + "/bin/app.dat", e.App);
            scratch.Write(dir + "/data.bin", PseudoRandomBytes(30000, 2));
            scratch.Write(dir + "/" + report, e.Report);
            if (e.Upload) {
                const TRun made =
                    RunCli({"make", Utf8Of(scratch.At(dir)), "360", "-u", Utf8Of(scratch.At(dir + "-upload"))});
                ASSERT_EQ(made.Code, 0) << made.Err;
                if (e.Spoiled) {
                    // Named by its GB2312 bytes, as the server has it.
                    scratch.Write(dir + "-upload/" + *TNameCodec("GB2312").Encode(report), report2);
                }
            }
            args.insert(args.end(), {"--delta-from", Utf8Of(scratch.At(e.Upload ? dir + "-upload" : dir))});
        }
        if (c.Compress) {
            args.push_back("--compress");
        }
        const TRun run = RunCli(args);
        ASSERT_EQ(run.Code, 0) << run.Err;
        EXPECT_EQ(Contains(run.Err, "warning: "), !c.Warning.empty()) << run.Err;
        EXPECT_TRUE(Contains(run.Err, c.Warning)) << run.Err;

        const TListed listed = ReadListed(scratch.At("upload/360.dat"));
        EXPECT_FALSE(listed.Forms.count(Sha(PseudoRandomBytes(30000, 1))));
        const std::pair<std::string, const std::vector<std::string>*> expected[] = {{app3, &c.AppBases},
                                                                                    {report3, &c.ReportBases}};
        for (const auto& [content, bases] : expected) {
            const auto found = listed.Forms.find(Sha(content));
            std::vector<TFileForm> forms = found == listed.Forms.end() ? std::vector<TFileForm>() : found->second;
            if (c.Compress) {
                ASSERT_FALSE(forms.empty());
                EXPECT_EQ(forms[0].Kind, TFormKind::Compressed);
                EXPECT_EQ(Decoded(scratch.At("upload"), forms[0], content.size()), content);
                for (std::size_t i = 1; i < forms.size(); ++i) {
                    EXPECT_LT(forms[i].Bytes, forms[0].Bytes);
                }
                forms.erase(forms.begin());
            }
            ASSERT_EQ(forms.size(), bases->size());
            for (std::size_t i = 0; i < forms.size(); ++i) {
                EXPECT_EQ(forms[i].Kind, TFormKind::Patch);
                EXPECT_EQ(forms[i].BaseSha256, Sha((*bases)[i]));
                EXPECT_LT(forms[i].Bytes * 20, static_cast<std::int64_t>(content.size()));
                EXPECT_EQ(Decoded(scratch.At("upload"), forms[i], content.size(), (*bases)[i]), content);
            }
        }
        // The entries that have forms name their SHA-256; the list is served as made.
        EXPECT_EQ(listed.Entries.at("bin\\app.dat").SHA256, c.AppBases.empty() && !c.Compress ? "" : Sha(app3));
        EXPECT_EQ(listed.Entries.at(reportPath).SHA256, c.ReportBases.empty() && !c.Compress ? "" : Sha(report3));
        EXPECT_EQ(ReadBytes(scratch.At("upload/360.dat")), ReadBytes(scratch.At("360.dat")));
    }
}

// What the updater could not apply is never made: a base it would not read
// into memory, a file its decoder's window cannot hold; the bound itself is
// taken.
TEST(PublishForms, PatchesBeyondTheUpdatersBoundsAreSkipped)
{
    constexpr std::uintmax_t kBound = std::uintmax_t{64} << 20;
    const std::string app = Text(2);
    const struct {
        const char* What;
        std::function<void(const TScratchDir&)> Files;  // the release and the earlier program folder
        bool Patch;
        std::string Warning;
    } cases[] = {
        {"a base over 64 MiB",
         [&](const TScratchDir& s) {
             s.Write("release/app.dat", app);
             WriteZeros(s.At("earlier/app.dat"), kBound + 1);
         },
         false,
         "warning: app.dat: no patch from EARLIER/app.dat: the base is 67108865 bytes; the updater reads a patch's"
         " base into memory, at most 67108864 bytes (64 MiB)"},
        {"a base of 64 MiB",
         [&](const TScratchDir& s) {
             s.Write("release/app.dat", app);
             WriteZeros(s.At("earlier/app.dat"), kBound);
         },
         true, ""},
        {"a file over 64 MiB",
         [&](const TScratchDir& s) {
             WriteZeros(s.At("release/app.dat"), kBound + 1);
             s.Write("earlier/app.dat", app);
         },
         false,
         "warning: app.dat: no patches: the file is 67108865 bytes; a patch of it would need a zstd window beyond"
         " the updater's 67108864 bytes (2^26); it comes compressed or whole"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TScratchDir scratch;
        c.Files(scratch);
        const TRun run = RunCli({"make", Utf8Of(scratch.At("release")), "360", "-u", Utf8Of(scratch.At("upload")),
                                 "--delta-from", Utf8Of(scratch.At("earlier")), "--level", "1"});
        ASSERT_EQ(run.Code, 0) << run.Err;
        EXPECT_EQ(Contains(run.Err, "warning: "), !c.Patch) << run.Err;
        std::string warning = c.Warning;
        if (const std::size_t at = warning.find("EARLIER"); at != std::string::npos) {
            warning.replace(at, 7, Utf8Of(scratch.At("earlier")));
        }
        EXPECT_TRUE(Contains(run.Err, warning)) << run.Err;
        const TListed listed = ReadListed(scratch.At("upload/360.dat"));
        ASSERT_EQ(listed.Forms.size(), c.Patch ? 1u : 0u);
        if (c.Patch) {
            EXPECT_EQ(Decoded(scratch.At("upload"), listed.Forms.begin()->second.at(0), app.size(),
                              ReadBytes(scratch.At("earlier/app.dat"))),
                      app);
        }
    }
}

// verify reads section Forms too: each line that updaters cannot read or
// whose form is not in the upload folder beside the list as its line says
// costs the clients a fallback, and the list is not called good.
TEST(PublishForms, VerifyNamesEveryUnusableForm)
{
    const struct {
        const char* What;
        // Spoils the upload folder; AZst: the compressed copy's line.
        std::function<void(const fs::path& AUpload, const TFileForm& AZst)> Spoil;
        const char* List;  // the list verified, below the scratch folder
        std::vector<std::string> Unusable;  // parts of each "unusable: " line, FORM the compressed copy's name
    } cases[] = {
        {"as made", [](const fs::path&, const TFileForm&) {}, "upload/360.dat", {}},
        {"a form missing",
         [](const fs::path& AUpload, const TFileForm& AZst) {
             fs::remove(AUpload / kFormsFolder / (AZst.Sha256 + ".zst"));
         },
         "upload/360.dat", {".0: _forms/FORM is not in the upload folder beside the list"}},
        {"a form cut short",
         [](const fs::path& AUpload, const TFileForm& AZst) {
             fs::resize_file(AUpload / kFormsFolder / (AZst.Sha256 + ".zst"), AZst.Bytes - 1);
         },
         "upload/360.dat", {".0: _forms/FORM is SHORTER bytes, the line says"}},
        {"a line updaters cannot read",
         [](const fs::path& AUpload, const TFileForm&) {
             std::ofstream(AUpload / "360.dat", std::ios::binary | std::ios::app)
                 << std::string(64, 'A') << ".0=zst\x01" "12\r\n";
         },
         "upload/360.dat", {std::string(64, 'A') + ".0: not a form that updaters read"}},
        {"a list away from its upload folder", [](const fs::path&, const TFileForm&) {}, "360.dat",
         {".0: _forms/FORM is not in the upload folder", ".1: _forms/", ".2: _forms/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TScratchDir scratch;
        const TRun key = RunCli({"keygen", Utf8Of(scratch.At("key.pem"))});
        ASSERT_EQ(key.Code, 0) << key.Err;
        scratch.Write("release/app.dat", Text(3));
        scratch.Write("release/data.bin", PseudoRandomBytes(20000, 1));
        scratch.Write("earlier/app.dat", Text(1));
        scratch.Write("older/app.dat", Text(2));
        const TRun made = RunCli({"make", Utf8Of(scratch.At("release")), "360", "-u", Utf8Of(scratch.At("upload")),
                                  "--sign", Utf8Of(scratch.At("key.pem")), "--expires", "2999-12-31", "--compress",
                                  "--delta-from", Utf8Of(scratch.At("earlier")), "--delta-from",
                                  Utf8Of(scratch.At("older"))});
        ASSERT_EQ(made.Code, 0) << made.Err;
        const TListed listed = ReadListed(scratch.At("upload/360.dat"));
        ASSERT_EQ(listed.Forms.size(), 1u);
        ASSERT_EQ(listed.Forms.begin()->second.size(), 3u);
        const TFileForm zst = listed.Forms.begin()->second[0];
        c.Spoil(scratch.At("upload"), zst);
        const fs::path list = scratch.At(c.List);
        ASSERT_EQ(RunCli({"sign", Utf8Of(list), Utf8Of(scratch.At("key.pem"))}).Code, 0);
        const TRun run = RunCli({"verify", Utf8Of(list), PublicKeyLine(key.Out)});
        EXPECT_EQ(run.Code, c.Unusable.empty() ? 0 : 1) << run.Out << run.Err;
        EXPECT_EQ(Contains(run.Out, "good: "), c.Unusable.empty()) << run.Out;
        std::size_t lines = 0;
        for (std::size_t at = run.Out.find("unusable: forms line "); at != std::string::npos;
             at = run.Out.find("unusable: forms line ", at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, c.Unusable.size()) << run.Out;
        for (std::string part : c.Unusable) {
            for (const auto& [name, value] : {std::pair<std::string, std::string>{"FORM", zst.Sha256 + ".zst"},
                                              {"SHORTER", std::to_string(zst.Bytes - 1)}}) {
                if (const std::size_t at = part.find(name); at != std::string::npos) {
                    part.replace(at, name.size(), value);
                }
            }
            EXPECT_TRUE(Contains(run.Out, part)) << part << "\n" << run.Out;
        }
        if (!c.Unusable.empty()) {
            EXPECT_TRUE(Contains(run.Out, "bad: " + Utf8Of(list) + " is signed by the key, but has unusable forms"
                                          " lines (" + std::to_string(c.Unusable.size()) + ")"))
                << run.Out;
        }
    }
}

#endif

// Options of the forms: where the tool has no encoder (update-publish.exe)
// each is refused by its name, as sign is; elsewhere they are checked.
TEST(PublishForms, OptionsAndWhereTheyAreRefused)
{
    TScratchDir scratch;
    scratch.Write("release/a.txt", Text(1));
    scratch.Write("earlier/a.txt", Text(2));
    const std::string upload = Utf8Of(scratch.At("upload"));
    const std::string earlier = Utf8Of(scratch.At("earlier"));
#ifdef _WIN32
    const bool encoder = false;
#else
    const bool encoder = true;
#endif
    const std::string none = " is in the build server's tool (Linux), not in update-publish.exe";
    const struct {
        const char* What;
        std::vector<std::string> Args;
        std::string Native;   // the error, "" none
        std::string Windows;
    } cases[] = {
        {"--compress", {"-u", upload, "--compress"}, "", "--compress" + none},
        {"--delta-from", {"-u", upload, "--delta-from", earlier}, "", "--delta-from" + none},
        {"a level", {"-u", upload, "--level", "3", "--compress"}, "", "--compress" + none},
        {"a level alone", {"-u", upload, "--level", "3"}, "--level goes with --compress or --delta-from",
         "--level goes with --compress or --delta-from"},
        {"a level beyond zstd's", {"-u", upload, "--delta-from", earlier, "--level", "23"},
         "--level takes a number from 1 to 22, not '23'", "--delta-from" + none},
        {"a value for --compress", {"-u", upload, "--compress=yes"}, "--compress takes no value",
         "--compress takes no value"},
        {"no upload folder", {"--compress"}, "--compress and --delta-from go with --upload", "--compress" + none},
        {"an earlier release that is not there", {"-u", upload, "--delta-from", earlier + "-none"},
         "earlier release " + earlier + "-none does not exist", "--delta-from" + none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        std::vector<std::string> args = {"make", Utf8Of(scratch.At("release")), "360"};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        const std::string& error = encoder ? c.Native : c.Windows;
        const TRun run = RunCli(args);
        EXPECT_EQ(run.Code, error.empty() ? 0 : 2) << run.Err;
        EXPECT_TRUE(Contains(run.Err, error)) << run.Err;
        EXPECT_EQ(fs::exists(scratch.At("upload/_forms")), error.empty());
        if (error.empty()) {
            EXPECT_TRUE(Contains(run.Out, "forms: ")) << run.Out;
        }
        fs::remove_all(scratch.At("upload"));
        fs::remove(scratch.At("360.dat"));
    }
}
