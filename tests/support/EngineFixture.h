// The common ground of the engine and driver tests, which run in-process
// against the test executable's own directory as the program directory:
// message boxes are answered and recorded, the immediate end throws, traces
// are captured, a local HTTP server stands in for the download server, and
// a hidden window records what reaches the wizard's place (MainNotifyWnd).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "TestHttpServer.h"
#include "platform/debug.h"
#include "platform/dialogs.h"
#include "platform/files.h"
#include "platform/md5.h"
#include "platform/process.h"
#include "platform/window.h"
#include "uMessageUnit.h"
#include "uUpdateManager.h"

// Thrown by the exit hook; no std::exception, so that nothing in the program
// under test can catch it.
struct ExitCalled {
    std::uint32_t code;
};

// One message as a window received it; the text of a UM_STATUS_TEXT is
// copied during the send.
struct TRecorded {
    unsigned Msg;
    platform::WParam WParam;
    platform::LParam LParam;
    std::string Text;
    bool operator==(const TRecorded&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const TRecorded& r)
{
    return os << "{" << r.Msg << ", " << r.WParam << ", " << r.LParam << ", \"" << r.Text << "\"}";
}

class TRecordingWindow {
public:
    TRecordingWindow()
        : FWindow([this](unsigned m, platform::WParam w, platform::LParam l) {
              // A status text travels as the sender's address: kept as the
              // text, the address itself means nothing afterwards.
              std::string text;
              if (m == WM_PROC_STATUS && l == UM_STATUS_TEXT && w != 0) {
                  text = *reinterpret_cast<const std::string*>(w);
                  w = 0;
              }
              Messages.push_back({m, w, l, text});
              if (OnMessage) {
                  OnMessage(m, w, l);
              }
              return platform::LResult{0};
          })
    {
    }
    platform::Hwnd Handle() const { return FWindow.Handle(); }
    // Messages other than the HTTP progress of a transfer.
    std::vector<TRecorded> WithoutByteProgress() const
    {
        std::vector<TRecorded> out;
        for (const TRecorded& r : Messages) {
            if (r.Msg != WM_PROC_PROGRESS) {
                out.push_back(r);
            }
        }
        return out;
    }
    std::vector<TRecorded> Messages;
    std::function<void(unsigned, platform::WParam, platform::LParam)> OnMessage;

private:
    platform::HiddenWindow FWindow;
};

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::InitMainThread();
        ProgramDir = platform::ExtractFilePath(platform::ModuleFileName());
        Clean();
        platform::SetMessageBoxResponder([this](const platform::MessageBoxCall& call) {
            Boxes.push_back(call);
            return platform::kIdOk;
        });
        platform::SetDebugSink([this](const std::string& line) { Traces.push_back(line); });
        platform::SetExitHook([](std::uint32_t code) { throw ExitCalled{code}; });
        Server = std::make_unique<TTestHttpServer>();
        WriteProgramFile("Update.ini", "[Config]\r\nDownUrl=" + Server->Url() + "\r\n");
        MainNotifyWnd = 0;
    }

    void TearDown() override
    {
        MainNotifyWnd = 0;
        Server.reset();
        platform::SetExitHook({});
        platform::SetDebugSink({});
        platform::SetMessageBoxResponder({});
        Clean();
    }

    // The working directories and files a test may leave in the program
    // directory.
    void Clean()
    {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path dir(platform::NativePath(ProgramDir));
        for (const char* name : {"Update", "Backup", "Logs", "Temp", "sub", "Client.exe", "Main.exe", "readme.txt",
                                 "new.dll", "Update.ini", "client-started", "ok.dll", "old.dll", "same.dll",
                                 "a.dll", "b.dll", "c.dll", "Self.exe", "other", "done"}) {
            for (auto it = fs::recursive_directory_iterator(dir / name, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec)) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
            }
            fs::permissions(dir / name, fs::perms::owner_all, fs::perm_options::add, ec);
            fs::remove_all(dir / name, ec);
        }
    }

    // A file below the program directory; "\" separates in ARelative.
    std::string ProgramPath(const std::string& ARelative) const
    {
        return platform::NativePath(ProgramDir + ARelative);
    }
    void WriteProgramFile(const std::string& ARelative, const std::string& ABytes)
    {
        const std::string path = ProgramPath(ARelative);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << ABytes;
        ASSERT_TRUE(out.good()) << path;
    }
    std::string ReadProgramFile(const std::string& ARelative) const
    {
        std::ifstream in(ProgramPath(ARelative), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    bool ProgramFileExists(const std::string& ARelative) const
    {
        return std::filesystem::is_regular_file(ProgramPath(ARelative));
    }

    static std::string Md5Of(const std::string& ABytes)
    {
        platform::Md5 md5;
        md5.Update(ABytes.data(), ABytes.size());
        return md5.FinishHex();
    }

    // An update list: kind and "DownFiles" values in order.
    static std::string ListText(int AKind, const std::vector<std::string>& AEntries)
    {
        std::string text = "[System]\r\nUpdateKind=" + std::to_string(AKind) + "\r\n[DownFiles]\r\n";
        for (std::size_t i = 0; i < AEntries.size(); ++i) {
            // Appended piece by piece: "F" + a temporary string trips a false
            // -Wrestrict in GCC 12's optimiser.
            text.append("F").append(std::to_string(i)).append("=").append(AEntries[i]).append("\r\n");
        }
        return text;
    }
    // One entry of a file with this content.
    static std::string Entry(const std::string& APath, const std::string& AContent)
    {
        return EntryWithDigest(APath, Md5Of(AContent));
    }
    static std::string EntryWithDigest(const std::string& APath, const std::string& ADigest)
    {
        const std::string name = APath.substr(APath.find_last_of('\\') == std::string::npos ? 0 : APath.find_last_of('\\') + 1);
        return (name.empty() ? std::string("x") : name) + "\x01" + APath + "\x01" + "1\x01" + "1.0.0.1\x01" + ADigest;
    }

    // Runs fn inside the run's boundary, as the program entry runs the
    // update; the exit code it ended the process with, or -1 when it
    // returned.
    static std::int64_t ExitCodeOf(const std::function<void()>& fn)
    {
        try {
            RunBounded(fn);
        } catch (const ExitCalled& e) {
            return e.code;
        }
        return -1;
    }

    // Lines of today's log file once the writer has written what is queued.
    std::string LogText(TSysLog& ALog)
    {
        EXPECT_TRUE(ALog.Flush(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
        std::string all;
        namespace fs = std::filesystem;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(ProgramPath("Logs"), ec)) {
            std::ifstream in(e.path(), std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return all;
    }

    std::vector<std::string> BoxTexts() const
    {
        std::vector<std::string> texts;
        for (const auto& box : Boxes) {
            texts.push_back(box.text);
        }
        return texts;
    }

    bool HasTrace(const std::string& AText) const
    {
        for (const std::string& t : Traces) {
            if (t == "☆ " + AText) {
                return true;
            }
        }
        return false;
    }

    std::string ProgramDir;
    std::unique_ptr<TTestHttpServer> Server;
    std::vector<platform::MessageBoxCall> Boxes;
    std::vector<std::string> Traces;
};
