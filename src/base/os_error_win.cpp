#include <windows.h>

#include <string>

#include "base/error.hpp"
#include "base/text.hpp"

namespace tessarn {

std::string os_error_text(std::uint32_t code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (length != 0 && buffer != nullptr) {
    std::wstring_view text(buffer, length);
    // System messages end with a line break (and sometimes a blank) that the
    // one-line form does not want.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
      text.remove_suffix(1);
    }
    message = utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
  } else {
    message = "Unknown error";
  }
  if (buffer != nullptr) LocalFree(buffer);
  return message + " (os error " + std::to_string(code) + ")";
}

std::uint32_t last_os_error_code() { return GetLastError(); }

}  // namespace tessarn
