/* Forced into every C++ file of the strict POSIX build. libc++'s own headers call a few glibc
   functions that glibc declares only for GNU builds (_GNU_SOURCE); declaring exactly those here
   lets libc++ compile while our code, built without _GNU_SOURCE, still sees POSIX and XSI
   declarations only. Nothing of ours may call them. */
#ifndef ORVANTA_LIBCXX_GLIBC_SHIM_H
#define ORVANTA_LIBCXX_GLIBC_SHIM_H
#if defined(__cplusplus) && defined(__linux__) && !defined(_GNU_SOURCE)
#include <locale.h>
#include <pthread.h>
#include <stdarg.h>
#include <time.h>
extern "C" {
int vasprintf(char** strp, const char* fmt, va_list ap) noexcept;
int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const struct timespec* abstime);
double strtod_l(const char* nptr, char** endptr, locale_t loc) noexcept;
float strtof_l(const char* nptr, char** endptr, locale_t loc) noexcept;
long double strtold_l(const char* nptr, char** endptr, locale_t loc) noexcept;
long long strtoll_l(const char* nptr, char** endptr, int base, locale_t loc) noexcept;
unsigned long long strtoull_l(const char* nptr, char** endptr, int base, locale_t loc) noexcept;
}
#endif
#endif
