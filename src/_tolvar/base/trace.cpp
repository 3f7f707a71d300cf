// The debug trace: lines on standard error when TOLVAR_DEBUG was set at import.
#include "base/base.hpp"

#include <cstdarg>

int tolvar_debug_enabled = 0;

void debug_write(const char* fmt, ...)
{
    // One formatted write per line, so lines from threads do not interleave.
    char line[4096];
    int n = std::snprintf(line, sizeof(line), "[%d] ", static_cast<int>(getpid()));
    va_list ap;
    va_start(ap, fmt);
    if (n > 0 && static_cast<size_t>(n) < sizeof(line))
        std::vsnprintf(line + n, sizeof(line) - static_cast<size_t>(n), fmt, ap);
    va_end(ap);
    std::fputs(line, stderr);
}
