// Text and error helpers of the Windows layer; see WinText.h.
#include "platform/win32/WinText.h"

#include <cerrno>

namespace moxf {

std::wstring Widen(const std::string& AText) {
  // The conversion call treats a length of zero as an error, so empty text is answered here.
  if (AText.empty()) return {};
  const int len = static_cast<int>(AText.size());
  UINT codePage = CP_UTF8;
  // This call only measures. The strict flag makes malformed UTF-8 fail instead of turning into
  // replacement characters, and that failure is what selects the code page: the bytes C3 A9 pass
  // as one character, a lone E9 does not.
  int n = ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, AText.data(), len, nullptr, 0);
  DWORD flags = MB_ERR_INVALID_CHARS;
  if (n <= 0) {
    codePage = CP_ACP;
    flags = 0;
    n = ::MultiByteToWideChar(codePage, flags, AText.data(), len, nullptr, 0);
  }
  if (n <= 0) return {};
  // The length was passed explicitly, so n counts no terminator and NULs inside the text are kept.
  // The second call must use the same code page and flags as the measuring one, or n would not
  // fit.
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(codePage, flags, AText.data(), len, out.data(), n);
  return out;
}

std::string Narrow(const wchar_t* AText, size_t ALen) {
  if (ALen == 0) return {};
  const int len = static_cast<int>(ALen);
  // Measures first, as in Widen; the size is in bytes, so one accented letter may need two.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, AText, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, AText, len, out.data(), n, nullptr, nullptr);
  return out;
}

std::string Narrow(const std::wstring& AText) { return Narrow(AText.data(), AText.size()); }

int ErrnoOf(DWORD AError) {
  switch (AError) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    // A file held open or locked by another process reads as a denied access to callers.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    default:
      // Codes without a closer match become a general I/O error, so the result is never 0.
      return EIO;
  }
}

bool Failed() {
  // GetLastError is overwritten by later system calls, so this has to come straight after the one
  // that failed.
  errno = ErrnoOf(::GetLastError());
  return false;
}

std::string SystemErrorText(DWORD AError) {
  wchar_t* buf = nullptr;
  // The system allocates the buffer and stores its address through the cast pointer, hence the
  // LocalFree below. Inserts are ignored because no arguments are passed for placeholders such as
  // %1.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, AError, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) text = Narrow(buf, n);
  if (buf) ::LocalFree(buf);
  // System messages end in a period and a line break; "Access is denied.\r\n" becomes "Access is
  // denied", ready to stand inside a longer line.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '.'))
    text.pop_back();
  // A code the system has no message for still gives a usable text, such as "Error 12345".
  if (text.empty()) text = "Error " + std::to_string(AError);
  return text;
}

}  // namespace moxf
