// The tool's one way of writing a file: whole or not at all, through a
// temporary of its own beside the target.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools_fixture.h"
#include "uAtomicFile.h"
#include "uPublishError.h"
#include "uReleaseScan.h"
#include "uToolPlatform.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> NamesIn(const fs::path& ADir)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(ADir)) {
        names.push_back(Utf8Of(entry.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The name this process gives its temporary for ATarget at the given try.
fs::path TemporaryOf(const fs::path& ATarget, int AAttempt)
{
    // Appended piece by piece: "." + a temporary string trips a false
    // -Wrestrict in GCC 12's optimiser.
    std::string name = ".";
    name.append(Utf8Of(ATarget.filename())).append(".").append(std::to_string(CurrentProcessId()));
    name.append(".").append(std::to_string(AAttempt)).append(".tmp");
    return ATarget.parent_path() / PathFromUtf8(name);
}

}  // namespace

TEST(AtomicFile, ReplacesTheTargetOnlyOnCommitAndLeavesNoTemporary)
{
    // Names outside code page 936 too: the tool names files by their wide
    // form on Windows, never by the ANSI code page's bytes.
    const struct {
        const char* what;
        const char8_t* name;
        bool commit;
    } cases[] = {
        {"committed", u8"360.dat", true},
        {"committed, a name of any language", u8"список 列表.dat", true},
        {"abandoned", u8"360.dat", false},
        {"abandoned, a name of any language", u8"список 列表.dat", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TScratchDir scratch;
        const fs::path target = scratch.Write(Utf8(c.name), "the old list");
        {
            TAtomicFile file(target);
            file.Write("the new ");
            file.Write("list");
            EXPECT_EQ(ReadBytes(target), "the old list");
            if (c.commit) {
                file.Commit();
            }
        }
        EXPECT_EQ(ReadBytes(target), c.commit ? "the new list" : "the old list");
        EXPECT_EQ(NamesIn(scratch.Path()), std::vector<std::string>{Utf8(c.name)});
    }
}

TEST(AtomicFile, NeverWritesOverAnotherRunsTemporary)
{
    TScratchDir scratch;
    const fs::path target = scratch.At("360.dat.sig");
    const fs::path theirs = scratch.Write(Utf8Of(TemporaryOf(target, 0).filename()), "another run's signature");
    {
        TAtomicFile file(target);
        // The next name is taken: the first one is not ours to open.
        EXPECT_TRUE(fs::exists(TemporaryOf(target, 1)));
        file.Write("ours");
        file.Commit();
    }
    EXPECT_EQ(ReadBytes(target), "ours");
    EXPECT_EQ(ReadBytes(theirs), "another run's signature");
    EXPECT_EQ(NamesIn(scratch.Path()), (std::vector<std::string>{Utf8Of(theirs.filename()), "360.dat.sig"}));
}

TEST(AtomicFile, AFolderThatCannotBeWrittenFailsBeforeAnyByte)
{
    TScratchDir scratch;
    try {
        WriteFileAtomically(scratch.At("no/such/360.dat"), "list");
        FAIL() << "wrote into a folder that does not exist";
    } catch (const TPublishError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("cannot write the list in ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(fs::exists(scratch.At("no")));
}
