// SPDX-License-Identifier: MIT
// The interrupts on Windows: Ctrl-C, Ctrl-Break and the console's closing
// end kwi after its clean-up, as a signal would, with the main thread
// stopped first; a crash shows no dialog and reports no heap.
#include "system_headers.h"

#include "interrupt_state.h"
#include "signals.h"

namespace kwi_tool::os {

using namespace windows;

namespace windows {

interrupt_state interrupts;

}  // namespace windows

namespace {

// What a process that Ctrl-C ends exits with.
constexpr UINT interrupted_exit = 0xC000013A;
constexpr DWORD no_heap_in_reports = 1;  // WER_FAULT_REPORTING_FLAG_NOHEAP

BOOL WINAPI on_console_event(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        break;
    default:
        return FALSE;
    }
    // As a signal stops the program where it is: nothing the main thread
    // does after the files are removed can make them again.
    EnterCriticalSection(&interrupts.held);
    if (interrupts.main_thread != nullptr)
        SuspendThread(interrupts.main_thread);
    if (interrupts.clean_up != nullptr)
        interrupts.clean_up();
    restore_echo();
    TerminateProcess(GetCurrentProcess(), interrupted_exit);
    return TRUE;
}

}  // namespace

void protect_process(void (*clean_up)())
{
    // No dialog waits on a crash with the secrets in memory, and a report
    // of one leaves the heap, where they are, out. A debugger or a dump
    // taken by another process of the same user or by an administrator
    // cannot be kept out by the process itself.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    // Looked up, not linked: the system's header for it does not compile.
    using set_flags = HRESULT(WINAPI *)(DWORD);
    if (const auto set = reinterpret_cast<set_flags>(reinterpret_cast<void (*)()>(
            GetProcAddress(GetModuleHandleA("kernel32.dll"), "WerSetFlags"))))
        set(no_heap_in_reports);
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                    &interrupts.main_thread, THREAD_SUSPEND_RESUME, FALSE, 0);
    interrupts.clean_up = clean_up;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void hold_interrupts() { EnterCriticalSection(&interrupts.held); }

void release_interrupts() { LeaveCriticalSection(&interrupts.held); }

// A console event is handled on a thread of the system's, which suspends
// the main thread: kwi's own threads never take one.
void start_threads_without_interrupts(const std::function<void()> &start) { start(); }

}  // namespace kwi_tool::os
