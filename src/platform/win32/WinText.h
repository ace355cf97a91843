// Helpers of the Windows layer: texts are UTF-8 inside the program and
// UTF-16 at the system's API; the system's error codes become errno values,
// so that callers test one set of codes on every system.
#pragma once

#include <windows.h>
// TFileSystem has a method of this name; the macro would rename it.
#undef DeleteFile

#include <string>

namespace moxf {

// UTF-8 to UTF-16; bytes that are not UTF-8 are taken in the system's code page.
std::wstring Widen(const std::string& AText);
std::string Narrow(const std::wstring& AText);
std::string Narrow(const wchar_t* AText, size_t ALen);
// The errno value for a system error code.
int ErrnoOf(DWORD AError);
// Sets errno from GetLastError() and returns false, for "return Failed();".
bool Failed();
// The system's text for an error code, without the line end.
std::string SystemErrorText(DWORD AError);

}  // namespace moxf
