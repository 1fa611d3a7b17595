// The window messages of the updater's objects and windows: the numbers, the
// codes carried in lParam, and TProcMessage, which forms a number from an
// index and delivers it.
#pragma once
#include <cstdint>

#include "platform/types.h"

// The application's range starts at WM_USER (1024).
constexpr unsigned WM_PROC_BASE = 0x400 + 200;          // 1224, never sent itself
constexpr unsigned WM_PROC_STATUS = WM_PROC_BASE + 2;   // 1226: status texts, final report
constexpr unsigned WM_PROC_PROGRESS = WM_PROC_BASE + 4; // 1228: step and total progress
constexpr unsigned WM_UPDATE_NOTIFY = 0x400 + 256;      // 1280: worker to manager

// lParam codes; wParam carries the value.
constexpr platform::LParam UM_FILE_DONE = 101;       // WM_UPDATE_NOTIFY, wParam 0
constexpr platform::LParam UM_ALL_DONE = 103;        // WM_UPDATE_NOTIFY or WM_PROC_STATUS, wParam 0
constexpr platform::LParam UM_STATUS_TEXT = 201;     // WM_PROC_STATUS, wParam: address of the sender's std::string
constexpr platform::LParam UM_PROGRESS_BEGIN = 401;  // WM_PROC_PROGRESS, wParam: step maximum
constexpr platform::LParam UM_PROGRESS_WORK = 402;   // WM_PROC_PROGRESS, wParam: step position
constexpr platform::LParam UM_PROGRESS_END = 403;    // WM_PROC_PROGRESS, wParam 0
constexpr platform::LParam UM_PROGRESS_CLOSE = 404;  // WM_PROC_PROGRESS, wParam 0

// Delivery modes of NotifyWindow.
constexpr std::uint8_t nmSend = 0;  // run the receiver's handler now; its result
constexpr std::uint8_t nmPost = 1;  // queue for the window's thread; nonzero when queued
// any other mode delivers nothing and returns the message number

class TProcMessage {
public:
    // Delivers WM_PROC_BASE + AIndex (1224 to 1479) to AWnd. A window of 0
    // gets nothing, in every mode, and the result is 0.
    platform::LResult NotifyWindow(platform::Hwnd AWnd, std::uint8_t AIndex, platform::WParam AWParam,
                                   platform::LParam ALParam, std::uint8_t AMode);
    // The same with wParam 0.
    platform::LResult NotifyWindow(platform::Hwnd AWnd, std::uint8_t AIndex, platform::LParam ALParam,
                                   std::uint8_t AMode);
};

// The process's single instance, created on first use.
TProcMessage& ProcMessage();
