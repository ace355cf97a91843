// The compiler's check of a printf-like function's format, as this system's
// C library reads formats: MinGW builds use its C99 printf (the whole
// program is built with __USE_MINGW_ANSI_STDIO), whose formats are GNU's.
#pragma once

#ifdef __MINGW32__
#define MOXF_PRINTF_FORMAT(AFormat, AFirst) __attribute__((format(gnu_printf, AFormat, AFirst)))
#else
#define MOXF_PRINTF_FORMAT(AFormat, AFirst) __attribute__((format(printf, AFormat, AFirst)))
#endif
