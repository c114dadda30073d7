// SPDX-License-Identifier: MIT
// Processes and time on Windows: the filter's shell in a job object that
// ends with kwi, a periodic task on a thread, sleeps, the environment.
#include "system_headers.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "process.h"
#include "status.h"
#include "win32_support.h"

namespace kwi_tool::os {

using namespace windows;

namespace {

// A handle of the calling process that a child inherits.
HANDLE inheritable(HANDLE handle)
{
    HANDLE copy = nullptr;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE
        || !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                            DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

}  // namespace

void set_environment(const char *name, const std::string &value) { _putenv_s(name, value.c_str()); }

bool environment_set_exactly(const char *name)
{
    const std::wstring wide_name(name, name + strlen(name));  // the names are ASCII
    const wchar_t *value = _wgetenv(wide_name.c_str());
    if (value == nullptr)
        return false;
    if (!in_code_page_exactly(value))
        fail(status_usage, std::string(name) + " has a character that code page "
                               + std::to_string(GetACP())
                               + " cannot hold, so the path would name another file; give "
                                 "--file a path that the code page holds (see kwi(1), WINDOWS)");
    return true;
}

void sleep_seconds(double seconds)
{
    if (seconds <= 0)
        return;
    const double milliseconds = seconds * 1000.0;
    Sleep(milliseconds >= 0xFFFFFFFE ? 0xFFFFFFFEu : static_cast<DWORD>(milliseconds + 0.999));
}

struct periodic {
    void (*task)(void *);
    void *context;
    unsigned milliseconds;
    HANDLE stop;
    HANDLE thread;
};

namespace {

DWORD WINAPI run_periodic(void *argument)
{
    auto *running = static_cast<periodic *>(argument);
    while (WaitForSingleObject(running->stop, running->milliseconds) == WAIT_TIMEOUT)
        running->task(running->context);
    return 0;
}

}  // namespace

periodic *start_periodic(void (*task)(void *), void *context, unsigned milliseconds)
{
    auto *running = new periodic{task, context, milliseconds, CreateEventA(nullptr, TRUE, FALSE, nullptr),
                                 nullptr};
    if (running->stop != nullptr)
        running->thread = CreateThread(nullptr, 0, run_periodic, running, 0, nullptr);
    if (running->thread == nullptr) {
        if (running->stop != nullptr)
            CloseHandle(running->stop);
        delete running;
        errno = EAGAIN;
        return nullptr;
    }
    return running;
}

void stop_periodic(periodic *running)
{
    if (running == nullptr)
        return;
    SetEvent(running->stop);
    WaitForSingleObject(running->thread, INFINITE);
    CloseHandle(running->thread);
    CloseHandle(running->stop);
    delete running;
}

namespace {

// The filter's job: every process it starts is in it, and the system ends
// them all when kwi's handle closes, however kwi ends. Made once; null
// where no job can be made, and the command then runs as any other.
HANDLE filter_job()
{
    static HANDLE job = [] {
        HANDLE made = CreateJobObjectA(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (made != nullptr
            && !SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            CloseHandle(made);
            made = nullptr;
        }
        return made;
    }();
    return job;
}

// The shell running `command`, suspended, with standard input `input`,
// standard output `output` and kwi's standard error; false (errno) when it
// cannot start. The handles given are the caller's to close.
bool create_suspended_shell(const std::string &command, HANDLE input, HANDLE output,
                            PROCESS_INFORMATION *process)
{
    // The shell's path as the system keeps it, never through the code page.
    const wchar_t *shell = _wgetenv(L"COMSPEC");
    std::wstring wide_command;
    if (!from_code_page(command, &wide_command)) {
        errno = EILSEQ;
        return false;
    }
    std::wstring line = std::wstring(L"\"") + (shell != nullptr && *shell != L'\0' ? shell : L"cmd.exe")
        + L"\" /d /s /c \"" + wide_command + L"\"";
    const HANDLE child_input = inheritable(input);
    const HANDLE child_error = inheritable(GetStdHandle(STD_ERROR_HANDLE));
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_input;
    startup.hStdOutput = output;
    startup.hStdError = child_error;
    // A group of its own ignores the console's Ctrl-C: kwi takes it and
    // ends the job, where a shell that went first had kwi end by a failed
    // filter, not by the interrupt.
    const bool started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                        CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr,
                                        &startup, process)
        != 0;
    const DWORD code = GetLastError();
    if (child_input != nullptr)
        CloseHandle(child_input);
    if (child_error != nullptr)
        CloseHandle(child_error);
    if (!started)
        errno = error_number(code);
    return started;
}

}  // namespace

bool start_shell(const std::string &command, int input, int *output, child_process *child)
{
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherited, 0))
        return failed_with_last_error();
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    PROCESS_INFORMATION process = {};
    // Suspended until it is in the job, so that nothing it starts escapes.
    const bool started = create_suspended_shell(command, handle_of(input), write_end, &process);
    CloseHandle(write_end);
    if (!started) {
        const int error = errno;
        CloseHandle(read_end);
        errno = error;
        return false;
    }
    if (filter_job() != nullptr)
        AssignProcessToJobObject(filter_job(), process.hProcess);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    *output = _open_osfhandle(reinterpret_cast<intptr_t>(read_end), _O_RDONLY | _O_BINARY);
    if (*output < 0) {
        CloseHandle(read_end);
        TerminateProcess(process.hProcess, 1);
        CloseHandle(process.hProcess);
        return false;
    }
    child->handle = reinterpret_cast<intptr_t>(process.hProcess);
    return true;
}

int wait_for(child_process *child)
{
    const HANDLE process = reinterpret_cast<HANDLE>(child->handle);
    WaitForSingleObject(process, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    child->handle = -1;
    // What the command left running goes with it.
    if (filter_job() != nullptr)
        TerminateJobObject(filter_job(), 1);
    return code > 255 ? 255 : static_cast<int>(code);
}

int end_child(child_process *child)
{
    // wait_for ends the rest of the job once the shell has gone.
    TerminateProcess(reinterpret_cast<HANDLE>(child->handle), 1);
    return wait_for(child);
}

}  // namespace kwi_tool::os
