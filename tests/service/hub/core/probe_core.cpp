// A stand-in Core for the Windows process tests. Its one argument picks what
// it does; every report goes through WriteFile so no text-mode translation
// creeps in.
//   \\.\pipe\...  writes its command line and working directory to stderr, one per line
//   hello         writes "out\n" to stdout and "err\n" to stderr, then exits 0
//   lines         writes "a\r\nb\n" and then "c" to stderr, then exits 0
//   started       writes "started\n" to stderr, then waits forever
//   spawn         starts a copy of itself ("sleep") that shares its stderr,
//                 writes the copy's process ID and a line feed to stderr, then waits forever
//   sleep         waits forever
#include <windows.h>

#include <string>
#include <string_view>

namespace {

void write_to(DWORD which, std::string_view text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  return text;
}

[[noreturn]] void wait_forever() {
  for (;;) Sleep(INFINITE);
}

int spawn_sleeper() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  std::wstring command_line = L"\"" + path + L"\" sleep";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &info)) {
    write_to(STD_ERROR_HANDLE, "spawn failed\n");
    return 4;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  write_to(STD_ERROR_HANDLE, std::to_string(info.dwProcessId) + "\n");
  wait_forever();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  const std::wstring_view mode = argv[1];
  if (mode.starts_with(LR"(\\.\pipe\)")) {
    std::wstring directory(32768, L'\0');
    directory.resize(GetCurrentDirectoryW(static_cast<DWORD>(directory.size()), directory.data()));
    write_to(STD_ERROR_HANDLE, narrow(GetCommandLineW()) + "\n" + narrow(directory) + "\n");
    return 0;
  }
  if (mode == L"hello") {
    write_to(STD_OUTPUT_HANDLE, "out\n");
    write_to(STD_ERROR_HANDLE, "err\n");
    return 0;
  }
  if (mode == L"lines") {
    write_to(STD_ERROR_HANDLE, "a\r\nb\n");
    write_to(STD_ERROR_HANDLE, "c");
    return 0;
  }
  if (mode == L"started") {
    write_to(STD_ERROR_HANDLE, "started\n");
    wait_forever();
  }
  if (mode == L"spawn") return spawn_sleeper();
  if (mode == L"sleep") wait_forever();
  return 3;
}
