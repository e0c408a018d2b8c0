/* The serial transport of the byte streams: a termios port in raw mode. The descriptor
 * stays non-blocking so that neither a read nor a write can hang on a line that stopped. */
#include "aStream_Serial.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "aStream_CobsEncoding.h"
#include "unix_fdstream.h"

/* The link engine reads again at once after a not-ready read; this wait is its pacing. */
#define aSERIAL_READ_WAIT_MS 100
/* A tty wakes a blocked writer only when its buffer (a page on most drivers) has nearly
 * drained, so a live line can take nothing for as long as that buffer takes to send. */
#define aSERIAL_KERNEL_BUFFER 4096u
#define aSERIAL_STALL_FLOOR_MS 1000u
#define aSERIAL_READ_AHEAD 1024

typedef struct aSerialStream {
    uint32_t baudIndex;
    char portName[aSERIAL_PORT_NAME_SIZE];
    int fd; /* -1 while not open */
    bool haveSaved;
    bool exclusive;         /* this stream made the port exclusive, and gives that up on delete */
    struct termios saved;   /* as found; put back on delete */
    struct termios applied; /* as put in force */
    /* The reading thread's alone: one read takes what the port has, not one byte. */
    uint8_t readAhead[aSERIAL_READ_AHEAD];
    size_t readNext, readEnd;
    int wakeFd; /* ends the reader's wait for input early (aStream_WakeReader) */
    uint16_t check;
} aSerialStream;

static const struct {
    speed_t constant;
    uint32_t bitsPerSecond;
} sSpeeds[aSERIAL_BAUD_INDEX_MAX + 1] = {
    {B2400, 2400},   {B4800, 4800},   {B9600, 9600},     {B19200, 19200},
    {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400},
};

static bool aVALIDSS(const aSerialStream* ss) {
    return ss != NULL && ss->check == aSERIALSTREAM_CHECK;
}

/* Twice the time the line needs for a full kernel buffer (10 bits a byte), at least 1 s. */
static uint64_t sStallLimitMs(uint32_t baudIndex) {
    uint64_t bitsPerSecond = sSpeeds[baudIndex].bitsPerSecond;
    return aSERIAL_STALL_FLOOR_MS + 2u * aSERIAL_KERNEL_BUFFER * 10u * 1000u / bitsPerSecond;
}

/* Hands out the next byte read ahead, reading what the port has (after waiting up to
 * waitMs for it) when none is left. */
static aErr sTakeByte(aSerialStream* ss, uint8_t* byte, int waitMs) {
    if (ss->readNext == ss->readEnd) {
        size_t got = 0;
        aErr err =
            aFdStream_Fill(ss->fd, ss->wakeFd, ss->readAhead, sizeof(ss->readAhead), waitMs, &got);
        if (err != aErrNone) return err;
        ss->readNext = 0;
        ss->readEnd = got;
    }
    *byte = ss->readAhead[ss->readNext++];
    return aErrNone;
}

static aErr sSerialStreamGet(uint8_t* byte, void* ref) {
    aSerialStream* ss = ref;
    if (!aVALIDSS(ss) || !byte) return aErrParam;
    if (ss->fd < 0) return aErrIO;
    return sTakeByte(ss, byte, 0);
}

/* The packetized stream's inner get: waits for input, so an idle link sleeps here. */
static aErr sSerialStreamGetWaiting(uint8_t* byte, void* ref) {
    aSerialStream* ss = ref;
    if (!aVALIDSS(ss) || !byte) return aErrParam;
    if (ss->fd < 0) return aErrIO;
    return sTakeByte(ss, byte, aSERIAL_READ_WAIT_MS);
}

static aErr sSerialStreamWrite(const uint8_t* data, size_t length, void* ref) {
    aSerialStream* ss = ref;
    if (!aVALIDSS(ss) || (!data && length > 0)) return aErrParam;
    if (ss->fd < 0) return aErrIO;

    aErr err = aFdStream_Write(ss->fd, data, length, sStallLimitMs(ss->baudIndex), NULL, NULL);
    if (err != aErrNone) return aErrIO;
    /* Returning means the bytes are on the line: callers time their waits for replies
     * from here. Its failure (a port that cannot drain) changes nothing already sent.
     * Flow control is off, so the line drains at its own pace whatever the far side
     * does (and a pty passes the bytes on at once): the drain cannot wait on a peer. */
    while (tcdrain(ss->fd) != 0 && errno == EINTR) {
    }
    return aErrNone;
}

static void sSerialStreamWake(void* ref) {
    aSerialStream* ss = ref;
    if (!aVALIDSS(ss) || ss->wakeFd < 0) return;
    const uint64_t one = 1;
    ssize_t ignored = write(ss->wakeFd, &one, sizeof(one));
    (void)ignored;
}

static aErr sSerialStreamPut(const uint8_t* byte, void* ref) {
    return sSerialStreamWrite(byte, 1, ref);
}

static aErr sSerialStreamDelete(void* ref) {
    aSerialStream* ss = ref;
    if (!aVALIDSS(ss)) return aErrParam;
    if (ss->fd >= 0) {
        if (ss->haveSaved) tcsetattr(ss->fd, TCSANOW, &ss->saved);
        /* The flag lives with the tty, not the descriptor: where the tty outlives this
         * close (a pty, a port another program has open) it would lock the next user out. */
        if (ss->exclusive) ioctl(ss->fd, TIOCNXCL);
        close(ss->fd);
        ss->fd = -1;
        ss->haveSaved = false;
        ss->exclusive = false;
        memset(&ss->saved, 0, sizeof(ss->saved));
    }
    if (ss->wakeFd >= 0) close(ss->wakeFd);
    ss->check = 0;
    free(ss);
    return aErrNone;
}

static aErr sOpenError(int error) {
    if (error == ENOENT) return aErrNotFound;
    if (error == EACCES) return aErrPermission;
    /* Another program holds the port exclusively. */
    if (error == EBUSY) return aErrBusy;
    return aErrIO;
}

/* What a driver may quietly keep as it was: tcsetattr succeeds when it made any one of the
 * changes asked, so an adapter that cannot run at a rate, or with a line format, reports
 * success and goes on at the old one. */
#define aSERIAL_LINE_FORMAT ((tcflag_t)(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS))

static aErr sCheckTaken(int fd, const struct termios* asked) {
    struct termios line;
    if (tcgetattr(fd, &line) != 0) return aErrIO;
    if (cfgetispeed(&line) != cfgetispeed(asked) || cfgetospeed(&line) != cfgetospeed(asked) ||
        (line.c_cflag & aSERIAL_LINE_FORMAT) != (asked->c_cflag & aSERIAL_LINE_FORMAT))
        return aErrConfiguration;
    return aErrNone;
}

/* True when another process holds a POSIX record lock on the port (fcntl, as some serial
 * tools lock). Asked, not taken: such locks go with any close of the file in this process. */
static bool sRecordLocked(int fd) {
    struct flock lock;
    memset(&lock, 0, sizeof(lock));
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

/* Digits, with spaces before and spaces or a newline after, as lock files write a PID. */
static bool sAsciiPid(const char* text, size_t n) {
    size_t i = 0;
    while (i < n && text[i] == ' ')
        ++i;
    const size_t first = i;
    while (i < n && text[i] >= '0' && text[i] <= '9')
        ++i;
    const bool digits = i > first;
    while (i < n && (text[i] == ' ' || text[i] == '\n'))
        ++i;
    return digits && i == n;
}

/* The process a UUCP lock file names, its PID in ASCII or, from older tools, a binary int;
 * 0 when there is no such file or it names none. Four bytes of ASCII ("123\n") are text: a
 * binary PID below pid_max has a zero byte, which such text never has. */
static pid_t sUucpLockOwner(const char* deviceName) {
    char path[aSERIAL_PORT_NAME_SIZE + 32];
    snprintf(path, sizeof(path), "/var/lock/LCK..%s", deviceName);
    /* The lock directory is world-writable: whatever another user put at the path must
     * neither hold the open (a FIFO without a writer, a terminal without input) nor claim
     * the port, so only a regular file counts, and nothing waits for it. */
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return 0;
    struct stat file;
    if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
        close(fd);
        return 0;
    }
    char text[32];
    ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n == (ssize_t)sizeof(int) && !sAsciiPid(text, sizeof(int))) {
        int binary;
        memcpy(&binary, text, sizeof(binary));
        return binary > 0 ? (pid_t)binary : 0;
    }
    if (n <= 0) return 0;
    text[n] = '\0';
    long pid = strtol(text, NULL, 10);
    return pid > 0 && pid <= INT32_MAX ? (pid_t)pid : 0;
}

/* True when a UUCP lock file (/var/lock/LCK..<device>, as serial tools write them; a regular
 * file, not a link) names a live process other than this one; a file left by a process that has
 * gone claims nothing. The device is named as the port is, and as the node it leads to. */
static bool sUucpLocked(const char* portName) {
    char real[PATH_MAX];
    const char* names[2] = {portName, realpath(portName, real) ? real : NULL};
    for (size_t i = 0; i < 2; ++i) {
        if (!names[i]) continue;
        const char* slash = strrchr(names[i], '/');
        pid_t owner = sUucpLockOwner(slash ? slash + 1 : names[i]);
        if (owner > 0 && owner != getpid() && (kill(owner, 0) == 0 || errno == EPERM)) return true;
    }
    return false;
}

/* Takes the port for this process alone, so that a modem manager probing it or a terminal
 * left on it cannot read or inject bytes in the middle of a transfer. Root's opens pass the
 * exclusive flag, so a port that another program holds exclusively, or locks as serial tools
 * do (flock, fcntl, UUCP lock files), is refused here: sharing the line would split the
 * module's bytes between the two. The flock, taken too, refuses a second stream of this
 * process on the same port. */
static aErr sTakeExclusive(aSerialStream* ss) {
    int already = 0; /* stays 0 where the flag cannot be asked for (before Linux 3.8) */
    if (ioctl(ss->fd, TIOCGEXCL, &already) == 0 && already) return aErrBusy;
    if (sRecordLocked(ss->fd) || sUucpLocked(ss->portName)) return aErrBusy;
    if (flock(ss->fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return aErrBusy;
    if (ioctl(ss->fd, TIOCEXCL) != 0) return aErrIO;
    ss->exclusive = true;
    return aErrNone;
}

/* A failure after the open leaves the port open: the caller's delete closes it. */
static aErr sStreamOpenSerial(aSerialStream* ss, uint8_t parity, uint32_t dataBits,
                              uint32_t stopBits) {
    /* O_NONBLOCK also keeps the open from waiting for carrier on a modem line. */
    ss->fd = open(ss->portName, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (ss->fd < 0) {
        int error = errno;
        ss->fd = -1;
        return sOpenError(error);
    }
    aErr err = sTakeExclusive(ss);
    if (err != aErrNone) return err;
    if (tcgetattr(ss->fd, &ss->saved) != 0) return aErrIO;
    ss->haveSaved = true;

    /* Starting from the found attributes keeps the line discipline and the other
     * control characters. */
    struct termios* applied = &ss->applied;
    *applied = ss->saved;
    applied->c_iflag = (tcflag_t)IGNBRK | (parity ? (tcflag_t)IGNPAR : 0u);
    applied->c_oflag = 0;
    applied->c_cflag = (tcflag_t)(CREAD | CLOCAL) |
                       (dataBits == 0 ? (tcflag_t)CS8 : (tcflag_t)CS7) |
                       (stopBits == 1 ? (tcflag_t)CSTOPB : 0u) | (parity ? (tcflag_t)PARENB : 0u);
    applied->c_lflag = 0;
    applied->c_cc[VMIN] = 0;
    applied->c_cc[VTIME] = 0;
    speed_t speed = sSpeeds[ss->baudIndex].constant;
    if (cfsetispeed(applied, speed) != 0 || cfsetospeed(applied, speed) != 0) return aErrIO;
    if (tcsetattr(ss->fd, TCSANOW, applied) != 0) return aErrIO;
    if ((err = sCheckTaken(ss->fd, applied)) != aErrNone) return err;
    if (tcflush(ss->fd, TCIOFLUSH) != 0) return aErrIO;
    return aErrNone;
}

/* A baud index above 7 would configure B0, which hangs the line up. */
static aErr sCheckArguments(const char* portName, uint32_t baudIndex, uint32_t dataBits,
                            uint32_t stopBits, aStream** stream) {
    if (!portName || !stream || dataBits > 1 || stopBits > 1) return aErrResource;
    if (baudIndex > aSERIAL_BAUD_INDEX_MAX) return aErrParam;
    if (strnlen(portName, aSERIAL_PORT_NAME_SIZE) >= aSERIAL_PORT_NAME_SIZE)
        return aErrFileNameLength;
    return aErrNone;
}

static aSerialStream* sNewRecord(const char* portName, uint32_t baudIndex) {
    aSerialStream* ss = calloc(1, sizeof(aSerialStream));
    if (!ss) return NULL;
    ss->baudIndex = baudIndex;
    memcpy(ss->portName, portName, strlen(portName) + 1);
    ss->fd = -1;
    ss->wakeFd = -1;
    ss->check = aSERIALSTREAM_CHECK;
    return ss;
}

aErr aStream_CreateSerial(const char* portName, uint32_t baudIndex, uint8_t parity,
                          uint32_t dataBits, uint32_t stopBits, aStream** stream) {
    if (stream) *stream = NULL;
    aErr err = sCheckArguments(portName, baudIndex, dataBits, stopBits, stream);
    if (err != aErrNone) return err;

    aSerialStream* ss = sNewRecord(portName, baudIndex);
    if (!ss) return aErrResource;
    aStream* serial = aStream_Create(sSerialStreamGet, sSerialStreamPut, sSerialStreamWrite,
                                     sSerialStreamDelete, ss);
    if (!serial) {
        sSerialStreamDelete(ss);
        return aErrResource;
    }
    err = sStreamOpenSerial(ss, parity, dataBits, stopBits);
    if (err != aErrNone) {
        aStream_Destroy(&serial);
        return err;
    }
    *stream = serial;
    return aErrNone;
}

aErr aStream_CreateSerial_Packetized(const char* portName, uint32_t baudIndex, uint8_t parity,
                                     uint32_t dataBits, uint32_t stopBits, aStream** stream) {
    if (stream) *stream = NULL;
    aErr err = sCheckArguments(portName, baudIndex, dataBits, stopBits, stream);
    if (err != aErrNone) return err;

    aSerialStream* ss = sNewRecord(portName, baudIndex);
    if (!ss) return aErrResource;
    /* A link's reader: without it a stop merely waits for the read to time out. A plain
     * stream has no wake operation, so it holds no descriptor for one. */
    ss->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    err = sStreamOpenSerial(ss, parity, dataBits, stopBits);
    if (err == aErrNone)
        err = aStream_CreateCobsEncoding(sSerialStreamGetWaiting, sSerialStreamPut,
                                         sSerialStreamWrite, sSerialStreamDelete, ss, stream);
    if (err == aErrNone) aStream_SetCobsInnerWake(*stream, sSerialStreamWake);
    if (err != aErrNone) sSerialStreamDelete(ss);
    return err;
}
