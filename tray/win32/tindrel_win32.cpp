// The Windows front of the tray supervisor: a hidden popup window whose procedure forwards
// creation, the watch timer, the tray callback and destruction to the portable supervisor,
// and the platform functions as the Win32 calls they stand for.
// windows.h first: the other two build on its types.
#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tray/supervisor.h"

namespace {

// The first and shortest NOTIFYICONDATAA layout (up to a 64-byte tip): 88 bytes in a 32-bit
// build, 104 in a 64-bit one, where the window and icon handles are 8 bytes wide.
constexpr DWORD kNotifyIconV1Size = offsetof(NOTIFYICONDATAA, szTip) + 64;
#if !defined(_WIN64)
static_assert(kNotifyIconV1Size == 88);
#endif

constexpr UINT kPopupFlags = TPM_RETURNCMD | TPM_BOTTOMALIGN | TPM_RIGHTALIGN | TPM_RIGHTBUTTON;
static_assert(kPopupFlags == 298);
static_assert(kStillActive == STILL_ACTIVE);
static_assert(static_cast<UINT>(TrayMouse::RightDown) == WM_RBUTTONDOWN);

// Posted to the window when the console asks the supervisor to end (Ctrl-C, Ctrl-Break, the
// console closing, the session ending).
constexpr UINT kEndRequestMessage = WM_APP + 1;

struct Win32Front {
    HINSTANCE instance;
    std::atomic<HWND> window;     // read by the console's thread too
    PROCESS_INFORMATION gateway;  // only hProcess is used; the handles are never closed
    HANDLE ended;                 // set once the supervisor has done what ending takes
    std::atomic<int> boxes_open;  // message boxes up, each running a loop of its own
    DWORD main_thread;            // the thread that owns the window and the boxes
};

Win32Front g_front;
Tray g_tray;

LPCSTR resource_id(int id) {
    return reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(id)));
}

bool claim_single_copy(void*) {
    // Held until the process ends.
    CreateMutexA(nullptr, TRUE, kProductName);
    return GetLastError() != ERROR_ALREADY_EXISTS;
}

void message_box(void*, const char* text, const char* caption, TrayBoxIcon icon) {
    UINT type = icon == TrayBoxIcon::Information ? MB_ICONINFORMATION
                : icon == TrayBoxIcon::Error     ? MB_ICONERROR
                                                 : MB_OK;
    ++g_front.boxes_open;
    MessageBoxA(nullptr, text, caption, type);
    --g_front.boxes_open;
}

std::size_t current_directory(void*, char* buffer, std::size_t limit) {
    return GetCurrentDirectoryA(static_cast<DWORD>(limit), buffer);
}

bool file_exists(void*, const char* path) {
    HANDLE file =
        CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

// The gateway's file service serves its working directory to the network, so that must
// never be the folder that holds the programs (any peer could overwrite or delete them,
// and in Program Files it could not create a file at all). The gateway runs from the
// program folder but works in a folder of the user's own, made on first start:
// <local application data>\Zelvanor\files. Writes it into buffer (MAX_PATH bytes) and
// returns 0, or the system's error number.
DWORD prepare_data_directory(char* buffer) {
    HRESULT found = SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr,
                                     SHGFP_TYPE_CURRENT, buffer);
    if (FAILED(found)) return ERROR_PATH_NOT_FOUND;
    const char* const levels[] = {"\\" ZV_TEXT_PRODUCT, "\\files"};
    for (const char* level : levels) {
        if (lstrlenA(buffer) + lstrlenA(level) >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
        lstrcatA(buffer, level);
        // Made by this user in the user's own profile, it inherits the profile's access
        // rights: the user's, the system's and the administrators'.
        if (!CreateDirectoryA(buffer, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            return GetLastError();
        }
    }
    return 0;
}

int process_start(void*, const char* path) {
    char data_directory[MAX_PATH];
    if (DWORD error = prepare_data_directory(data_directory); error != 0) {
        return static_cast<int>(error);
    }
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;  // 68 in a 32-bit build
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    ZeroMemory(&g_front.gateway, sizeof g_front.gateway);
    if (!CreateProcessA(path, nullptr, nullptr, nullptr, FALSE, 0, nullptr, data_directory,
                        &startup, &g_front.gateway)) {
        return static_cast<int>(GetLastError());
    }
    return 0;
}

std::uint32_t process_exit_code(void*) {
    DWORD code = 0;
    GetExitCodeProcess(g_front.gateway.hProcess, &code);
    return code;
}

void process_terminate(void*, std::uint32_t exit_code) {
    TerminateProcess(g_front.gateway.hProcess, exit_code);
}

// The record that names our one icon to the shell, in its first and smallest form.
NOTIFYICONDATAA our_icon() {
    NOTIFYICONDATAA data;
    ZeroMemory(&data, sizeof data);
    data.cbSize = kNotifyIconV1Size;
    data.hWnd = g_front.window;
    data.uID = kTrayIconId;
    return data;
}

void icon_add(void*) {
    NOTIFYICONDATAA data = our_icon();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = kTrayCallbackMessage;
    data.hIcon = LoadIconA(GetModuleHandleA(nullptr), resource_id(kTrayIconResource));
    lstrcpyA(data.szTip, kProductName);
    Shell_NotifyIconA(NIM_ADD, &data);
}

void icon_delete(void*) {
    NOTIFYICONDATAA data = our_icon();
    Shell_NotifyIconA(NIM_DELETE, &data);
}

void timer_start(void*, std::uint32_t id, std::uint32_t period_ms) {
    SetTimer(g_front.window, id, period_ms, nullptr);
}

int popup_menu(void*) {
    SetForegroundWindow(g_front.window);
    HMENU menu = LoadMenuA(GetModuleHandleA(nullptr), resource_id(kPopupMenuResource));
    HMENU popup = GetSubMenu(menu, 0);
    POINT cursor;
    GetCursorPos(&cursor);
    int command = static_cast<int>(
        TrackPopupMenu(popup, kPopupFlags, cursor.x, cursor.y, 0, g_front.window, nullptr));
    DestroyMenu(menu);
    return command;
}

void close_window(void*) {
    DestroyWindow(g_front.window);
}

void quit(void*, int exit_code) {
    if (g_front.ended != nullptr) SetEvent(g_front.ended);
    PostQuitMessage(exit_code);
}

BOOL CALLBACK close_box(HWND window, LPARAM) {
    char name[16];
    // A message box is a dialog of the system's class; its one button answers WM_CLOSE.
    if (GetClassNameA(window, name, sizeof name) > 0 && lstrcmpA(name, "#32770") == 0) {
        PostMessageA(window, WM_CLOSE, 0, 0);
    }
    return TRUE;
}

// Ending as "Exit" does, for a request from outside. A box that is up runs a loop of its own,
// which would keep the supervisor waiting for a reader who may never come: it is closed as
// its reader would close it, and the request is taken up again once its loop has returned
// (the code that opened it is still on the stack). Where the box was opened on the way to
// ending anyway (the gateway missing or gone), that code ends the supervisor itself.
void end_on_request(HWND window) {
    if (g_front.boxes_open > 0) {
        EnumThreadWindows(GetCurrentThreadId(), close_box, 0);
        PostMessageA(window, kEndRequestMessage, 0, 0);
        return;
    }
    if (g_tray.phase == TrayPhase::Watching) {
        DestroyWindow(window);
    } else if (g_tray.phase == TrayPhase::Starting) {
        quit(nullptr, 0);
    }
}

// Runs on a thread of its own, where the supervisor has a console (a program with windows
// gets one only when whoever starts it makes one for it; without, the requests to close its
// window and the session's end below are what end it). Ctrl-C and Ctrl-Break end the
// supervisor as "Exit" does; so do the console's closing and the session's end, after which
// the system ends the process as soon as this returns: so it waits, a bounded time, for the
// gateway to have been ended.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            if (g_front.window == nullptr) {
                // Before the window, nothing is started yet: a box (another copy runs) is
                // closed, and without one the process ends here.
                if (g_front.boxes_open == 0) ExitProcess(0);
                EnumThreadWindows(g_front.main_thread, close_box, 0);
                return TRUE;
            }
            PostMessageA(g_front.window, kEndRequestMessage, 0, 0);
            WaitForSingleObject(g_front.ended, 4000);
            return TRUE;
        default:
            return FALSE;
    }
}

// A GUI program has standard streams only when whoever started it gave it some (a console
// redirect, a pipe, Wine's terminal); from a console it can borrow its parent's.
HANDLE std_stream(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) return handle;
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return nullptr;
    handle = GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE ? handle : nullptr;
}

bool write_text(DWORD which, const char* text) {
    HANDLE handle = std_stream(which);
    if (handle == nullptr) return false;
    DWORD written = 0;
    return WriteFile(handle, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr) != 0;
}

// What caused a box and what to do about it, where there is a standard error to read.
void note(void*, const char* text) {
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    char line[1024];
    std::snprintf(line, sizeof line, "Tindrel: %s\r\n", text);
    DWORD written = 0;
    WriteFile(handle, line, static_cast<DWORD>(std::strlen(line)), &written, nullptr);
}

// --help, --version and usage errors, before the mutex or any window exists. Written to the
// standard streams; started without any (from Explorer), the answer comes in a box instead.
int answer_request(TrayRequest request, int argc, char** argv) {
    char text[2048];
    DWORD stream = STD_OUTPUT_HANDLE;
    int code = 0;
    switch (request) {
        case TrayRequest::Help:
            std::snprintf(text, sizeof text, "%s%s", kTrayUsage, kTrayHelp);
            break;
        case TrayRequest::Version:
            tray_version_text(text, sizeof text);
            break;
        case TrayRequest::Unknown:
        case TrayRequest::Run: {
            const char* arg = tray_unknown_argument(argc, const_cast<const char* const*>(argv));
            if (arg != nullptr) {
                std::snprintf(text, sizeof text, "Tindrel: unknown argument '%s'\n%s", arg,
                              kTrayUsage);
            } else {
                std::snprintf(text, sizeof text, "Tindrel: one argument at most\n%s", kTrayUsage);
            }
            stream = STD_ERROR_HANDLE;
            code = kTrayUsageErrorCode;
            break;
        }
    }
    if (!write_text(stream, text)) {
        MessageBoxA(nullptr, text, "Tindrel", code == 0 ? MB_OK : MB_ICONERROR);
    }
    return code;
}

const TrayPlatform kWin32Platform = {
    .context = nullptr,
    .gateway_name = "Quorvel.exe",
    .path_separator = '\\',
    .directory_limit = MAX_PATH,
    .claim_single_copy = claim_single_copy,
    .message_box = message_box,
    .current_directory = current_directory,
    .file_exists = file_exists,
    .process_start = process_start,
    .process_exit_code = process_exit_code,
    .process_terminate = process_terminate,
    .icon_add = icon_add,
    .icon_delete = icon_delete,
    .timer_start = timer_start,
    .popup_menu = popup_menu,
    .close = close_window,
    .quit = quit,
    .note = note,
};

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_CREATE:
            g_front.window = window;
            if (tray_on_create(&g_tray)) return 0;
            break;
        case WM_TIMER:
            tray_on_timer(&g_tray, static_cast<std::uint32_t>(wparam));
            break;
        case kTrayCallbackMessage:
            tray_on_icon(&g_tray, static_cast<TrayMouse>(static_cast<std::uint32_t>(lparam)));
            break;
        case kEndRequestMessage:
        case WM_CLOSE:
            end_on_request(window);
            return 0;
        case WM_QUERYENDSESSION:
            return TRUE;
        case WM_ENDSESSION:
            // The session ends once this returns: the gateway must not outlive it.
            if (wparam != FALSE && g_tray.phase == TrayPhase::Watching) tray_on_destroy(&g_tray);
            return 0;
        case WM_ACTIVATE:
            if (wparam == WA_INACTIVE) ShowWindow(window, SW_HIDE);
            break;
        case WM_DESTROY:
            tray_on_destroy(&g_tray);
            break;
        default:
            break;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    // The shortcut and the design start it without arguments; anything else is answered first.
    const TrayRequest request = tray_request(__argc, __argv);
    if (request != TrayRequest::Run) return answer_request(request, __argc, __argv);
    InitCommonControls();
    g_front.instance = instance;
    tray_init(&g_tray, &kWin32Platform);
    g_front.main_thread = GetCurrentThreadId();
    g_front.ended = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);

    int early = tray_begin(&g_tray);
    if (early != kTrayContinue) return early;

    WNDCLASSA window_class;
    ZeroMemory(&window_class, sizeof window_class);
    window_class.style = CS_DBLCLKS;
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = instance;
    window_class.hIcon = LoadIconA(nullptr, resource_id(32512));      // IDI_APPLICATION
    window_class.hCursor = LoadCursorA(nullptr, resource_id(32512));  // IDC_ARROW
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    window_class.lpszClassName = kProductName;
    if (RegisterClassA(&window_class) == 0) return tray_init_failed(&g_tray);

    // WS_POPUP without WS_VISIBLE: the window exists only to own the icon, timer and menu.
    HWND window = CreateWindowExA(WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_DLGMODALFRAME,
                                  kProductName, nullptr, WS_POPUP, kWindowX, kWindowY, kWindowWidth,
                                  kWindowHeight, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) return tray_init_failed(&g_tray);
    SetWindowTextA(window, kProductName);

    MSG message = {};
    // GetMessageA answers -1 on failure; that ends the loop too, rather than spinning on it.
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return static_cast<int>(message.wParam);
}
