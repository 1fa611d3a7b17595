/*
 * Ends the process for what escapes a bounded run: a TRunEnd exits silently, and an error shows a
 * box first.
 */
#include "uRunEnd.h"

#include "platform/dialogs.h"
#include "platform/process.h"
#include "uShare.h"

TRunEnd RunEndedEarly()
{
    return TRunEnd{platform::InstanceHandle()};
}

void EndRun(const std::exception_ptr& AEnd)
{
    try {
        // TUpdateAbort derives from std::exception, so its handler must come first; anything else
        // propagates out of here.
        std::rethrow_exception(AEnd);
    } catch (const TRunEnd& end) {
        platform::ExitProcessNow(end.ExitCode);
    } catch (const TUpdateAbort& e) {
        ShowErrorBox(e.what());
    } catch (const std::exception& e) {
        platform::MessageBoxBytes(0, e.what(), ApplicationTitle, platform::kMbOk | platform::kMbIconError);
    }
    // Reached only after an error box.
    platform::ExitProcessNow(platform::InstanceHandle());
}

void RunBounded(const std::function<void()>& ARun)
{
    try {
        ARun();
    } catch (...) {
        EndRun(std::current_exception());
    }
}
