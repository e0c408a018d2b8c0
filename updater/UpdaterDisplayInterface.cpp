// Message formatting shared by every display.
#include "UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>

// Nothing is shown while messages are muted. Text longer than 2047 characters is cut off. Errors
// go to error_message and every other level goes to info_message.
void UpdaterDisplayInterface::message(Level level, const char* format, ...) {
    if (messages_muted) return;
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (level == LEVEL_ERROR)
        error_message(text);
    else
        info_message(text);
}
