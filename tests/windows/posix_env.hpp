// setenv/unsetenv for the test programs of the Windows build: the C runtime there names them
// _putenv_s (an empty value removes the variable). Forced into the test sources only; the product
// itself reads its environment through getenv alone.
#pragma once
#ifdef _WIN32
#include <cstdlib>
inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name)) return 0;
  return _putenv_s(name, value);
}
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif
