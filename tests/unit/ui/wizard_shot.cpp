// Shows the wizard on one page for a screenshot: wizard_shot PAGE READY DONE
// [mandatory]. Writes the file READY once the page is painted, then keeps the
// window alive until the file DONE exists (at most 60 s).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/files.h"
#include "platform/window.h"
#include "uMessageUnit.h"
#include "uUpdate.h"
#include "uUpdateManager.h"

namespace {

// Builds one file record; size and version stay strings, as the record holds them.
std::unique_ptr<TFileRcd> Rcd(const char* AName, const char* APath, const char* ASize, const char* AVersion)
{
    auto r = std::make_unique<TFileRcd>();
    r->Name = AName;
    r->Path = APath;
    r->Size = ASize;
    r->Version = AVersion;
    return r;
}

// Writes the whole text and closes the file, so a process polling for the READY file never sees it
// half written.
void WriteText(const std::string& APath, const std::string& AText)
{
    platform::OutputFile file(APath);
    file.Write(AText.data(), AText.size());
    file.Close();
}

}  // namespace

int main(int argc, char** argv)
{
    // Exits with 2 on a usage error and with 1 on any exception caught below.
    if (argc < 4) {
        std::fprintf(stderr, "usage: wizard_shot PAGE READY DONE [mandatory]\n");
        return 2;
    }
    // atoi yields 0 for a non-number, which leaves the wizard on its first page.
    const int page = std::atoi(argv[1]);
    const std::string ready = argv[2];
    const std::string done = argv[3];
    const bool mandatory = argc > 4 && std::string(argv[4]) == "mandatory";
    try {
        platform::InitMainThread();
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        // Everything goes into a folder under the temp directory; the Note.txt written there is
        // what the notes page reads.
        const std::string updateDir = std::string(temp) + "wizard_shot\\";
        platform::ForceDirectories(updateDir);
        WriteText(updateDir + "Note.txt",
                  "本次升级修改内容:\r\n1. 报表模块支持按月汇总。\r\n2. 修正了打印预览中文字重叠的问题。\r\n"
                  "3. 提高了大数据量查询的速度。\r\n");
        TPointerList records;
        records.Add(Rcd("Main.exe", "Main.exe", "1843200", "2.0.0.1"));
        records.Add(Rcd("Report.dll", "Plugins\\Report.dll", "524288", "1.2.0.5"));
        records.Add(Rcd("城市.dat", "Data\\城市.dat", "20480", "1.0.0.3"));
        records.Add(Rcd("Help.chm", "Help\\Help.chm", "102400", "1.0.0.0"));
        records.Add(Rcd("Note.txt", "Note.txt", "120", ""));

        TWizardSource source;
        source.UpdateKind = mandatory ? kUpdateKindMandatory : kUpdateKindNormal;
        // The count sets the total gauge's range, not the number of records listed.
        source.FileCount = 3;  // Main.exe, Report.dll, 城市.dat
        source.FileRcds = &records;
        // This subfolder is never created, so no agreement file is found in it.
        source.ProgramDir = updateDir + "none\\";
        source.UpdateDir = updateDir;
        // The download start does nothing here; the progress page shows only what the messages
        // sent below put on it.
        source.StartDownload = [] {};
        TfrmUpdate form(source);
        form.FormShow();
        // Each click moves one page, with at most five clicks. The fourth click (i == 3) reaches
        // the progress page. There, one finished file and a second file 524288 bytes long at
        // 200000 are reported, along with a status text.
        for (int i = 0; i < page && i < 5; ++i) {
            form.btnNextClick();
            if (i == 3) {
                std::string status = "正在下载文件 Plugins\\Report.dll";
                SendMessageW(form.Handle(), WM_PROC_PROGRESS, 0, UM_PROGRESS_END);
                SendMessageW(form.Handle(), WM_PROC_PROGRESS, 524288, UM_PROGRESS_BEGIN);
                SendMessageW(form.Handle(), WM_PROC_PROGRESS, 200000, UM_PROGRESS_WORK);
                SendMessageW(form.Handle(), WM_PROC_STATUS, reinterpret_cast<WPARAM>(&status), UM_STATUS_TEXT);
                // For page 5, ALL_DONE enables Next, so the fifth click can reach the finish page.
                if (page == 5) {
                    SendMessageW(form.Handle(), WM_PROC_STATUS, 0, UM_ALL_DONE);
                }
            }
        }
        // The finish page ends a modal run at once; shown here all the same.
        ShowWindow(form.Handle(), SW_SHOWNORMAL);
        UpdateWindow(form.Handle());
        // The predicate never holds, so this pumps for the full 1.5 s and lets painting finish
        // before READY is written.
        platform::PumpMessagesUntil([] { return false; }, 1500);
        WriteText(ready, "ready");
        // Returns 0 whether DONE appeared or the 60 s ran out.
        platform::PumpMessagesUntil([&] { return platform::FileExists(done); }, 60000);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wizard_shot: %s\n", e.what());
        return 1;
    }
}
