/* Names and descriptions of the result codes, indexed by code. */
#include "aError.h"

/* ERROR_COUNT must match the number of aErr codes (0 through 34), so that index 34 holds the
   aErrUnknown entries that any out-of-range code falls back to. */
#define ERROR_COUNT 35

/* Entry n is the name of code n, so entries must stay in enum order. */
static const char* const ERROR_TEXT[ERROR_COUNT] = {
    "aErrNone",           "aErrMemory",        "aErrParam",      "aErrNotFound",
    "aErrFileNameLength", "aErrBusy",          "aErrIO",         "aErrMode",
    "aErrWrite",          "aErrRead",          "aErrEOF",        "aErrNotReady",
    "aErrPermission",     "aErrRange",         "aErrSize",       "aErrOverrun",
    "aErrParse",          "aErrConfiguration", "aErrTimeout",    "aErrInitialization",
    "aErrVersion",        "aErrUnimplemented", "aErrDuplicate",  "aErrCancel",
    "aErrPacket",         "aErrConnection",    "aErrIndexRange", "aErrShortCommand",
    "aErrInvalidEntity",  "aErrInvalidOption", "aErrResource",   "aErrMedia",
    "aErrAsyncReturn",    "aErrStreamStale",   "aErrUnknown",
};

/* Same order and count as ERROR_TEXT: with fewer initialisers, the remaining slots would be null
   and the last codes would return NULL. */
static const char* const ERROR_DESCRIPTION[ERROR_COUNT] = {
    "Success, no error",
    "Memory allocation",
    "Invalid parameter",
    "Not found",
    "File name too long",
    "Resource busy",
    "Input/Output error",
    "Invalid Mode",
    "Write error",
    "Read error",
    "End of file",
    "Not ready, no bytes available",
    "Insufficient permissions",
    "Value out of range",
    "Invalid Size",
    "Buffer/queue overrun",
    "Parse error",
    "Configuration error",
    "Timeout occurred",
    "Initialization error",
    "Invalid version",
    "Functionality unimplemented",
    "Duplicate request",
    "Cancellation occurred, or did not complete",
    "Packet byte invalid",
    "Connection error",
    "Index out of range",
    "Tessaform command to short",
    "Invalid entity error",
    "Invalid option code",
    "Resource unavailable",
    "Media error",
    "Asynchronous return error",
    "Stream value is stale",
    "Unknown error",
};

/* Taken as unsigned, so negative codes land on the last entry too. */
static unsigned int sIndex(aErr code) {
    unsigned int index = (unsigned int)code;
    /* For example, code 18 gives index 18 ("Timeout occurred"), while 40 or -1 (which wraps to a
       huge unsigned value) gives 34. */
    return index < ERROR_COUNT ? index : ERROR_COUNT - 1;
}

/* Returns a pointer into the static table, so it is never NULL and there is nothing to free. */
const char* aError_GetErrorText(aErr code) {
    return ERROR_TEXT[sIndex(code)];
}

/* Uses the same clamp as the name lookup, so a code's name and description always come from the
   same entry. */
const char* aError_GetErrorDescription(aErr code) {
    return ERROR_DESCRIPTION[sIndex(code)];
}
