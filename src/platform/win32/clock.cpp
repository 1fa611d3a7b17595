/*
 * Reads the local wall-clock time, including milliseconds, from GetLocalTime.
 */
#include <windows.h>

#include "platform/clock.h"

namespace platform {

LocalTime Now()
{
    SYSTEMTIME st;
    GetLocalTime(&st);
    return {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
}

}  // namespace platform
